// The tool's model of how the converter and the library follow the pacer,
// against the simulated library itself: the rule for the fastest divisor that
// serves every tick, and the timeline of every paced block, over a grid of
// clocks, conversion times, bus cycles, list lengths and divisors.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/pacer_model.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace {

using velk::engine::BoardTiming;

constexpr uint32_t kRecording = 4096;  // one value per code, -2048..2047

std::string Name(const BoardTiming &t, uint32_t channels, uint32_t divisor) {
  return "clock " + std::to_string(t.clock_hz) + " Hz, conversion " +
         std::to_string(t.conversion_ns) + " ns, bus cycle " + std::to_string(t.bus_cycle_ns) +
         " ns, " + std::to_string(channels) + " channels, divisor " + std::to_string(divisor);
}

// A board whose every channel plays a ramp of all 4096 codes, held ns_per_code
// each (a power of two, so that the board's arithmetic is exact): a sample's
// code tells when its conversion started, modulo 4096 * ns_per_code.
void SetUpBoard(const BoardTiming &t, uint32_t ns_per_code, uint32_t offset_ns) {
  velk_sim_reset();
  velk_sim_trace_enable(0);
  velk_sim_set_clock_hz(t.clock_hz);
  velk_sim_set_conversion_ns(t.conversion_ns);
  InitVelk();
  SetADGainVelk(0);  // +-10 V: code c is c * 10 / 2048 V exactly
  std::vector<double> volts(kRecording);
  for (uint32_t i = 0; i < kRecording; ++i)
    volts[i] = (static_cast<double>(i) - 2048) * 10 / 2048;
  for (uint16_t c = 0; c < VELKIO_CHANNELS; ++c) {
    ASSERT_EQ(velk_sim_set_waveform(c, volts.data(), kRecording, 1e9 / ns_per_code), 0);
    velk_sim_set_playback(c, VELK_SIM_PLAY_HOLD);
  }
  // Moves the library's accesses off the clock's grid by offset_ns.
  velk_sim_set_bus_cycle_ns(1);
  for (uint32_t i = 0; i < offset_ns; ++i)
    (void)DigInVelk();
  velk_sim_set_bus_cycle_ns(t.bus_cycle_ns);
}

struct SimBlock {
  bool timed_out;
  std::vector<int16_t> samples;  // those stored
  uint64_t start_ns, end_ns;
};

SimBlock RunSim(uint32_t channels, uint32_t divisor, uint32_t scans) {
  std::vector<uint16_t> list(channels);
  for (uint32_t i = 0; i < channels; ++i)
    list[i] = static_cast<uint16_t>(i % VELKIO_CHANNELS);
  std::vector<int16_t> buffer(size_t{scans} * channels, VELKIO_TIMEOUT_STATUS);
  SimBlock block{};
  block.start_ns = velk_sim_time_ns();
  const auto loaded = static_cast<uint16_t>(divisor);
  const uint16_t status = channels == 1 ? ADChanMultiVelk(buffer.data(), scans, 0, loaded)
                                        : ADChansMultiVelk(buffer.data(), scans, list.data(),
                                                           static_cast<uint16_t>(channels), loaded);
  block.end_ns = velk_sim_time_ns();
  block.timed_out = status != 0;
  for (int16_t sample : buffer) {
    if (sample == VELKIO_TIMEOUT_STATUS) break;
    block.samples.push_back(sample);
  }
  return block;
}

// The grid. The first timings give every divisor a whole number of
// nanoseconds per tick; the others round their clock edges.
const BoardTiming kWholeTicks[] = {
    {10'000'000, 4000, 1000},  // the simulated board's defaults
    {10'000'000, 4001, 1000}, {8'000'000, 2500, 500},  {4'000'000, 3000, 250},
    {1'000'000, 1500, 1000},  {2'500'000, 9000, 2000}, {20'000'000, 10000, 100},
    {10'000'000, 300, 1000},
};
const BoardTiming kRoundedTicks[] = {{3'000'000, 5000, 700}, {7'372'800, 4000, 1000}};
const uint32_t kChannelCounts[] = {1, 2, 3, 4, 8, 16};

