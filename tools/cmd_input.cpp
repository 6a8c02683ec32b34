// The analog-input subcommands: read, scan, acquire, trigger, burst.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>

#include "commands.h"
#include "common.h"
#include "stream.h"

namespace velk::tool {

namespace {

// The pacer period is VELKIO_PACER_PRESCALE × divisor / clock. This divisor fixes kDefaultPeriodS,
// which the help text uses to quote its default block size.
constexpr int kDefaultPacerDivisor = 500;  // 5 kHz at 10 MHz
constexpr double kDefaultPeriodS = VELKIO_PACER_PRESCALE * kDefaultPacerDivisor / kDefaultClockHz;

// Six significant digits, for the seconds figure quoted in the help text.
std::string CompactNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}
constexpr uint32_t kTriggerSearchLimit = VELKIO_TRIGGER_SEARCH_BUDGET;

// Built once at start-up and appended to the help of both acquire and trigger. The count in
// parentheses is BlockScans at the default period for one channel.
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

// Every slot starts as kTimeoutSample, the value a timed-out read returns. A slot no read reached
// therefore looks like one whose read timed out, and StoredSamples counts up to it.
std::shared_ptr<SampleBlock> NewBlock(const Session &session, std::vector<uint16_t> channels,
                                      size_t samples) {
  auto block = std::make_shared<SampleBlock>();
  block->codes.assign(samples, kTimeoutSample);
  block->channels = std::move(channels);
  block->volts_per_code = session.VoltsPerCode();
  return block;
}

// The command's session settings come first, then whatever AddPacerSettings appends for the pacer.
std::vector<Setting> PacedSettings(const Session &session, const std::string &command,
                                   const PacerSetting &pacer) {
  std::vector<Setting> settings = session.Settings(command);
  AddPacerSettings(settings, pacer);
  return settings;
}

// Wording shared by the time-out messages of read and scan.
std::string Count(size_t stored, size_t total) {
  return std::to_string(stored) + " of " + std::to_string(total) + " samples stored";
}

// --- read -----------------------------------------------------------------

struct ReadOptions {
  int channel = 0;
  uint32_t count = 1;
  bool select = false;
  bool wait = false;
  // The poll budget used only with --wait; 0 stands for 2^32 status reads.
  int64_t budget = kPacedPollBudget;
  Pacing pacing;
};

// The pacer runs only with --wait plus an explicit --divisor or --rate; with --wait alone, the
// conversions must come from a pacer already running. Samples fill the block in order, the loop
// ends at the first time-out value, and any shortfall becomes a Failure naming the method, channel
// and budget.
std::optional<Report> RunRead(Session &session, const ReadOptions &options) {
  const LibraryApi &lib = session.lib();
  const auto channel = static_cast<uint16_t>(options.channel);
  const bool paced = options.wait && (options.pacing.divisor || options.pacing.rate_hz);
  std::optional<PacerSetting> pacer;
  if (paced) pacer = ResolvePacing(options.pacing, 0, session, 1, false);
  session.ApplyGain();
  auto block = NewBlock(session, {channel}, options.count);
  std::vector<Setting> settings = session.Settings("read");

  // The same name goes into the error message and into the report's method setting.
  const std::string how = options.wait     ? "ADWaitReadVelk"
                          : options.select ? "ADVelk"
                                           : "ADChanVelk";
  auto sample = [&]() -> int16_t {
    if (options.wait) return lib.ADWaitReadVelk(static_cast<uint32_t>(options.budget));
    return options.select ? lib.ADVelk() : lib.ADChanVelk(channel);
  };
  // The channel is selected before the timers are loaded, so the pacer's conversions start on it.
  // Plain ADChanVelk selects the channel on each call itself.
  if (options.select || options.wait) lib.SetADChanVelk(channel);
  if (pacer) {
    settings = PacedSettings(session, "read", *pacer);
    block->period_s = pacer->period_s;
    // Counter 0 takes the fixed prescale and counter 1 the divisor; after the samples, only
    // counter 0 is stopped.
    lib.SetTimerVelk(0, VELKIO_PACER_MODE, VELKIO_PACER_PRESCALE);
    lib.SetTimerVelk(1, VELKIO_PACER_MODE, pacer->divisor);
  }
  // The sample is stored and tested in one step. A time-out value stays in its slot, and every
  // later slot keeps its initial kTimeoutSample.
  for (int16_t &code : block->codes)
    if ((code = sample()) == kTimeoutSample) break;
  if (pacer) lib.StopTimerVelk(0);

  const size_t stored = StoredSamples(block->codes);
  if (stored < block->codes.size()) {
    // A --budget of 0 is reported as 2^32, as the option's help describes it.
    const std::string budget =
        options.wait ? (options.budget == 0 ? std::string("2^32") : std::to_string(options.budget))
                     : std::to_string(kSinglePollBudget);
    Fail("read timed out: " + how + " on channel " + std::to_string(channel) +
         " saw no conversion ready within " + budget + " status reads (" +
         Count(stored, block->codes.size()) + ").");
  }
  settings.push_back({"method", Cell::Text(how)});
  return SamplesReport(std::move(settings), block);
}

// --- scan -----------------------------------------------------------------

struct ScanOptions {
  std::string channels = "0-15";
};

// The dereference relies on the ChannelList check having accepted the text at parse time. That
// check also caps the list at 65535 entries, so the count fits the uint16_t that ADChansVelk
// takes. A nonzero status is a time-out, and the first unfilled slot names the channel that was
// not ready.
std::optional<Report> RunScan(Session &session, const ScanOptions &options) {
  std::string why;
  const std::vector<uint16_t> channels = *ParseChannelList(options.channels, &why);
  session.ApplyGain();
  auto block = NewBlock(session, channels, channels.size());
  const uint16_t status = session.lib().ADChansVelk(block->codes.data(), channels.data(),
                                                    static_cast<uint16_t>(channels.size()));
  if (status != 0) {
    const size_t stored = StoredSamples(block->codes);
    Fail("scan timed out: channel " + std::to_string(channels[stored]) + " (entry " +
         std::to_string(stored) + " of the list) was not ready at its one status read (" +
         Count(stored, channels.size()) + ").");
  }
  std::vector<Setting> settings = session.Settings("scan");
  settings.push_back({"channels", Cell::Text(ChannelListText(channels))});
  return SamplesReport(std::move(settings), block);
}

// --- acquire ---------------------------------------------------------------

struct AcquireOptions {
  std::string channels = "0";
  StreamLength length;
  Pacing pacing;
  bool leave_interrupts = false;
  // Stays empty until prepare fills it; the stream reads only this vector, never the text.
  std::vector<uint16_t> list;  // parsed by prepare
};

// Runs before the stream opens. Like scan, it depends on the parse-time ChannelList check for the
// dereference.
void PrepareAcquire(AcquireOptions &options) {
  std::string why;
  options.list = *ParseChannelList(options.channels, &why);
}

// Fills a StreamPlan and hands it to RunStream, which calls read once for each block and timeout
// when a block comes back short. Both lambdas capture lib, list and pacer by reference. That is
// valid only because RunStream finishes before this function returns.
void StreamAcquire(Session &session, const AcquireOptions &options, const GlobalOptions &global,
                   OutputFile *file) {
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
  plan.settings.push_back({"channels", Cell::Text(ChannelListText(list))});
  plan.settings.push_back(
      {"scans", plan.scans ? Cell::Integer(static_cast<int64_t>(*plan.scans)) : Cell::Empty()});
  plan.read = [&lib, &list, &pacer](int16_t *codes, uint32_t scans, uint64_t) {
    // A single channel uses the one-channel call. A list converts every entry in each scan, and
    // the divisor goes to the library for every block.
    return list.size() == 1
               ? lib.ADChanMultiVelk(codes, scans, list[0], pacer.divisor)
               : lib.ADChansMultiVelk(codes, scans, list.data(), static_cast<uint16_t>(list.size()),
                                      pacer.divisor);
  };
  plan.timeout = [&list, block_scans = plan.block_scans, forced = pacer.forced](uint64_t block,
                                                                                uint64_t stored) {
    // stored counts the samples within the failing block. With block_scans 1000, list {0,3}, block
    // 2 and 5 samples stored, the scan is 2×1000 + 5/2 = 2002 and the channel is list[5 % 2] = 3.
    const uint64_t scan = block * block_scans + stored / list.size();
    return "acquire timed out: the conversion of channel " +
           std::to_string(list[stored % list.size()]) + " in scan " + std::to_string(scan) +
           " was not ready within its status reads" +
           (forced ? " (--force ran a pacer the converter cannot follow)" : "");
  };
  session.ApplyGain();
  // The gain is applied first, then IRQVelk(1) is called when --leave-interrupts is given, both
  // before the first block is read.
  if (options.leave_interrupts) lib.IRQVelk(1);
  RunStream(session, std::move(plan), global, file, options.length.quiet);
}

// --- trigger --------------------------------------------------------------

struct TriggerOptions {
  int channel = 0;
  StreamLength length;
  Pacing pacing;
  int level = 0;
  std::optional<double> level_volts;
  bool rising = false;  // the default; the flag only documents it
  bool falling = false;
  bool leave_interrupts = false;
};

// --level is used as the code it names. --level-volts is divided by the volts per code and
// rounded, so at 5 mV per code 2.5 V gives 500. A result outside the sample code range is a usage
// error, because the option's own -10 to 10 check knows nothing of the gain.
int16_t LevelCode(const TriggerOptions &options, double volts_per_code) {
  if (!options.level_volts) return static_cast<int16_t>(options.level);
  const long code = std::lround(*options.level_volts / volts_per_code);
  if (code < VELKIO_SAMPLE_MIN || code > VELKIO_SAMPLE_MAX)
    Misuse("--level-volts " + std::to_string(*options.level_volts) +
           " V lies outside the input range of the gain code");
  return static_cast<int16_t>(code);
}

void StreamTrigger(Session &session, const TriggerOptions &options, const GlobalOptions &global,
                   OutputFile *file) {
  const LibraryApi &lib = session.lib();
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
  plan.settings.push_back({"channel", Cell::Integer(channel)});
  plan.settings.push_back({"slope", Cell::Text(slope)});
  plan.settings.push_back({"level_code", Cell::Integer(level)});
  // This is the rounded code converted back to volts, so it can differ slightly from the
  // --level-volts that was asked for.
  plan.settings.push_back({"level_volts", Cell::Real(level * session.VoltsPerCode())});
  // The first block waits for the crossing; the blocks after it follow on.
  plan.read = [&lib, &options, &pacer, channel, level](int16_t *codes, uint32_t scans,
                                                       uint64_t block) {
    // Later blocks start at once on the same channel. Block 0 searches, with slope argument 0 for
    // falling and 1 for rising.
    if (block > 0) return lib.ADChanMultiVelk(codes, scans, channel, pacer.divisor);
    return lib.ADChanMultiSyncVelk(codes, scans, channel, pacer.divisor, options.falling ? 0 : 1,
                                   level);
  };
  // slope is captured by reference, which holds because RunStream ends inside this function.
  // Nothing stored in block 0 means either no crossing was found or the first conversion was not
  // ready; a short block later on is past the crossing.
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
  if (options.leave_interrupts) lib.IRQVelk(1);
  RunStream(session, std::move(plan), global, file, options.length.quiet);
}

// --- burst ----------------------------------------------------------------

struct BurstOptions {
  int channel = 0;
  StreamLength length;
};

// Unpaced: period_s is left unset, and PlannedScans and BlockScans are given no period.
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
  // Always reports status 0, since ADChanMultiFastVelk starts no conversion and has nothing to
  // wait for.
  plan.read = [&lib, channel](int16_t *codes, uint32_t scans, uint64_t) -> uint16_t {
    lib.ADChanMultiFastVelk(codes, scans, channel);
    return 0;
  };
  session.ApplyGain();
  RunStream(session, std::move(plan), global, file, options.length.quiet);
}

}  // namespace

