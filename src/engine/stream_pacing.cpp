/*
 * Turns a caller's divisor or rate into the pacer of a streamed run, and words the refusal where
 * none fits. ResolveStreamPacer checks the average, derives the divisor from a rate (raising the
 * average for a rate below the slowest tick), then asks StreamServesEveryTick whether each tick is
 * served, naming FastestStreamDivisor's rate when not. PacerText, TimingText and ShortNumber build
 * those sentences. ChunkScans and SearchTicks size a reader's requests and a trigger's search from
 * the periods found here.
 */
#include "engine/stream_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/stream.h"
#include "velkio.h"

namespace velk::engine {

namespace {

// Searches longer than this many ticks are refused: 10^15, as the longest run.
constexpr double kLongestSearch = 1e15;
// Samples a chunk holds at most: a library block's.
constexpr uint64_t kChunkSamples = 65536;

}  // namespace

std::string ShortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string PacerText(uint32_t divisor, double clock_hz) {
  return std::to_string(divisor) + " (" +
         ShortNumber(clock_hz / (VELKIO_PACER_PRESCALE * static_cast<double>(divisor))) + " Hz)";
}

std::string TimingText(const BoardTiming &timing) {
  return "a conversion of " + std::to_string(timing.conversion_ns) + " ns and a bus cycle of " +
         std::to_string(timing.bus_cycle_ns) + " ns at a clock of " +
         std::to_string(timing.clock_hz) + " Hz";
}

std::optional<StreamPacer> ResolveStreamPacer(const BoardTiming &timing, uint32_t channels,
                                              const PacerRequest &request, const PacerWords &words,
                                              std::string *why) {
  const double clock_hz = timing.clock_hz;
  StreamPacer pacer;
  // The average is checked before any rate is looked at, so a stated average of 0 is refused here
  // even when a rate follows.
  pacer.average = request.average.value_or(1);
  if (pacer.average < 1 || pacer.average > kMaxAverage) {
    *why = "the ticks averaged into a sample must be 1 to " + std::to_string(kMaxAverage) +
           ", not " + std::to_string(pacer.average);
    return std::nullopt;
  }
  int64_t divisor = request.divisor.value_or(request.default_divisor);
  if (request.rate_hz) {
    const double rate = *request.rate_hz;
    // The exact divisor for the rate: at a clock of 10 MHz, 5000 Hz gives 500. A rate of zero or
    // less gives 0, which the range check below refuses.
    const double exact = rate > 0 ? clock_hz / (VELKIO_PACER_PRESCALE * rate) : 0;
    // Below the slowest tick: the fewest ticks a sample that reach the rate.
    if (!request.average && exact > kMaxDivisor)
      pacer.average = static_cast<uint32_t>(
          std::min<double>(std::ceil(exact / kMaxDivisor), kMaxAverage + 1.0));
    // Written as a negated comparison so that a NaN quotient also gives 0 and is refused.
    divisor = !(exact / pacer.average >= 0.5) ? 0 : std::llround(exact / pacer.average);
    if (divisor < 1 || divisor > kMaxDivisor || pacer.average > kMaxAverage) {
      char text[280];
      std::snprintf(text, sizeof text,
                    "%s %g Hz is out of the pacer's reach: at a clock of %g Hz it ticks from "
                    "%.6g Hz to %.6g Hz, and averages up to %u ticks a sample below that",
                    words.rate, rate, clock_hz,
                    clock_hz / (VELKIO_PACER_PRESCALE * double{kMaxDivisor}),
                    clock_hz / VELKIO_PACER_PRESCALE, kMaxAverage);
      *why = text;
      return std::nullopt;
    }
  }
  // Catches a stated or default divisor; a rate's divisor has already passed the same bounds
  // above.
  if (divisor < 1 || divisor > kMaxDivisor) {
    *why = "the divisor must be 1 to " + std::to_string(kMaxDivisor) + ", not " +
           std::to_string(divisor);
    return std::nullopt;
  }
  pacer.divisor = static_cast<uint32_t>(divisor);
  pacer.tick_period_s = VELKIO_PACER_PRESCALE * static_cast<double>(divisor) / clock_hz;
  pacer.period_s = pacer.tick_period_s * pacer.average;
  pacer.rate_hz = 1 / pacer.period_s;
  // Applied whether the divisor came from a rate or was stated. The list remedy is appended only
  // for more than one channel, and only when the caller gave a non-empty one.
  if (!StreamServesEveryTick(timing, pacer.divisor, channels)) {
    const std::optional<uint32_t> fastest = FastestStreamDivisor(timing, channels);
    const std::string what =
        channels == 1 ? std::string("its sample")
                      : "a scan of " + std::to_string(channels) +
                            " channels (one conversion each, in list order) in one period";
    *why = "divisor " + PacerText(pacer.divisor, clock_hz) + " is faster than the board serves " +
           what + ", with " + TimingText(timing) + "; " +
           (fastest ? "the fastest rate that fits is " +
                          ShortNumber(clock_hz / (VELKIO_PACER_PRESCALE * double(*fastest))) +
                          " Hz (divisor " + std::to_string(*fastest) + ")"
                    : std::string("no rate fits")) +
           (channels > 1 && *words.list_remedy != '\0' ? std::string("; ") + words.list_remedy
                                                       : std::string());
    return std::nullopt;
  }
  return pacer;
}

uint32_t ChunkScans(double period_s, size_t channels) {
  // The sample limit first: 3 channels give 65536 / 3 = 21845 scans.
  uint64_t scans = std::max<uint64_t>(1, kChunkSamples / std::max<size_t>(channels, 1));
  // A hair over the quotient, so that a period whose division lands just
  // under a whole number (x87 arithmetic on i386 gives 1249.99... scans of
  // 0.2 ms in 0.25 s) still counts that scan.
  if (period_s > 0)
    scans = std::min(scans, static_cast<uint64_t>(kChunkSeconds / period_s * (1 + 1e-9)));
  return static_cast<uint32_t>(std::max<uint64_t>(scans, 1));
}

std::optional<uint64_t> SearchTicks(std::optional<double> timeout_s, double tick_period_s) {
  if (!timeout_s) return VELKIO_TRIGGER_SEARCH_BUDGET;
  // The negated test refuses NaN as well as zero and negatives.
  if (!(*timeout_s > 0)) return std::nullopt;
  // Example: 0.5 s at 0.1 ms a tick is 5000 ticks. Comparing in double before the cast keeps the
  // cast in range and refuses an infinite count.
  const double ticks = std::ceil(*timeout_s / tick_period_s);
  if (!(ticks < kLongestSearch)) return std::nullopt;
  return std::max<uint64_t>(1, static_cast<uint64_t>(ticks));
}

}  // namespace velk::engine