// Every entry of every block, forced or not, starts its conversion when the
// model says, the block times out where the model's does, and the library
// returns at the model's time.
TEST(PacerModelTest, GivesTheSimulatedBoardsTimelineOfEveryBlock) {
  std::vector<BoardTiming> timings(std::begin(kWholeTicks), std::end(kWholeTicks));
  timings.insert(timings.end(), std::begin(kRoundedTicks), std::end(kRoundedTicks));
  size_t compared = 0;
  for (const BoardTiming &t : timings) {
    for (uint32_t channels : kChannelCounts) {
      const uint32_t fastest = velk::engine::FastestDivisor(t, channels).value_or(65536);
      std::vector<uint32_t> divisors = {1, 2, 3, 5, fastest / 2 + 1, fastest, 65536};
      for (uint32_t d = fastest > 3 ? fastest - 3 : 1; d <= fastest + 2; ++d)
        divisors.push_back(d);
      for (uint32_t divisor : divisors) {
        if (divisor > 65536) continue;
        SCOPED_TRACE(Name(t, channels, divisor));
        const uint32_t scans = divisor == 65536 ? 3 : 40;
        SetUpBoard(t, 1, 0);
        const SimBlock sim = RunSim(channels, divisor, scans);
        const velk::engine::ModelBlock model =
            velk::engine::RunModelBlock(t, divisor, channels, scans, sim.start_ns);
        EXPECT_EQ(sim.timed_out, model.timed_out);
        ASSERT_EQ(sim.samples.size(), model.entry_ns.size());
        compared += sim.samples.size();
        for (size_t i = 0; i < sim.samples.size(); ++i)
          ASSERT_EQ(sim.samples[i] + 2048, static_cast<int>(model.entry_ns[i] % kRecording))
              << "entry " << i;
        EXPECT_EQ(sim.end_ns, model.end_ns);
      }
    }
  }
  EXPECT_GT(compared, 50000u);
}

// Ticks between consecutive samples (one channel: each is a tick's own
// conversion) or scans (the first entry comes a fixed run of accesses after
// the tick's result, give or take a bus cycle), measured from the samples.
std::vector<long> TicksBetween(const SimBlock &block, uint32_t channels, uint64_t tick_ns,
                               uint64_t ns_per_code) {
  std::vector<long> ticks;
  const uint64_t wrap = kRecording * ns_per_code;
  for (size_t i = channels; i < block.samples.size(); i += channels) {
    const uint64_t before = static_cast<uint64_t>(block.samples[i - channels] + 2048) * ns_per_code;
    const uint64_t after = static_cast<uint64_t>(block.samples[i] + 2048) * ns_per_code;
    const uint64_t gap = (after + wrap - before) % wrap;
    ticks.push_back(static_cast<long>((gap + tick_ns / 2) / tick_ns));
  }
  return ticks;
}

bool EveryTickServed(const BoardTiming &t, uint32_t channels, uint32_t divisor,
                     uint32_t offset_ns) {
  const uint64_t tick_ns = 4ull * divisor * 1'000'000'000 / t.clock_hz;
  uint32_t ns_per_code = 1;
  while (uint64_t{kRecording} * ns_per_code <= 4 * tick_ns)
    ns_per_code *= 2;
  SetUpBoard(t, ns_per_code, offset_ns);
  const uint32_t scans = 60;
  const SimBlock sim = RunSim(channels, divisor, scans);
  if (sim.timed_out) return false;
  for (long ticks : TicksBetween(sim, channels, tick_ns, ns_per_code))
    if (ticks != 1) return false;
  return true;
}

