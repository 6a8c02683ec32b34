// The pacer of a streamed run, from a rate or a divisor and the board's
// timing, and the sentences that refuse one: the rule the velkio tool and the
// Python binding both apply, so that they accept the same rates, choose the
// same divisor and ticks averaged, and refuse in the same words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/pacer_model.h"

namespace velk::engine {

inline constexpr uint32_t kMaxDivisor = 65536;  // loaded into counter 1 as 0

// What the caller asks for: a divisor, or a rate in hertz (the nearest
// divisor to clock / (4 * rate)), or neither (default_divisor); and the ticks
// averaged into each sample, where stated.
struct PacerRequest {
  std::optional<uint32_t> divisor;
  std::optional<double> rate_hz;
  std::optional<uint32_t> average;
  uint32_t default_divisor = 500;
};

// How the caller names its settings in a refusal: "--rate" for the tool,
// "rate_hz" for Python; and the remedy for a list too fast to scan in one
// period, where the caller has one ("" for none).
struct PacerWords {
  const char *rate = "--rate";
  const char *list_remedy = "";
};

struct StreamPacer {
  uint32_t divisor = 0;  // 1-65536
  uint32_t average = 1;  // ticks averaged into each output sample (or scan)
  double tick_period_s = 0;
  double period_s = 0;  // of the samples handed on: average ticks
  double rate_hz = 0;
};

// The streamed pacer for channels channels. A rate below the pacer's slowest
// tick, with no average stated, averages the fewest whole runs of ticks that
// reach it. Nullopt, with the sentence that says why in *why, for a rate out
// of reach and for a pacer whose every tick the engine cannot serve (a scan
// that does not fit in one period), naming the fastest rate that fits.
std::optional<StreamPacer> ResolveStreamPacer(const BoardTiming &timing, uint32_t channels,
                                              const PacerRequest &request, const PacerWords &words,
                                              std::string *why);

// The ticks a trigger's search examines: the library's bound, or
// timeout_s seconds of signal, at least one tick. Nullopt for a time-out that
// is not a positive number of seconds, or too long to count.
std::optional<uint64_t> SearchTicks(std::optional<double> timeout_s, double tick_period_s);

// The scans a reader asks the engine for at a time: at most 65536 samples and
// kChunkSeconds of scans every period_s, at least one scan.
uint32_t ChunkScans(double period_s, size_t channels);

// "500 (5000 Hz)".
std::string PacerText(uint32_t divisor, double clock_hz);
// "a conversion of 4000 ns and a bus cycle of 1000 ns at a clock of 10000000 Hz".
std::string TimingText(const BoardTiming &timing);
// A number as %g writes it.
std::string ShortNumber(double value);

}  // namespace velk::engine