Command AddRead(CLI::App &app) {
  // CLI11 binds to the fields of this shared object, and the run lambda keeps it alive, so the
  // parsed values are still there when the command runs.
  auto options = std::make_shared<ReadOptions>();
  Command command;
  command.samples = true;
  CLI::App &read = *AddSubcommand(
      app, "read", "Single samples of one channel (ADChanVelk, ADVelk or ADWaitReadVelk)",
      "Take single samples from one channel: by default each with ADChanVelk (select, "
      "trigger, wait); with --select the channel is selected once (SetADChanVelk) and each "
      "sample converted with ADVelk; with --wait each sample is a conversion started by the "
      "pacer, collected with ADWaitReadVelk. The time column is empty unless the pacer runs");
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
  // --select and --wait each choose a different sampling call, so only one may be given.
  select->excludes(wait);
  read.add_option("--budget", options->budget,
                  "With --wait: status reads to wait for each sample, 0 for 2^32 (default " +
                      std::to_string(kPacedPollBudget) + ")")
      ->transform(IntegerIn(0, UINT32_MAX))
      ->needs(wait);
  AddPacingOptions(read, options->pacing, 0);
  // AddPacingOptions creates --divisor, --rate and --force with a default divisor of 0. Here they
  // are tied to --wait, the only mode in which read runs the pacer.
  read.get_option("--divisor")->needs(wait);
  read.get_option("--rate")->needs(wait);
  command.reads_board = [] { return true; };
  read.get_option("--force")->needs(wait);
  command.run = [options](Session &session) { return RunRead(session, *options); };
  return command;
}