// The fastest divisor serves every tick at every alignment of the library's
// bus cycles to the clock; the divisor below it misses a tick at some.
TEST(PacerModelTest, FastestDivisorIsTheFirstThatServesEveryTick) {
  for (const BoardTiming &t : kWholeTicks) {
    for (uint32_t channels : kChannelCounts) {
      const std::optional<uint32_t> fastest = velk::engine::FastestDivisor(t, channels);
      if (!fastest) {
        // No run of status reads (50 at most) outlasts the conversion: no
        // divisor serves a scan.
        EXPECT_GT(t.conversion_ns, 52 * t.bus_cycle_ns) << channels << " channels";
        for (uint32_t divisor : {1u, 1000u, 65535u})
          EXPECT_FALSE(EveryTickServed(t, channels, divisor, 0));
        continue;
      }
      SCOPED_TRACE(Name(t, channels, *fastest));
      std::vector<uint32_t> offsets;
      for (uint32_t k = 0; k < 20; ++k)
        offsets.push_back(t.bus_cycle_ns * k / 20);
      offsets.push_back(t.bus_cycle_ns - 1);
      for (uint32_t divisor : {*fastest, *fastest + 1})
        for (uint32_t offset : offsets)
          EXPECT_TRUE(EveryTickServed(t, channels, divisor, offset))
              << "divisor " << divisor << ", offset " << offset << " ns";
      if (*fastest == 1) continue;
      bool missed = false;
      for (uint32_t offset : offsets)
        missed = missed || !EveryTickServed(t, channels, *fastest - 1, offset);
      EXPECT_TRUE(missed) << "divisor " << *fastest - 1 << " served every tick";
    }
  }
}

// A pacer too fast for the converter: the samples or scans come at the period
// the model gives, a whole number of ticks where the converter is the limit.
TEST(PacerModelTest, DeliveredPeriodIsTheBoardsOwn) {
  const BoardTiming defaults;
  struct Case {
    uint32_t channels, divisor;
    double period_ns;
  };
  // At the default timing: one channel converts at every second tick below
  // divisor 10 (4 us a conversion); four channels at divisor 10 scan at
  // every sixth tick.
  for (const Case &c : {Case{1, 5, 4000}, Case{1, 9, 7200}, Case{1, 1, 4000}, Case{4, 10, 24000},
                        Case{2, 5, 12000}, Case{2, 32, 25600}}) {
    SCOPED_TRACE(Name(defaults, c.channels, c.divisor));
    EXPECT_FALSE(velk::engine::ServesEveryTick(defaults, c.divisor, c.channels));
    const std::optional<double> period =
        velk::engine::DeliveredPeriodNs(defaults, c.divisor, c.channels);
    ASSERT_TRUE(period.has_value());
    EXPECT_DOUBLE_EQ(*period, c.period_ns);
  }
  // Over the grid, where a tick is longer than two bus cycles (so that a scan's
  // first entry tells its tick): the ticks the board took between the first
  // and the last of a long block are the model's.
  for (const BoardTiming &t : kWholeTicks) {
    for (uint32_t channels : kChannelCounts) {
      const uint32_t fastest = velk::engine::FastestDivisor(t, channels).value_or(2);
      for (uint32_t divisor : {fastest - 1, fastest / 2 + 1, 2u}) {
        const uint64_t tick_ns = 4ull * divisor * 1'000'000'000 / t.clock_hz;
        if (divisor == 0 || tick_ns <= 2 * t.bus_cycle_ns) continue;
        SCOPED_TRACE(Name(t, channels, divisor));
        const std::optional<double> period = velk::engine::DeliveredPeriodNs(t, divisor, channels);
        uint32_t ns_per_code = 1;
        while (uint64_t{kRecording} * ns_per_code <= 64 * tick_ns)
          ns_per_code *= 2;
        SetUpBoard(t, ns_per_code, 0);
        const SimBlock sim = RunSim(channels, divisor, 1024);
        ASSERT_EQ(sim.timed_out, !period.has_value());
        if (!period) continue;
        long ticks = 0;
        for (long between : TicksBetween(sim, channels, tick_ns, ns_per_code))
          ticks += between;
        EXPECT_DOUBLE_EQ(static_cast<double>(ticks) * static_cast<double>(tick_ns) / 1023, *period);
      }
    }
  }
}

