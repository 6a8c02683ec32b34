/*
 * Turns a command's pacer options into a divisor the board can run and into the settings that
 * label its output. AddPacingOptions registers --divisor and --rate, which exclude each other, and
 * --force. For block runs, ResolvePacing checks the divisor against the board's timing model and
 * either accepts it or refuses it with Misuse; under --force it relabels the rate to what the
 * converter actually delivers. ResolveStreamPacing hands the same options to
 * engine::ResolveStreamPacer for streamed runs. AddPacerSettings and AddStreamPacerSettings then
 * record the outcome as named settings.
 */
#include "board/pacing.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/common.h"
#include "engine/stream.h"
#include "engine/stream_pacing.h"

namespace velk::tool {

void AddPacingOptions(CLI::App &app, Pacing &pacing, int default_divisor) {
  // A default_divisor of 0 means no pacer runs unless an option asks for one, and the help text
  // says so.
  const std::string fallback = default_divisor == 0 ? "without either, the pacer is not started"
                                                    : "default " + std::to_string(default_divisor);
  auto *divisor = app.add_option("--divisor", pacing.divisor,
                                 "Pacer divisor 1-65536: a conversion every 4 * divisor clock "
                                 "periods (" +
                                     fallback + ")")
                      ->transform(IntegerIn(1, kMaxDivisor))
                      ->type_name("D");
  auto *rate = app.add_option("--rate", pacing.rate_hz,
                              "Pacer rate in hertz, turned into the nearest divisor: "
                              "divisor = clock / (4 * rate)")
                   ->transform(PositiveReal())
                   ->type_name("HZ");
  // CLI11 then refuses a command line that gives both options.
  divisor->excludes(rate);
  app.add_flag("--force", pacing.force,
               "Run a pacer faster than the converter follows (a divisor below the fastest "
               "that serves every tick, which is refused without it): the samples are "
               "labelled at the slower rate they come at (times, rate, WAV and NPY headers), "
               "as the model of the board's timing gives it, and standard error says so");
}

namespace {

using engine::PacerText;
using engine::TimingText;

std::string DeliversWhat(size_t channels) {
  return channels == 1 ? "its sample" : "its scan of " + std::to_string(channels) + " channels";
}

// The divisor the options ask for; UsageError for a rate out of the pacer's reach.
uint32_t RequestedDivisor(const Pacing &pacing, int default_divisor, double clock_hz) {
  // The rate, when given, replaces this; both cannot arrive together because of excludes.
  int64_t divisor = pacing.divisor.value_or(default_divisor);
  if (pacing.rate_hz) {
    const double exact = clock_hz / (VELKIO_PACER_PRESCALE * *pacing.rate_hz);
    // With the prescale of 4 the help gives, clock 10e6 Hz and rate 1000 Hz give exact 2500. An
    // exact value below 1 becomes 0, so it fails the range check instead of rounding up to 1.
    divisor = exact < 1 ? 0 : std::llround(exact);
    if (divisor < 1 || divisor > kMaxDivisor) {
      char why[200];
      // The reachable range runs from clock / (prescale * kMaxDivisor) up to clock / prescale.
      std::snprintf(why, sizeof why,
                    "--rate %g Hz is out of the pacer's reach: at a clock of %g Hz it runs "
                    "from %.6g Hz to %.6g Hz",
                    *pacing.rate_hz, clock_hz,
                    clock_hz / (VELKIO_PACER_PRESCALE * double{kMaxDivisor}),
                    clock_hz / VELKIO_PACER_PRESCALE);
      Misuse(why);
    }
  }
  return static_cast<uint32_t>(divisor);
}

}  // namespace

// Has three outcomes: the divisor is accepted as is, refused with Misuse, or, under force, kept
// with its rate relabelled.
PacerSetting ResolvePacing(const Pacing &pacing, int default_divisor, const Session &session,
                           size_t channels, bool library_waits) {
  const BoardTiming &timing = session.timing();
  const double clock_hz = session.clock_hz();
  const uint32_t divisor = RequestedDivisor(pacing, default_divisor, clock_hz);
  const auto count = static_cast<uint32_t>(channels);
  PacerSetting setting;
  setting.divisor = static_cast<uint16_t>(divisor);  // 65536 is loaded as 0
  // E.g. divisor 2500 at 10e6 Hz gives 4 * 2500 / 1e7 = 0.001 s, so 1000 Hz. The full divisor is
  // used here, not the truncated one.
  setting.period_s = VELKIO_PACER_PRESCALE * static_cast<double>(divisor) / clock_hz;
  // pacer_rate_hz keeps the pacer's own rate even if rate_hz is replaced below.
  setting.rate_hz = setting.pacer_rate_hz = 1 / setting.period_s;
  const std::string pacer = "divisor " + PacerText(divisor, clock_hz);
  if (ServesEveryTick(timing, divisor, count)) {
    // A divisor that serves every tick is still refused when the library waits and gives up before
    // this divisor's ticks arrive.
    if (!library_waits || WaitsForTicks(timing, divisor, count)) return setting;
    // Searches from the fastest serving divisor, or from the requested one when none serves, for
    // the slowest divisor still waited for.
    const std::optional<uint32_t> slowest =
        SlowestWaitedDivisor(timing, count, FastestDivisor(timing, count).value_or(divisor));
    // The wait limit is kPacedPollBudget status reads times the bus cycle, e.g. 1000 reads at 500
    // ns gives 0.0005 s.
    Misuse(pacer + " is slower than the library waits for: each of its waits gives up after " +
           std::to_string(kPacedPollBudget) + " status reads, " +
           Short(kPacedPollBudget * 1e-9 * timing.bus_cycle_ns) + " s at a bus cycle of " +
           std::to_string(timing.bus_cycle_ns) + " ns; " +
           (slowest
                ? "the slowest divisor it waits for at a clock of " +
                      std::to_string(timing.clock_hz) + " Hz is " + PacerText(*slowest, clock_hz)
                : "no divisor serves every tick and is waited for at a clock of " +
                      std::to_string(timing.clock_hz) + " Hz"));
  }
  if (!pacing.force) {
    const std::optional<uint32_t> fastest = FastestDivisor(timing, count);
    // Divisor 65536 is loaded as 0, which gives a scan the fewest status reads.
    const std::string fails = fastest && divisor > *fastest
                                  ? " is one the converter cannot follow"
                                  : " is faster than the converter follows";
    Misuse(pacer + fails + ": with " + TimingText(timing) + " not every pacer tick delivers " +
           DeliversWhat(channels) + "; " +
           (fastest
                ? "the fastest divisor that serves every tick is " + PacerText(*fastest, clock_hz)
                : std::string("no divisor serves every tick")) +
           ", or give --force to take the samples at the slower rate they come at");
  }
  // From here on, the run goes ahead only because --force was given.
  setting.forced = true;
  const std::optional<double> delivered_ns = DeliveredPeriodNs(timing, divisor, count);
  // Without a steady delivered period, the samples keep the pacer's rate.
  if (!delivered_ns) {
    std::fprintf(stderr,
                 "velkio: --force: the converter cannot follow %s with %s: the library is "
                 "expected to time out, or no steady rate can be worked out; the samples are "
                 "labelled at the pacer's rate\n",
                 pacer.c_str(), TimingText(timing).c_str());
    return setting;
  }
  setting.slower = true;
  // The delivered period replaces the pacer's, so times and headers follow the samples' real rate.
  setting.period_s = *delivered_ns * 1e-9;
  setting.rate_hz = 1 / setting.period_s;
  std::fprintf(stderr,
               "velkio: --force: the converter cannot follow %s with %s: %s come at %s Hz "
               "(one every %s s), the rate their times and headers give\n",
               pacer.c_str(), TimingText(timing).c_str(), channels == 1 ? "samples" : "scans",
               Short(setting.rate_hz).c_str(), Short(setting.period_s).c_str());
  return setting;
}

StreamPacer ResolveStreamPacing(const Pacing &pacing, std::optional<uint32_t> average,
                                int default_divisor, const Session &session, size_t channels) {
  // Streamed runs never relabel, so --force is refused rather than ignored.
  if (pacing.force)
    Misuse(
        "--force applies to --blocks: a streamed run takes every tick, or says which it "
        "missed");
  engine::PacerRequest request;
  if (pacing.divisor) request.divisor = static_cast<uint32_t>(*pacing.divisor);
  request.rate_hz = pacing.rate_hz;
  request.average = average;
  request.default_divisor = static_cast<uint32_t>(default_divisor);
  engine::PacerWords words;
  words.rate = "--rate";
  words.list_remedy = "--blocks scans faster (ADChansMultiVelk)";
  std::string why;
  // On failure, why carries the reason, which becomes the usage error.
  const std::optional<StreamPacer> pacer = engine::ResolveStreamPacer(
      session.timing(), static_cast<uint32_t>(channels), request, words, &why);
  if (!pacer) Misuse(why);
  return *pacer;
}

// Settings come in a fixed order. Averaging adds the tick rate and noise factor, and more than one
// channel adds the scan offsets.
void AddStreamPacerSettings(std::vector<Setting> &settings, const StreamPacer &pacer,
                            const BoardTiming &timing, size_t channels) {
  settings.push_back({"divisor", Cell::Integer(pacer.divisor)});
  settings.push_back({"rate_hz", Cell::Real(pacer.rate_hz)});
  settings.push_back({"period_s", Cell::Real(pacer.period_s)});
  settings.push_back({"road", Cell::Text("stream")});
  settings.push_back({"average", Cell::Integer(pacer.average)});
  if (pacer.average > 1) {
    settings.push_back({"tick_rate_hz", Cell::Real(1 / pacer.tick_period_s)});
    // Each value is the mean of average ticks' codes, rounded to a code: the
    // noise of a sample falls by the square root of average.
    settings.push_back({"noise_factor", Cell::Real(1 / std::sqrt(double(pacer.average)))});
  }
  if (channels > 1) {
    std::string offsets;
    // Each channel's offset within a scan, in seconds, joined by commas.
    for (const double ns : engine::ScanOffsetsNs(timing, static_cast<uint32_t>(channels))) {
      if (!offsets.empty()) offsets += ',';
      offsets += Short(ns * 1e-9);
    }
    settings.push_back({"scan_offsets_s", Cell::Text(offsets)});
    settings.push_back({"scan_offset_jitter_s", Cell::Real(timing.bus_cycle_ns * 1e-9)});
  }
}

void AddPacerSettings(std::vector<Setting> &settings, const PacerSetting &pacer) {
  // A stored 0 is written back as kMaxDivisor, so the label shows the divisor that was asked for.
  settings.push_back({"divisor", Cell::Integer(pacer.divisor == 0 ? kMaxDivisor : pacer.divisor)});
  settings.push_back({"rate_hz", Cell::Real(pacer.rate_hz)});
  settings.push_back({"period_s", Cell::Real(pacer.period_s)});
  // Added only when rate_hz was relabelled and so differs from the pacer's own rate.
  if (pacer.slower) settings.push_back({"pacer_rate_hz", Cell::Real(pacer.pacer_rate_hz)});
}

}  // namespace velk::tool
