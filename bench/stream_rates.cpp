// stream/...: the streaming engine on the simulated board in fast mode (the
// board's time moves with the bus accesses only), against the library's paced
// blocks on the same board, at the same divisor and for the same number of
// samples: ADChanMultiVelk for one channel, ADChansMultiVelk for a list. Both
// roads fill one caller's buffer of kSamples samples, the engine chunk by
// chunk as Take hands them out, the blocks in one call. For one channel a
// third road makes the engine's calls alone, ADWaitReadVelk and the board's
// clock for each sample, with no bookkeeping: what any engine that reads each
// tick through the exported functions pays at least.
//
// Each iteration runs every road from a freshly reset board, back to back, the
// first road taking turns. The rates come from the median run of each road; "ratio" is the
// median over iterations of engine rate / blocks rate within the iteration
// (a shared machine's speed changes from one second to the next, and moves
// both runs of an iteration alike), "calls_ratio" the same for the calls
// alone. A run that misses a tick, times out or stores fewer samples stops the
// benchmark with an error: only gapless runs are timed.
#include "stream_rates.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/pacer_model.h"
#include "engine/stream.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace velk_bench {

namespace {

namespace engine = velk::engine;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSamples = 1'000'000;
constexpr int kRounds = 15;

int16_t *SampleBuffer() {
  static std::vector<int16_t> buffer(kSamples, 1);
  return buffer.data();
}

void FreshBoard() {
  velk_sim_reset();
  velk_sim_trace_enable(0);
}

std::vector<uint16_t> FirstChannels(uint32_t width) {
  std::vector<uint16_t> channels(width);
  for (uint32_t i = 0; i < width; ++i)
    channels[i] = static_cast<uint16_t>(i);
  return channels;
}

// One timed run: its seconds, or what went wrong.
struct Run {
  double seconds = 0;
  std::string error;
};

Run EngineRun(const std::vector<uint16_t> &channels, uint32_t divisor) {
  FreshBoard();
  engine::LibraryCalls calls;
  calls.SetTimerVelk = SetTimerVelk;
  calls.StopTimerVelk = StopTimerVelk;
  calls.SetADChanVelk = SetADChanVelk;
  calls.ADChanVelk = ADChanVelk;
  calls.ADWaitReadVelk = ADWaitReadVelk;
  const engine::BoardClock clock{velk_sim_time_ns, velk_sim_idle};
  const uint32_t width = static_cast<uint32_t>(channels.size());
  const uint32_t scans = kSamples / width;
  engine::StreamSettings setup;
  setup.channels = channels;
  setup.divisor = divisor;
  setup.scans = scans;
  int16_t *const out = SampleBuffer();

  const Clock::time_point start = Clock::now();
  engine::Stream stream(calls, clock, setup);
  if (!stream.Start()) return {0, "the engine refused divisor " + std::to_string(divisor)};
  uint32_t stored = 0;
  while (!stream.ended()) {
    const engine::Chunk chunk = stream.Take(out + size_t{stored} * width, scans - stored);
    stored += chunk.scans;
  }
  Run run{std::chrono::duration<double>(Clock::now() - start).count(), ""};
  if (stream.state() != engine::State::kComplete || stream.ticks_missed() != 0 || stored != scans ||
      velk_sim_overruns() != 0)
    run.error = "engine: " + std::to_string(stored) + " scans stored, " +
                std::to_string(stream.ticks_missed()) + " ticks missed, " +
                std::to_string(velk_sim_overruns()) + " overruns";
  return run;
}

Run BlocksRun(const std::vector<uint16_t> &channels, uint32_t divisor) {
  FreshBoard();
  const auto width = static_cast<uint16_t>(channels.size());
  const uint32_t scans = kSamples / width;
  const auto loaded = static_cast<uint16_t>(divisor);  // 65536 as 0
  const Clock::time_point start = Clock::now();
  const uint16_t status =
      width == 1 ? ADChanMultiVelk(SampleBuffer(), scans, channels[0], loaded)
                 : ADChansMultiVelk(SampleBuffer(), scans, channels.data(), width, loaded);
  Run run{std::chrono::duration<double>(Clock::now() - start).count(), ""};
  // The block road keeps no tick of its own: the board's count of results
  // overwritten unread is its missed ticks.
  if (status != 0 || velk_sim_overruns() != 0)
    run.error = "blocks: status " + std::to_string(status) + ", " +
                std::to_string(velk_sim_overruns()) + " overruns";
  return run;
}

// The engine's calls alone, through pointers as the engine makes them: the
// channel and the pacer as Start sets them, then a wait and a reading of the
// board's clock for each sample.
Run CallsRun(uint16_t channel, uint32_t divisor) {
  FreshBoard();
  // Read through volatile, so that the compiler calls them through pointers.
  decltype(&ADWaitReadVelk) volatile wait = ADWaitReadVelk;
  decltype(&velk_sim_time_ns) volatile board_ns = velk_sim_time_ns;
  int16_t *const out = SampleBuffer();
  const auto read_wait = wait;
  const auto read_clock = board_ns;
  const Clock::time_point start = Clock::now();
  SetADChanVelk(channel);
  SetTimerVelk(0, 2, VELKIO_PACER_PRESCALE);
  SetTimerVelk(1, 2, static_cast<uint16_t>(divisor));
  uint64_t last_read_ns = 0;
  uint32_t stored = 0;
  for (; stored < kSamples; ++stored) {
    out[stored] = read_wait(VELKIO_PACED_POLL_BUDGET);
    if (out[stored] == static_cast<int16_t>(VELKIO_TIMEOUT_STATUS)) break;
    last_read_ns = read_clock();
  }
  StopTimerVelk(0);
  Run run{std::chrono::duration<double>(Clock::now() - start).count(), ""};
  benchmark::DoNotOptimize(last_read_ns);
  if (stored != kSamples || velk_sim_overruns() != 0)
    run.error = "calls: " + std::to_string(stored) + " samples, " +
                std::to_string(velk_sim_overruns()) + " overruns";
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct StreamCase {
  uint32_t channels;
  uint32_t engine_divisor;
  uint32_t blocks_divisor;
};

void EngineAgainstBlocks(benchmark::State &state, StreamCase c) {
  const std::vector<uint16_t> channels = FirstChannels(c.channels);
  const double samples = kSamples / c.channels * c.channels;
  // The calls alone, for one channel at the engine's divisor.
  const bool calls = c.channels == 1;
  enum Road { kEngine, kBlocks, kCalls };
  const int roads = calls ? 3 : 2;
  std::vector<double> seconds[3];
  std::vector<double> ratios, calls_ratios;
  int first_road = 0;
  for (auto _ : state) {
    double run_seconds[3] = {};
    for (int r = 0; r < roads; ++r) {
      const int road = (first_road + r) % roads;
      const Run run = road == kEngine   ? EngineRun(channels, c.engine_divisor)
                      : road == kBlocks ? BlocksRun(channels, c.blocks_divisor)
                                        : CallsRun(channels[0], c.engine_divisor);
      if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
      }
      run_seconds[road] = run.seconds;
      seconds[road].push_back(run.seconds);
    }
    first_road = (first_road + 1) % roads;
    state.SetIterationTime(run_seconds[kEngine]);
    ratios.push_back(run_seconds[kBlocks] / run_seconds[kEngine]);
    if (calls) calls_ratios.push_back(run_seconds[kBlocks] / run_seconds[kCalls]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples) * state.iterations());
  state.counters["engine_divisor"] = c.engine_divisor;
  state.counters["blocks_divisor"] = c.blocks_divisor;
  state.counters["engine_Msamples/s"] = samples / Median(seconds[kEngine]) * 1e-6;
  state.counters["blocks_Msamples/s"] = samples / Median(seconds[kBlocks]) * 1e-6;
  state.counters["ratio"] = Median(ratios);
  if (calls) {
    state.counters["calls_Msamples/s"] = samples / Median(seconds[kCalls]) * 1e-6;
    state.counters["calls_ratio"] = Median(calls_ratios);
  }
}

std::string RateText(const engine::BoardTiming &timing, std::optional<uint32_t> divisor) {
  if (!divisor) return "none";
  char hz[32];
  std::snprintf(hz, sizeof hz, "%.6g", static_cast<double>(timing.clock_hz) / (4.0 * *divisor));
  return "divisor " + std::to_string(*divisor) + ", " + hz + " Hz";
}

}  // namespace