Command AddScan(CLI::App &app) {
  auto options = std::make_shared<ScanOptions>();
  Command command;
  command.samples = true;
  command.app = AddSubcommand(
      app, "scan", "One pass over a channel list (ADChansVelk)",
      "One pass over a channel list (ADChansVelk): a sample of each channel in list order, "
      "triggered by software. The time column is empty: the pass is not paced");
  // The 65535-entry cap matches the uint16_t count that RunScan passes to ADChansVelk.
  command.app
      ->add_option("-c,--channels", options->channels,
                   "Channel list: channels 0-15 and ranges, comma-separated (\"0,3,8-11\"); "
                   "up to 65535 entries")
      ->transform(ChannelList(UINT16_MAX))
      ->type_name("LIST")
      ->capture_default_str();
  command.reads_board = [] { return true; };
  command.run = [options](Session &session) { return RunScan(session, *options); };
  return command;
}

Command AddAcquire(CLI::App &app) {
  auto options = std::make_shared<AcquireOptions>();
  Command command;
  command.samples = true;
  CLI::App &acquire = *AddSubcommand(
      app, "acquire", "A paced block of one channel, or paced scans of a list",
      "Samples paced by the counter/timer: count samples of one channel (ADChanMultiVelk), "
      "or count scans of a channel list (ADChansMultiVelk), written as they come. " +
          kBlocksHelp);
  command.app = &acquire;
  acquire
      .add_option("-c,--channels", options->channels,
                  "One channel, or a channel list (\"0,3,8-11\") to scan")
      ->transform(ChannelList(UINT16_MAX))
      ->type_name("LIST")
      ->capture_default_str();
  AddStreamOptions(acquire, options->length, 1000, true, "Samples, or scans of a list");
  AddPacingOptions(acquire, options->pacing, kDefaultPacerDivisor);
  AddLeaveInterruptsOption(acquire, options->leave_interrupts);
  // The list is parsed here, after the command line is accepted and before the stream opens, so
  // StreamAcquire can read options.list directly.
  command.prepare = [options](const GlobalOptions &) { PrepareAcquire(*options); };
  command.reads_board = [] { return true; };
  command.stream = [options](Session &session, const GlobalOptions &global, OutputFile *file) {
    StreamAcquire(session, *options, global, file);
  };
  return command;
}

