/*
 * Holds what the analog-input subcommands share: the long --help texts for the library's blocks
 * and for the unbroken stream, the --blocks and --sim-fast options, the engine plan for a streamed
 * run, and small text helpers. Both help strings are built once, at static initialisation, from
 * the block, chunk and pacer constants. CompactNumber formats their decimal numbers, so the help
 * text follows whatever those constants hold. StreamEnginePlan copies the channels, pacer, timing
 * and scan count into an EnginePlan. It asks for real-time pacing only on the simulated board
 * without --sim-fast.
 */
#include "commands/analog_input.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include <cstdio>

namespace velk::tool {

// %g gives at most six significant digits and drops trailing zeros: 0.5 gives "0.5", 5000 gives
// "5000", 0.000001 gives "1e-06". 32 bytes hold any %g double.
std::string CompactNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The samples-per-block figure at the default 5 kHz is computed by BlockScans(kDefaultPeriodS, 1),
// so the text follows the constants.
const std::string kBlocksHelp =
    "The samples are taken in library blocks of at most " + std::to_string(kBlockSamples) +
    " samples and " + CompactNumber(kBlockSeconds) + " s at the pacer's rate (" +
    std::to_string(BlockScans(kDefaultPeriodS, 1)) +
    " samples at the default 5 kHz; the block_scans setting), each written as soon as it "
    "is in, so memory stays the same whatever the count. Each block starts the pacer again: "
    "its first sample comes one pacer period after the library loads the counters, so the "
    "gap between the blocks is one period plus the library's closing and opening of the "
    "block (some 16 bus cycles, 16 us on the simulated board) plus the tool's writing of the "
    "block; the data word the converter holds when a block opens is discarded (it is never "
    "a sample of the capture), and no sample is lost, but the sampling grid shifts by that "
    "extra time at each block. The time column is exact within a block (index in the block "
    "* 4 * divisor / clock) and each block's start is measured (from when the library "
    "returned; on the simulated board in its own time); the block column numbers the blocks. "
    "Ctrl-C (SIGINT), SIGTERM and SIGHUP stop the run after the block in progress and keep "
    "every sample taken, in a valid file (exit status 130, 143, 129); so do a time-out and "
    "a full disk (status 1). On a terminal a progress line shows on standard error once a "
    "run takes over a second";

const std::string kStreamHelp =
    "The pacer is started once and left running, and every tick's result is taken in turn "
    "(the library's SetADChanVelk, SetTimerVelk and ADWaitReadVelk; a list's other channels "
    "by ADChanVelk, in list order, after each tick), so sample k lies exactly k periods after "
    "sample 0 however long the run; the tick column (JSON, CSV --long) numbers each scan's pacer "
    "tick. A tick whose result the tool did not take in time is missed: the run counts it and "
    "says so at its end (status 1), and in raw, WAV and NPY, which hold evenly spaced samples "
    "only, the first missed tick ends the run, keeping the samples before it. Samples are "
    "written as they come, at least every " +
    CompactNumber(engine::kChunkSeconds) +
    " s at the pacer's rate. On the simulated board the run follows the host's clock, as the "
    "real board does (--sim-fast: as fast as the host goes). Ctrl-C (SIGINT), SIGTERM and "
    "SIGHUP stop the run within " +
    CompactNumber(engine::kChunkSeconds) +
    " s and keep every sample taken, in a valid file (exit status 130, 143, 129); so do a "
    "time-out and a full disk (status 1). On a terminal a progress line shows on standard "
    "error once a run takes over a second";

// sim_fast takes its default from VELKIO_SIM_FAST before the flag is registered, so --sim-fast or
// --sim-real-time on the command line overrides it. Only the exact value "1" counts: "true" or
// "yes" leaves real time.
void AddRoadOptions(CLI::App &app, RoadOptions &road, const std::string &blocks_help) {
  app.add_flag("--blocks", road.blocks, blocks_help);
  const char *fast = std::getenv("VELKIO_SIM_FAST");
  road.sim_fast = fast != nullptr && std::string(fast) == "1";
  app.add_flag("--sim-fast,!--sim-real-time", road.sim_fast,
               "On the simulated board, take the samples as fast as the host goes rather than "
               "at the board's rate in real time (default: real time, unless the environment "
               "variable VELKIO_SIM_FAST is 1)");
}

EnginePlan StreamEnginePlan(const Session &session, const RoadOptions &road,
                            const std::vector<uint16_t> &channels, const StreamPacer &pacer,
                            std::optional<uint64_t> scans) {
  EnginePlan plan;
  plan.setup.channels = channels;
  plan.setup.divisor = pacer.divisor;
  plan.setup.timing = session.timing();
  plan.setup.average = pacer.average;
  plan.setup.scans = scans;
  // Worked example: on the simulated board without --sim-fast this is true; with --sim-fast, or
  // when session.sim() is null, it is false.
  plan.setup.real_time = session.sim() != nullptr && !road.sim_fast;
  plan.tick_period_s = pacer.tick_period_s;
  return plan;
}

// Session settings for command, followed by the pacer's settings appended by AddPacerSettings.
std::vector<Setting> PacedSettings(const Session &session, const std::string &command,
                                   const PacerSetting &pacer) {
  std::vector<Setting> settings = session.Settings(command);
  AddPacerSettings(settings, pacer);
  return settings;
}

// Example: Count(3, 10) gives "3 of 10 samples stored".
std::string Count(size_t stored, size_t total) {
  return std::to_string(stored) + " of " + std::to_string(total) + " samples stored";
}

}  // namespace velk::tool