// A bus cycle that spans very many ticks: those a busy converter ignores are
// passed at once, and a conversion shorter than a tick, which would have each
// of them taken one by one, makes the model give up rather than run on.
TEST(PacerModelTest, BusCyclesSpanningMillionsOfTicksEndPromptly) {
  const velk::engine::BoardTiming busy{1'000'000'000, 4000, 10'000'000};
  const std::optional<double> period = velk::engine::DeliveredPeriodNs(busy, 1, 1);
  ASSERT_TRUE(period.has_value());
  // A status read that finds the result, and the data read: two bus cycles a sample.
  EXPECT_NEAR(*period, 2 * 10'000'000.0, 4.0);

  const velk::engine::BoardTiming instant{1'000'000'000, 0, 10'000'000};
  const velk::engine::ModelBlock block = velk::engine::RunModelBlock(instant, 1, 1, 16);
  EXPECT_TRUE(block.gave_up);
  EXPECT_TRUE(block.timed_out);
  EXPECT_FALSE(velk::engine::DeliveredPeriodNs(instant, 1, 1).has_value());
}

// The cursor the streaming engine walks the simulated board's ticks with: the
// same times as the grid's own arithmetic, tick after tick, on clocks whose
// edges fall on whole nanoseconds and on clocks whose edges do not, from the
// start and from far on; and the window from a tick's time up to the next
// one's is exactly where the grid places a time at that tick.
TEST(PacerModelTest, ATickCursorWalksTheGridExactly) {
  struct Case {
    uint32_t clock_hz;
    uint32_t divisor;
    uint64_t loading_ns;
    uint64_t from_tick;
  };
  const std::vector<Case> cases = {
      {10'000'000, 10, 3000, 0},  // the default clock: edges every 100 ns
      {10'000'000, 65536, 0, 0},
      {3'000'000, 7, 1234, 0},   // edges at thirds of a microsecond, rounded up
      {7'372'800, 233, 999, 0},  // edges on no grid of nanoseconds
      {4'294'967'295, 1, 5, 0},  // the fastest clock, the shortest step
      {7'372'800, 500, 0, 1'000'000'000'000},
      {4'294'967'295, 65536, 77, 50'000'000'000},
  };
  constexpr uint64_t kWalk = 20000;
  for (const Case &c : cases) {
    SCOPED_TRACE("clock " + std::to_string(c.clock_hz) + " Hz, divisor " +
                 std::to_string(c.divisor) + ", from tick " + std::to_string(c.from_tick));
    BoardTiming timing;
    timing.clock_hz = c.clock_hz;
    const velk::engine::PacerGrid grid = velk::engine::LoadedPacer(timing, c.divisor, c.loading_ns);
    velk::engine::TickCursor cursor(grid, c.from_tick);
    for (uint64_t k = 0; k < kWalk; ++k) {
      const uint64_t tick = c.from_tick + k;
      ASSERT_EQ(cursor.tick(), tick);
      ASSERT_EQ(cursor.ns(), grid.TickNs(tick)) << "tick " << tick;
      ASSERT_EQ(cursor.next_ns(), grid.TickNs(tick + 1)) << "tick " << tick;
      // Two ticks within one nanosecond leave the first an empty window.
      const auto at = static_cast<int64_t>(tick);
      if (cursor.ns() < cursor.next_ns()) {
        ASSERT_EQ(grid.LastTickBy(cursor.ns()), at);
        ASSERT_EQ(grid.LastTickBy(cursor.next_ns() - 1), at);
      }
      if (cursor.ns() > 0) {
        ASSERT_LT(grid.LastTickBy(cursor.ns() - 1), at);
      }
      ASSERT_GT(grid.LastTickBy(cursor.next_ns()), at);
      cursor.Advance();
    }
  }
}

}  // namespace