Command AddTrigger(CLI::App &app) {
  auto options = std::make_shared<TriggerOptions>();
  Command command;
  command.samples = true;
  CLI::App &trigger = *AddSubcommand(
      app, "trigger", "A paced block that starts at a level crossing (ADChanMultiSyncVelk)",
      "A paced block that starts at a level crossing (ADChanMultiSyncVelk): the first sample "
      "is the one that completed the crossing, at time 0. The search gives up after " +
          std::to_string(kTriggerSearchLimit) +
          " samples. The first block starts at the crossing; the blocks after it "
          "(ADChanMultiVelk) follow without another search. " +
          kBlocksHelp);
  command.app = &trigger;
  AddChannelOption(trigger, options->channel);
  AddStreamOptions(trigger, options->length, 1000, true, "Samples to store after the crossing");
  AddPacingOptions(trigger, options->pacing, kDefaultPacerDivisor);
  // This checks only the sample code range; the library's narrower clamp is applied by the library
  // itself.
  auto *level = trigger
                    .add_option("--level", options->level,
                                "Level as a code, -2048 to 2047 (the library clamps it to "
                                "-2047..2046)")
                    ->transform(IntegerIn(VELKIO_SAMPLE_MIN, VELKIO_SAMPLE_MAX))
                    ->capture_default_str();
  trigger
      .add_option("--level-volts", options->level_volts,
                  "Level in volts at the gain code in force, in place of --level")
      ->transform(RealIn(-10, 10))
      ->excludes(level);
  auto *rising = trigger.add_flag("--rising", options->rising,
                                  "Start where the signal rises through the level (default)");
  // --rising changes nothing, so excluding it only refuses a request for both slopes.
  trigger.add_flag("--falling", options->falling, "Start where the signal falls through the level")
      ->excludes(rising);
  AddLeaveInterruptsOption(trigger, options->leave_interrupts);
  command.reads_board = [] { return true; };
  command.stream = [options](Session &session, const GlobalOptions &global, OutputFile *file) {
    StreamTrigger(session, *options, global, file);
  };
  return command;
}

Command AddBurst(CLI::App &app) {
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
  // Refused in prepare, before the board is touched: a wav file needs a sample rate, and burst has
  // none.
  command.prepare = [](const GlobalOptions &global) {
    if (global.format == Format::kWav)
      Misuse("--format wav: burst is not paced, so its samples have no rate to play at");
  };
  command.reads_board = [] { return true; };
  command.stream = [options](Session &session, const GlobalOptions &global, OutputFile *file) {
    StreamBurst(session, *options, global, file);
  };
  return command;
}

}  // namespace velk::tool
