// The acquire: paced blocks of one channel or a scan list, streamed.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <optional>

#include "acquisition/stream.h"
#include "cli/common.h"
#include "commands/analog_input.h"
#include "commands/command.h"

namespace velk::tool {

namespace {

// --- acquire ---------------------------------------------------------------

struct AcquireOptions {
  // The text as typed, default channel 0. PrepareAcquire turns it into list after parsing.
  std::string channels = "0";
  StreamLength length;
  Pacing pacing;
  RoadOptions road;
  std::optional<uint32_t> average;
  bool leave_interrupts = false;
  std::vector<uint16_t> list;  // parsed by prepare
};

// Runs after parsing and before the board is touched: it fills list and stops with Misuse on
// combinations of options that do not fit together.
void PrepareAcquire(AcquireOptions &options) {
  std::string why;
  options.list = *ParseChannelList(options.channels, &why);
  // --average belongs to the streamed road only.
  if (options.road.blocks && options.average)
    Misuse("--average applies to a streamed run, not to --blocks");
  // --leave-interrupts belongs to --blocks only.
  if (!options.road.blocks && options.leave_interrupts)
    Misuse("--leave-interrupts applies to --blocks: a streamed run leaves interrupts alone");
  // A streamed scan list is capped at engine::kMaxStreamChannels. The blocks road takes longer
  // lists, so the cap is checked only without --blocks.
  if (!options.road.blocks && options.list.size() > engine::kMaxStreamChannels)
    Misuse("a streamed scan takes at most " + std::to_string(engine::kMaxStreamChannels) +
           " channels; --blocks scans longer lists");
}

// Every tick of an unbroken pacer, through the streaming engine.
void StreamEveryTick(Session &session, const AcquireOptions &options, const GlobalOptions &global,
                     OutputFile *file) {
  const std::vector<uint16_t> &list = options.list;
  // The pacer comes from the pacing options, any --average, and the list length. Its period_s,
  // divisor, average and tick_period_s feed both the plan and the engine plan below.
  const StreamPacer pacer = ResolveStreamPacing(options.pacing, options.average,
                                                kDefaultPacerDivisor, session, list.size());
  StreamPlan plan;
  plan.channels = list;
  plan.period_s = pacer.period_s;
  // An empty scan count is written as an empty cell in the scans setting.
  plan.scans = PlannedScans(options.length, pacer.period_s, list.size());
  // block_scans is derived from the period and the number of channels.
  plan.block_scans = BlockScans(pacer.period_s, list.size());
  plan.settings = session.Settings("acquire");
  AddStreamPacerSettings(plan.settings, pacer, session.timing(), list.size());
  plan.settings.push_back({"channels", Cell::Text(ChannelListText(list))});
  plan.settings.push_back(
      {"scans", plan.scans ? Cell::Integer(static_cast<int64_t>(*plan.scans)) : Cell::Empty()});
  EnginePlan engine_plan = StreamEnginePlan(session, options.road, list, pacer, plan.scans);
  // entry indexes the scan list, so the message names the channel number: with list {0,3,8}, entry
  // 1 reports channel 3.
  engine_plan.timeout = [&list](uint64_t scan, size_t entry) {
    return "acquire timed out: the conversion of channel " + std::to_string(list[entry]) +
           " in scan " + std::to_string(scan) + " was not ready within its status reads";
  };
  // The gain is set just before streaming, after the plans and settings are built.
  session.ApplyGain();
  RunEngineStream(session, std::move(plan), std::move(engine_plan), global, file,
                  options.length.quiet);
}

void StreamAcquire(Session &session, const AcquireOptions &options, const GlobalOptions &global,
                   OutputFile *file) {
  // Without --blocks, the unbroken engine stream is used; everything below is the library's paced
  // blocks.
  if (!options.road.blocks) return StreamEveryTick(session, options, global, file);
  const LibraryApi &lib = session.lib();
  const std::vector<uint16_t> &list = options.list;
  const PacerSetting pacer =
      ResolvePacing(options.pacing, kDefaultPacerDivisor, session, list.size(), true);
  StreamPlan plan;
  plan.channels = list;
  plan.period_s = pacer.period_s;
  plan.scans = PlannedScans(options.length, pacer.period_s, list.size());
  plan.block_scans = BlockScans(pacer.period_s, list.size());
  plan.settings = PacedSettings(session, "acquire", pacer);
  plan.settings.push_back({"road", Cell::Text("blocks")});
  plan.settings.push_back({"channels", Cell::Text(ChannelListText(list))});
  plan.settings.push_back(
      {"scans", plan.scans ? Cell::Integer(static_cast<int64_t>(*plan.scans)) : Cell::Empty()});
  // Reads one block of scans into codes. A single channel goes through ADChanMultiVelk; a list
  // goes through ADChansMultiVelk in list order. Both use the same pacer divisor. The third
  // argument is ignored.
  plan.read = [&lib, &list, &pacer](int16_t *codes, uint32_t scans, uint64_t) {
    return list.size() == 1
               ? lib.ADChanMultiVelk(codes, scans, list[0], pacer.divisor)
               : lib.ADChansMultiVelk(codes, scans, list.data(), static_cast<uint16_t>(list.size()),
                                      pacer.divisor);
  };
  // stored counts the samples already stored in the failing block. Worked example: list {0,3,8},
  // block_scans 100, block 2 and stored 7 give scan 2*100 + 7/3 = 202 and channel list[7%3] =
  // list[1] = 3. forced adds a note when --force ran a pacer faster than the converter.
  plan.timeout = [&list, block_scans = plan.block_scans, forced = pacer.forced](uint64_t block,
                                                                                uint64_t stored) {
    const uint64_t scan = block * block_scans + stored / list.size();
    return "acquire timed out: the conversion of channel " +
           std::to_string(list[stored % list.size()]) + " in scan " + std::to_string(scan) +
           " was not ready within its status reads" +
           (forced ? " (--force ran a pacer the converter cannot follow)" : "");
  };
  session.ApplyGain();
  // Called once, before the first block. PrepareAcquire allows this flag only with --blocks.
  if (options.leave_interrupts) lib.IRQVelk(1);
  RunStream(session, std::move(plan), global, file, options.length.quiet);
}

}  // namespace

Command AddAcquire(CLI::App &app) {
  auto options = std::make_shared<AcquireOptions>();
  Command command;
  command.samples = true;
  CLI::App &acquire = *AddSubcommand(
      app, "acquire", "Paced samples of one channel, or paced scans of a list",
      "Samples paced by the counter/timer: count samples of one channel, or count scans of a "
      "channel list (at most " +
          std::to_string(engine::kMaxStreamChannels) + "), written as they come. " + kStreamHelp +
          ". With --blocks, the library's paced blocks instead (ADChanMultiVelk, "
          "ADChansMultiVelk): " +
          kBlocksHelp);
  command.app = &acquire;
  acquire
      .add_option("-c,--channels", options->channels,
                  "One channel, or a channel list (\"0,3,8-11\") to scan")
      ->transform(ChannelList(UINT16_MAX))
      ->type_name("LIST")
      ->capture_default_str();
  // The default is 1000 samples, or 1000 scans of a list.
  AddStreamOptions(acquire, options->length, 1000, true, "Samples, or scans of a list");
  AddPacingOptions(acquire, options->pacing, kDefaultPacerDivisor);
  acquire
      .add_option("--average", options->average,
                  "Average N whole ticks into each sample (each scan entry), written at the "
                  "pacer's rate / N: the noise falls by the square root of N (the average and "
                  "noise_factor settings say so). A --rate below the pacer's slowest tick "
                  "averages the fewest ticks that reach it without this option")
      ->transform(IntegerIn(1, engine::kMaxAverage))
      ->type_name("N");
  AddRoadOptions(acquire, options->road,
                 "Take the library's paced blocks (ADChanMultiVelk, ADChansMultiVelk), "
                 "starting the pacer again for each block, in place of the unbroken stream");
  AddLeaveInterruptsOption(acquire, options->leave_interrupts);
  // prepare runs after parsing and before any board access, so bad combinations stop the run with
  // Misuse.
  command.prepare = [options](const GlobalOptions &) { PrepareAcquire(*options); };
  command.paced = [] { return true; };
  command.reads_board = [] { return true; };
  // options is captured by shared_ptr copy; the references StreamAcquire takes into it stay valid
  // while the command exists.
  command.stream = [options](Session &session, const GlobalOptions &global, OutputFile *file) {
    StreamAcquire(session, *options, global, file);
  };
  return command;
}

}  // namespace velk::tool
