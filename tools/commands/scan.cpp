// The scan: one sample of each channel in a list.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>

#include "acquisition/stream.h"
#include "cli/common.h"
#include "commands/analog_input.h"
#include "commands/command.h"

namespace velk::tool {

namespace {

// --- scan -----------------------------------------------------------------

struct ScanOptions {
  // By default all 16 channels are scanned in order.
  std::string channels = "0-15";
};

void RunScan(Session &session, const ScanOptions &options, const GlobalOptions &global,
             OutputFile *file) {
  std::string why;
  // The ChannelList transform has already checked this text at parse time, and the parsed list is
  // used here without looking at why.
  const std::vector<uint16_t> channels = *ParseChannelList(options.channels, &why);
  session.ApplyGain();
  StreamPlan plan;
  plan.channels = channels;
  plan.scans = 1;
  plan.block_scans = 1;
  plan.start_time = UtcNow();
  std::vector<int16_t> codes(channels.size(), kTimeoutSample);
  // One call fills codes in list order. The count is cast to uint16_t, and the transform limits
  // the list to 65535 entries, which fits.
  const uint16_t status = session.lib().ADChansVelk(codes.data(), channels.data(),
                                                    static_cast<uint16_t>(channels.size()));
  // A status of 0 means every entry was stored. Otherwise StoredSamples counts them, using the
  // kTimeoutSample prefill. For "0,3,8-11", a timeout at channel 8 gives stored = 2.
  const size_t stored = status == 0 ? codes.size() : StoredSamples(codes);
  plan.settings = session.Settings("scan");
  plan.settings.push_back({"channels", Cell::Text(ChannelListText(channels))});
  std::string timeout;
  // The message names the first entry that was not stored. In the example above that is channel 8,
  // entry 2 of 6.
  if (stored < codes.size())
    timeout = "scan timed out: channel " + std::to_string(channels[stored]) + " (entry " +
              std::to_string(stored) + " of the list) was not ready at its one status read (" +
              Count(stored, channels.size()) + ")";
  WriteTakenBlock(session, std::move(plan), codes, stored, timeout, global, file);
}

}  // namespace

Command AddScan(CLI::App &app) {
  auto options = std::make_shared<ScanOptions>();
  Command command;
  command.samples = true;
  command.app = AddSubcommand(
      app, "scan", "One pass over a channel list (ADChansVelk)",
      "One pass over a channel list (ADChansVelk): a sample of each channel in list order, "
      "triggered by software. The time column is empty: the pass is not paced (so --format wav "
      "does not apply)");
  command.app
      ->add_option("-c,--channels", options->channels,
                   "Channel list: channels 0-15 and ranges, comma-separated (\"0,3,8-11\"); "
                   "up to 65535 entries")
      ->transform(ChannelList(UINT16_MAX))
      ->type_name("LIST")
      ->capture_default_str();
  // Always true, so main checks that a board answers before the pass is made.
  command.reads_board = [] { return true; };
  command.stream = [options](Session &session, const GlobalOptions &global, OutputFile *file) {
    RunScan(session, *options, global, file);
  };
  return command;
}

}  // namespace velk::tool