void RegisterStreamRates() {
  const engine::BoardTiming timing;  // the board's defaults, simulated and real alike
  for (const uint32_t width : {1u, 8u}) {
    const std::optional<uint32_t> engine_fastest = engine::FastestStreamDivisor(timing, width);
    const std::optional<uint32_t> blocks_fastest = engine::FastestDivisor(timing, width);
    const std::string prefix = "stream/channels:" + std::to_string(width);
    benchmark::AddCustomContext(prefix + "/fastest_gapless",
                                "engine " + RateText(timing, engine_fastest) + "; blocks " +
                                    RateText(timing, blocks_fastest));
    if (!engine_fastest || !blocks_fastest) continue;
    std::vector<std::pair<std::string, StreamCase>> cases;
    const uint32_t common = std::max(*engine_fastest, *blocks_fastest);
    if (*engine_fastest == *blocks_fastest) {
      cases.push_back({"/fastest_of_both", {width, common, common}});
    } else {
      cases.push_back({"/fastest_of_each", {width, *engine_fastest, *blocks_fastest}});
      cases.push_back({"/common", {width, common, common}});
    }
    for (const auto &[which, c] : cases)
      benchmark::RegisterBenchmark((prefix + which).c_str(), EngineAgainstBlocks, c)
          ->UseManualTime()
          ->Iterations(kRounds)
          ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace velk_bench
