// The read: single samples of one channel.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>

#include "acquisition/stream.h"
#include "cli/common.h"
#include "commands/analog_input.h"
#include "commands/command.h"

namespace velk::tool {

namespace {

// --- read -----------------------------------------------------------------

struct ReadOptions {
  int channel = 0;
  uint32_t count = 1;
  bool select = false;
  bool wait = false;
  // The number of status reads ADWaitReadVelk waits for each sample with --wait. 0 stands for
  // 2^32.
  int64_t budget = kPacedPollBudget;
  Pacing pacing;
};

// Paced with --wait and a pacer setting; the pacer runs for the samples.
bool Paced(const ReadOptions &options) {
  // Either a divisor or a rate is enough, but only together with --wait. The needs() links in
  // AddRead reject those options without it.
  return options.wait && (options.pacing.divisor || options.pacing.rate_hz);
}

void RunRead(Session &session, const ReadOptions &options, const GlobalOptions &global,
             OutputFile *file) {
  const LibraryApi &lib = session.lib();
  const auto channel = static_cast<uint16_t>(options.channel);
  std::optional<PacerSetting> pacer;
  // The pacer setting is resolved before anything is written to the board.
  if (Paced(options)) pacer = ResolvePacing(options.pacing, 0, session, 1, false);
  session.ApplyGain();
  StreamPlan plan;
  plan.channels = {channel};
  plan.scans = options.count;
  plan.block_scans = options.count;
  plan.start_time = UtcNow();
  plan.settings = session.Settings("read");
  // Every entry starts as kTimeoutSample, so the entries after a timed-out read keep that value
  // when the loop stops.
  std::vector<int16_t> codes(options.count, kTimeoutSample);

  const std::string how = options.wait     ? "ADWaitReadVelk"
                          : options.select ? "ADVelk"
                                           : "ADChanVelk";
  // --wait uses ADWaitReadVelk with the budget, --select uses ADVelk on the channel selected
  // beforehand, and the default ADChanVelk selects the channel on every sample.
  auto sample = [&]() -> int16_t {
    if (options.wait) return lib.ADWaitReadVelk(static_cast<uint32_t>(options.budget));
    return options.select ? lib.ADVelk() : lib.ADChanVelk(channel);
  };
  // The channel is selected before the pacer is programmed, so the first conversion the pacer
  // starts is already on that channel.
  if (options.select || options.wait) lib.SetADChanVelk(channel);
  if (pacer) {
    // Replaces the plain settings from above with ones that describe the pacer.
    plan.settings = PacedSettings(session, "read", *pacer);
    plan.period_s = pacer->period_s;
    // Timer 0 takes the prescale and timer 1 the resolved divisor. Together they set the pacer
    // period.
    lib.SetTimerVelk(0, VELKIO_PACER_MODE, VELKIO_PACER_PRESCALE);
    lib.SetTimerVelk(1, VELKIO_PACER_MODE, pacer->divisor);
  }
  // The loop stops at the first read that returns kTimeoutSample, and that entry keeps the value.
  for (int16_t &code : codes)
    if ((code = sample()) == kTimeoutSample) break;
  // Timer 0 is stopped whether or not the loop ended in a timeout.
  if (pacer) lib.StopTimerVelk(0);
  plan.settings.push_back({"channel", Cell::Integer(channel)});
  plan.settings.push_back({"method", Cell::Text(how)});

  const size_t stored = StoredSamples(codes);
  // --wait reports its own budget, showing 0 as "2^32". Every other method reports
  // kSinglePollBudget.
  const std::string budget =
      options.wait ? (options.budget == 0 ? std::string("2^32") : std::to_string(options.budget))
                   : std::to_string(kSinglePollBudget);
  const std::string timeout = "read timed out: " + how + " on channel " + std::to_string(channel) +
                              " saw no conversion ready within " + budget + " status reads (" +
                              Count(stored, codes.size()) + ")";
  WriteTakenBlock(session, std::move(plan), codes, stored, timeout, global, file);
}

}  // namespace

Command AddRead(CLI::App &app) {
  auto options = std::make_shared<ReadOptions>();
  Command command;
  command.samples = true;
  CLI::App &read = *AddSubcommand(
      app, "read", "Single samples of one channel (ADChanVelk, ADVelk or ADWaitReadVelk)",
      "Take single samples from one channel: by default each with ADChanVelk (select, "
      "trigger, wait); with --select the channel is selected once (SetADChanVelk) and each "
      "sample converted with ADVelk; with --wait each sample is a conversion started by the "
      "pacer, collected with ADWaitReadVelk. The time column is empty unless the pacer runs "
      "(--wait with --divisor or --rate); --format wav needs it");
  command.app = &read;
  AddChannelOption(read, options->channel);
  AddCountOption(read, options->count, 1, "Samples to take");
  auto *select = read.add_flag("--select", options->select,
                               "Select the channel once with SetADChanVelk, then convert "
                               "each sample with ADVelk");
  auto *wait = read.add_flag("--wait", options->wait,
                             "Start no conversion: wait for each one the pacer starts "
                             "(ADWaitReadVelk). With --divisor or --rate the pacer runs for "
                             "the samples; without, the conversions must come from a pacer "
                             "left running (velkio timer 0 and 1)");
  // Only one of --select and --wait may be given.
  select->excludes(wait);
  read.add_option("--budget", options->budget,
                  "With --wait: status reads to wait for each sample, 0 for 2^32 (default " +
                      std::to_string(kPacedPollBudget) + ")")
      ->transform(IntegerIn(0, UINT32_MAX))
      ->needs(wait);
  AddPacingOptions(read, options->pacing, 0);
  // The pacing options and --force require --wait, so Paced can only be true when --wait is set.
  read.get_option("--divisor")->needs(wait);
  read.get_option("--rate")->needs(wait);
  command.reads_board = [] { return true; };
  read.get_option("--force")->needs(wait);
  // Marks the samples as paced only when the pacer runs, which is what makes --format wav apply.
  command.paced = [options] { return Paced(*options); };
  command.stream = [options](Session &session, const GlobalOptions &global, OutputFile *file) {
    RunRead(session, *options, global, file);
  };
  return command;
}

}  // namespace velk::tool
