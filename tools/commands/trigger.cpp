// The trigger: a block that starts at a level, streamed.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "acquisition/stream.h"
#include "cli/common.h"
#include "commands/analog_input.h"
#include "commands/command.h"
#include "engine/stream_pacing.h"

namespace velk::tool {

namespace {

// --- trigger --------------------------------------------------------------

struct TriggerOptions {
  // The one channel that both roads read; it is narrowed to uint16_t before use.
  int channel = 0;
  StreamLength length;
  Pacing pacing;
  // The level as a converter code, used only when level_volts is empty; the option's IntegerIn
  // transform keeps it within VELKIO_SAMPLE_MIN..VELKIO_SAMPLE_MAX, so the cast in LevelCode
  // cannot wrap.
  int level = 0;
  // Set by --level-volts, which excludes --level; LevelCode turns it into a code at the gain in
  // force.
  std::optional<double> level_volts;
  bool rising = false;  // the default; the flag only documents it
  // The only slope flag that is read: true selects a falling crossing and false, the default, a
  // rising one, on both roads.
  bool falling = false;
  // Only meaningful with --blocks; PrepareTrigger refuses it otherwise.
  bool leave_interrupts = false;
  // road.blocks picks StreamTrigger's road: false streams every tick through the engine, true
  // takes the library's blocks.
  RoadOptions road;
  // Samples kept before the crossing, passed to the engine's trigger settings; PrepareTrigger
  // refuses a nonzero value with --blocks.
  uint32_t pre = 0;
  // Seconds of signal to search for the crossing; when empty, SearchTicks sets the bound, and
  // --blocks refuses it.
  std::optional<double> timeout_s;
};

// Gives the level as a code: --level as it stands, or --level-volts divided by the volts of one
// code and rounded to the nearest code. For example, 1.0 V at 0.005 V per code gives 200. A result
// outside the sample range is refused as a misuse rather than clamped.
int16_t LevelCode(const TriggerOptions &options, double volts_per_code) {
  if (!options.level_volts) return static_cast<int16_t>(options.level);
  const long code = std::lround(*options.level_volts / volts_per_code);
  if (code < VELKIO_SAMPLE_MIN || code > VELKIO_SAMPLE_MAX)
    Misuse("--level-volts " + std::to_string(*options.level_volts) +
           " V lies outside the input range of the gain code");
  return static_cast<int16_t>(code);
}

// Runs as the command's prepare step and refuses options that belong to the other road: --pre and
// --timeout only shape the engine's streamed search, and --leave-interrupts only the block road.
void PrepareTrigger(const TriggerOptions &options) {
  if (options.road.blocks && (options.pre != 0 || options.timeout_s))
    Misuse("--pre and --timeout apply to a streamed trigger, not to --blocks");
  if (!options.road.blocks && options.leave_interrupts)
    Misuse("--leave-interrupts applies to --blocks: a streamed run leaves interrupts alone");
}

// The search in the stream: the library's crossing rules, every tick taken.
void StreamEveryTick(Session &session, const TriggerOptions &options, const GlobalOptions &global,
                     OutputFile *file) {
  // The stream's pacing: its tick_period_s converts the search bound between seconds and samples,
  // and its period_s sets the plan's scan spacing.
  const StreamPacer pacer =
      ResolveStreamPacing(options.pacing, 1, kDefaultPacerDivisor, session, 1);
  // Computed from the session's volts per code, so --level-volts becomes a code at the gain the
  // session holds.
  const int16_t level = LevelCode(options, session.VoltsPerCode());
  const auto channel = static_cast<uint16_t>(options.channel);
  const std::string slope = options.falling ? "falling" : "rising";
  // The search's bound: --timeout seconds of signal, else the library's.
  const std::optional<uint64_t> searched =
      engine::SearchTicks(options.timeout_s, pacer.tick_period_s);
  if (!searched) Misuse("--timeout " + CompactNumber(*options.timeout_s) + " s is too long");
  // The number of samples the engine examines for the crossing before it gives up; it is also
  // recorded as search_samples.
  const uint64_t search = *searched;
  // The plan describes the run: one channel, the paced period, the stored length, and the settings
  // written with the output.
  StreamPlan plan;
  plan.channels = {channel};
  plan.period_s = pacer.period_s;
  plan.scans = PlannedScans(options.length, pacer.period_s, 1);
  plan.block_scans = BlockScans(pacer.period_s, 1);
  plan.settings = session.Settings("trigger");
  AddStreamPacerSettings(plan.settings, pacer, session.timing(), 1);
  plan.settings.push_back({"channel", Cell::Integer(channel)});
  plan.settings.push_back({"slope", Cell::Text(slope)});
  // Both the code and its volts are recorded, so a level given in volts shows the code it was
  // rounded to and the volts that code stands for.
  plan.settings.push_back({"level_code", Cell::Integer(level)});
  plan.settings.push_back({"level_volts", Cell::Real(level * session.VoltsPerCode())});
  plan.settings.push_back({"pre", Cell::Integer(options.pre)});
  plan.settings.push_back({"search_samples", Cell::Integer(static_cast<int64_t>(search))});
  EnginePlan engine_plan = StreamEnginePlan(session, options.road, {channel}, pacer, plan.scans);
  // rising is the negation of --falling, so with neither flag the trigger waits for a rising
  // crossing; pre and search bound what the engine keeps and how long it looks.
  engine_plan.setup.trigger = engine::TriggerSettings{level, !options.falling, options.pre, search};
  // Scan 0 means no sample after the crossing has been converted yet, so the message cannot name
  // one; later scans name the sample whose conversion stalled.
  engine_plan.timeout = [](uint64_t scan, size_t) {
    return scan == 0 ? std::string(
                           "trigger timed out: a conversion was not ready within its "
                           "status reads")
                     : "trigger timed out after the crossing: the conversion of sample " +
                           std::to_string(scan) + " was not ready within its status reads";
  };
  // Captures slope and pacer by reference, so the engine may call it only while this function is
  // still running. The seconds are the searched samples times the tick period; for example, 50000
  // samples at 0.0001 s give 5 s.
  engine_plan.no_crossing = [&slope, level, channel, &pacer](uint64_t searched) {
    return "trigger timed out: no " + slope + " crossing of code " + std::to_string(level) +
           " on channel " + std::to_string(channel) + " within " + std::to_string(searched) +
           " samples (" + CompactNumber(static_cast<double>(searched) * pacer.tick_period_s) +
           " s of signal; --timeout sets the bound)";
  };
  // The gain goes to the board before the stream starts, after the plan has been built from the
  // session's settings.
  session.ApplyGain();
  RunEngineStream(session, std::move(plan), std::move(engine_plan), global, file,
                  options.length.quiet);
}

// Runs the trigger on the road the options ask for: without --blocks it hands over to
// StreamEveryTick, and with --blocks it builds a block plan whose first read searches for the
// crossing.
void StreamTrigger(Session &session, const TriggerOptions &options, const GlobalOptions &global,
                   OutputFile *file) {
  if (!options.road.blocks) return StreamEveryTick(session, options, global, file);
  const LibraryApi &lib = session.lib();
  // On this road the pacer's divisor is handed to each library call, and its period_s gives the
  // plan's scan spacing.
  const PacerSetting pacer = ResolvePacing(options.pacing, kDefaultPacerDivisor, session, 1, true);
  const int16_t level = LevelCode(options, session.VoltsPerCode());
  const auto channel = static_cast<uint16_t>(options.channel);
  const std::string slope = options.falling ? "falling" : "rising";
  StreamPlan plan;
  plan.channels = {channel};
  plan.period_s = pacer.period_s;
  plan.scans = PlannedScans(options.length, pacer.period_s, 1);
  plan.block_scans = BlockScans(pacer.period_s, 1);
  plan.settings = PacedSettings(session, "trigger", pacer);
  plan.settings.push_back({"road", Cell::Text("blocks")});
  plan.settings.push_back({"channel", Cell::Integer(channel)});
  plan.settings.push_back({"slope", Cell::Text(slope)});
  plan.settings.push_back({"level_code", Cell::Integer(level)});
  plan.settings.push_back({"level_volts", Cell::Real(level * session.VoltsPerCode())});
  // The first block waits for the crossing; the blocks after it follow on.
  plan.read = [&lib, &options, &pacer, channel, level](int16_t *codes, uint32_t scans,
                                                       uint64_t block) {
    // Only block 0 searches: the synchronised call waits for the crossing, with direction 1 for
    // rising and 0 for falling, and the blocks after it read on without a new search. The lambda
    // holds lib, options and pacer by reference, so it may be called only while RunStream runs
    // inside this function.
    if (block > 0) return lib.ADChanMultiVelk(codes, scans, channel, pacer.divisor);
    return lib.ADChanMultiSyncVelk(codes, scans, channel, pacer.divisor, options.falling ? 0 : 1,
                                   level);
  };
  // Block 0 with nothing stored cannot tell a missing crossing from a stalled conversion, so the
  // message names both; any later timeout came after the crossing was found.
  plan.timeout = [&slope, level, channel](uint64_t block, uint64_t stored) {
    if (block == 0 && stored == 0)
      return "trigger timed out: no " + slope + " crossing of code " + std::to_string(level) +
             " on channel " + std::to_string(channel) + " within " +
             std::to_string(kTriggerSearchLimit) +
             " samples, or a conversion was not ready within its status reads";
    return std::string(
        "trigger timed out after the crossing: a conversion was not ready within its status "
        "reads");
  };
  session.ApplyGain();
  // Done after ApplyGain and just before RunStream, and only on this road; PrepareTrigger has
  // already refused the flag on the streamed one.
  if (options.leave_interrupts) lib.IRQVelk(1);
  RunStream(session, std::move(plan), global, file, options.length.quiet);
}

}  // namespace

// Registers the trigger subcommand and returns its Command. The callbacks share one TriggerOptions
// through a shared_ptr, so the options that CLI fills in stay alive for prepare and stream after
// this function returns.
Command AddTrigger(CLI::App &app) {
  auto options = std::make_shared<TriggerOptions>();
  Command command;
  command.samples = true;
  CLI::App &trigger = *AddSubcommand(
      app, "trigger", "Paced samples that start at a level crossing",
      "Paced samples of one channel that start at a level crossing, found by the library's "
      "rules (ADChanMultiSyncVelk's: two consecutive samples strictly either side of the "
      "level, in the direction asked for, the level clamped to -2047..2046): the first sample "
      "written after --pre's is the one that completed the crossing, at time 0. The search "
      "gives up after " +
          std::to_string(kTriggerSearchLimit) +
          " samples, or --timeout seconds of signal; the progress line shows it searching. " +
          kStreamHelp +
          ". With --blocks, the library's blocks instead: the first block starts at the "
          "crossing (ADChanMultiSyncVelk), the blocks after it (ADChanMultiVelk) follow "
          "without another search. " +
          kBlocksHelp);
  command.app = &trigger;
  AddChannelOption(trigger, options->channel);
  // 1000 is the default count of samples stored after the crossing.
  AddStreamOptions(trigger, options->length, 1000, true, "Samples to store after the crossing");
  AddPacingOptions(trigger, options->pacing, kDefaultPacerDivisor);
  // Kept as a pointer so that --level-volts can exclude it.
  auto *level = trigger
                    .add_option("--level", options->level,
                                "Level as a code, -2048 to 2047 (the library clamps it to "
                                "-2047..2046)")
                    ->transform(IntegerIn(VELKIO_SAMPLE_MIN, VELKIO_SAMPLE_MAX))
                    ->capture_default_str();
  // The ±10 V bound only checks the number; LevelCode refuses a value beyond the range of the gain
  // in force.
  trigger
      .add_option("--level-volts", options->level_volts,
                  "Level in volts at the gain code in force, in place of --level")
      ->transform(RealIn(-10, 10))
      ->excludes(level);
  auto *rising = trigger.add_flag("--rising", options->rising,
                                  "Start where the signal rises through the level (default)");
  // The two slope flags exclude each other; only falling is read later.
  trigger.add_flag("--falling", options->falling, "Start where the signal falls through the level")
      ->excludes(rising);
  trigger
      .add_option("--pre", options->pre,
                  "Keep the N samples before the crossing too (fewer where the search found "
                  "it sooner; the pre setting says how many were asked), at negative times")
      ->transform(IntegerIn(0, engine::kMaxPre))
      ->type_name("N");
  trigger
      .add_option("--timeout", options->timeout_s,
                  "Give the search up after SECONDS of signal, in place of " +
                      std::to_string(kTriggerSearchLimit) + " samples")
      ->transform(PositiveReal())
      ->type_name("SECONDS");
  AddRoadOptions(trigger, options->road,
                 "Take the library's blocks (ADChanMultiSyncVelk, then ADChanMultiVelk), "
                 "starting the pacer again for each, in place of the unbroken stream");
  AddLeaveInterruptsOption(trigger, options->leave_interrupts);
  // Applies PrepareTrigger to the parsed options, so mixed road options are refused before the
  // stream callback runs.
  command.prepare = [options](const GlobalOptions &) { PrepareTrigger(*options); };
  command.paced = [] { return true; };
  command.reads_board = [] { return true; };
  // Copies the shared_ptr, so StreamTrigger sees the values CLI parsed into the same options.
  command.stream = [options](Session &session, const GlobalOptions &global, OutputFile *file) {
    StreamTrigger(session, *options, global, file);
  };
  return command;
}

}  // namespace velk::tool
