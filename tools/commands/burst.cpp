// The burst: unpaced bursts of samples, streamed.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>

#include "acquisition/stream.h"
#include "cli/common.h"
#include "commands/analog_input.h"
#include "commands/command.h"

namespace velk::tool {

namespace {

// --- burst ----------------------------------------------------------------

struct BurstOptions {
  // The channel to read, limited to 0-15 by AddChannelOption's transform and cast to uint16_t when
  // the burst runs.
  int channel = 0;
  StreamLength length;
};

// PlannedScans and BlockScans work out the total reads and the block size from the length options.
// RunStream then calls plan.read once per block, and each call is one ADChanMultiFastVelk.
void StreamBurst(Session &session, const BurstOptions &options, const GlobalOptions &global,
                 OutputFile *file) {
  const LibraryApi &lib = session.lib();
  const auto channel = static_cast<uint16_t>(options.channel);
  StreamPlan plan;
  plan.channels = {channel};
  plan.scans = PlannedScans(options.length, std::nullopt, 1);
  plan.block_scans = BlockScans(std::nullopt, 1);
  plan.settings = session.Settings("burst");
  plan.settings.push_back({"channel", Cell::Integer(channel)});
  // The callback captures lib by reference, so it must not be kept after StreamBurst returns. It
  // returns 0 for every block because this read has no timeout to report, and it ignores its third
  // argument.
  plan.read = [&lib, channel](int16_t *codes, uint32_t scans, uint64_t) -> uint16_t {
    lib.ADChanMultiFastVelk(codes, scans, channel);
    return 0;
  };
  // The gain is applied after the plan is built and before RunStream makes the first register
  // read.
  session.ApplyGain();
  RunStream(session, std::move(plan), global, file, options.length.quiet);
}

}  // namespace

Command AddBurst(CLI::App &app) {
  // Options live in a shared_ptr so that CLI11, which writes the parsed values into them, and the
  // stream lambda both keep using the same object after AddBurst returns.
  auto options = std::make_shared<BurstOptions>();
  Command command;
  command.samples = true;
  command.app = AddSubcommand(
      app, "burst", "Unpaced reads of the data register (ADChanMultiFastVelk)",
      "Read the data register of one channel count times as fast as the bus allows "
      "(ADChanMultiFastVelk), starting no conversion: each sample is what the register holds "
      "at that moment, in blocks of up to " +
          std::to_string(kBlockSamples) +
          " reads, each starting with the channel selected again and one word discarded. "
          "The time column is empty; --format wav does not apply (no rate)");
  AddChannelOption(*command.app, options->channel);
  AddStreamOptions(*command.app, options->length, 100, false, "Reads of the data register");
  // Always true, so main runs RequireBoardAnswers before it opens the output file.
  command.reads_board = [] { return true; };
  command.stream = [options](Session &session, const GlobalOptions &global, OutputFile *file) {
    StreamBurst(session, *options, global, file);
  };
  return command;
}

}  // namespace velk::tool
