// The simulated board itself, seen through the library's own operations: no
// script stands between them, so every answer is the board's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "sim_fixture.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace velk_test {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kPacedPollBudget = 128000;

class BoardTest : public testing::Test {
 protected:
  void SetUp() override {
    velk_sim_reset();
    velk_sim_trace_enable(0);  // long blocks; the counts are enough
  }
};

velk_sim_signal Dc(double volts) {
  return {VELK_SIM_DC, 0.0, 0.0, volts, 0.0, 0.0};
}
velk_sim_signal Wave(velk_sim_wave wave, double amplitude, double hz, double noise = 0.0) {
  return {wave, amplitude, hz, 0.0, 0.0, noise};
}
void Feed(uint16_t channel, const velk_sim_signal &signal) {
  ASSERT_EQ(velk_sim_set_signal(channel, &signal), 0);
}

// Volts as codes in the range of a gain code: +-10 V / 2^gain over 2048 codes.
double Codes(double volts, unsigned gain) {
  return volts / (10.0 / (1u << gain)) * 2048.0;
}
int16_t Code(double volts, unsigned gain) {
  return static_cast<int16_t>(std::clamp(std::floor(Codes(volts, gain) + 0.5), -2048.0, 2047.0));
}

// A sine found in a block of samples.
struct SineFit {
  double cycles_per_sample;
  double amplitude;  // codes
  double residual_rms;
};

// The frequency from the first and last rising crossings of the mean (armed
// only after the signal fell below mean - hysteresis, so that noise near the
// mean counts once), then a least-squares fit of sine, cosine and offset.
SineFit FitSine(const std::vector<int16_t> &x, double hysteresis) {
  const double n = static_cast<double>(x.size());
  const double mean = std::accumulate(x.begin(), x.end(), 0.0) / n;
  double first = -1, last = -1;
  int crossings = 0;
  bool armed = false;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < mean - hysteresis) armed = true;
    if (armed && x[i - 1] < mean && x[i] >= mean) {
      const double at = static_cast<double>(i - 1) + (mean - x[i - 1]) / (x[i] - x[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
      armed = false;
    }
  }
  SineFit fit{0, 0, 0};
  if (crossings < 2) return fit;
  fit.cycles_per_sample = (crossings - 1) / (last - first);

  // Normal equations of x ~ a sin + b cos + c.
  const double w = 2 * kPi * fit.cycles_per_sample;
  double m[3][4] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    const double basis[3] = {std::sin(w * i), std::cos(w * i), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c)
        m[r][c] += basis[r] * basis[c];
      m[r][3] += basis[r] * x[i];
    }
  }
  for (int p = 0; p < 3; ++p)
    for (int r = p + 1; r < 3; ++r) {
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 4; ++c)
        m[r][c] -= f * m[p][c];
    }
  double coef[3];
  for (int r = 2; r >= 0; --r) {
    double s = m[r][3];
    for (int c = r + 1; c < 3; ++c)
      s -= m[r][c] * coef[c];
    coef[r] = s / m[r][r];
  }
  fit.amplitude = std::hypot(coef[0], coef[1]);
  double squares = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double e = x[i] - (coef[0] * std::sin(w * i) + coef[1] * std::cos(w * i) + coef[2]);
    squares += e * e;
  }
  fit.residual_rms = std::sqrt(squares / n);
  return fit;
}

// ---------------------------------------------------------------------------
// Paced acquisition

// The pacer starts a conversion every 4 x divisor input clocks, so a paced
// block of a sine shows the sine's frequency at that rate and its amplitude
// in the range the gain selects.
TEST_F(BoardTest, PacedSineComesBackWithItsFrequencyAndAmplitude) {
  struct Case {
    uint32_t clock_hz;
    uint16_t divisor;
    uint16_t gain;
    double hz;
    double amplitude;
    double noise;
  };
  const Case cases[] = {
      {10000000, 500, 1, 50.0, 4.0, 0.0},  {10000000, 1000, 0, 123.0, 7.0, 0.0},
      {4000000, 100, 2, 1000.0, 2.0, 0.0}, {10000000, 500, 1, 50.0, 4.0, 0.05},
      {1000000, 50, 3, 50.0, 1.0, 0.01},   {10000000, 0, 1, 1.0, 4.5, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz, clock " << c.clock_hz << ", divisor "
                                    << c.divisor << ", noise " << c.noise);
    velk_sim_reset();
    velk_sim_trace_enable(0);
    ASSERT_EQ(velk_sim_set_clock_hz(c.clock_hz), 0);
    Feed(6, Wave(VELK_SIM_SINE, c.amplitude, c.hz, c.noise));
    SetADGainVelk(c.gain);

    std::vector<int16_t> block(1200);
    ASSERT_EQ(ADChanMultiVelk(block.data(), static_cast<uint32_t>(block.size()), 6, c.divisor), 0);

    const double pacer_hz = c.clock_hz / (4.0 * (c.divisor == 0 ? 65536 : c.divisor));
    const double amplitude = Codes(c.amplitude, c.gain);
    const double noise = Codes(c.noise, c.gain);
    const SineFit fit = FitSine(block, amplitude / 2);
    EXPECT_NEAR(fit.cycles_per_sample * pacer_hz, c.hz, c.hz * 0.01);
    EXPECT_NEAR(fit.amplitude, amplitude, c.noise > 0 ? noise : 1.0);
    if (c.noise > 0)
      EXPECT_NEAR(fit.residual_rms, noise, noise * 0.2) << "the noise has the deviation set";
    else
      EXPECT_LT(fit.residual_rms, 1.0) << "only the rounding to codes";
  }
}

TEST_F(BoardTest, NoiseRepeatsForASeedAndDiffersForAnother) {
  Feed(7, Wave(VELK_SIM_DC, 0.0, 0.0, 0.5));
  auto block = [](uint64_t seed) {
    velk_sim_set_seed(seed);
    std::vector<int16_t> samples(64);
    EXPECT_EQ(ADChanMultiVelk(samples.data(), 64, 7, 500), 0);
    return samples;
  };
  const std::vector<int16_t> first = block(42);
  EXPECT_EQ(block(42), first);
  EXPECT_NE(block(43), first);
  EXPECT_GT(
      *std::max_element(first.begin(), first.end()) - *std::min_element(first.begin(), first.end()),
      100);
}

// Each entry of a scan holds its own channel's signal.
TEST_F(BoardTest, ScansInterleaveChannelsWithTheirSignals) {
  Feed(3, Dc(1.0));
  Feed(7, Dc(-2.0));
  Feed(9, Dc(4.9));
  Feed(12, Wave(VELK_SIM_SINE, 3.0, 50.0));
  const std::vector<uint16_t> channels = {3, 12, 7, 9};
  const uint32_t scans = 400;
  std::vector<int16_t> buffer(scans * channels.size());

  ASSERT_EQ(ADChansMultiVelk(buffer.data(), scans, channels.data(), 4, 500), 0);
  std::vector<int16_t> sine;
  for (uint32_t s = 0; s < scans; ++s) {
    const int16_t *scan = &buffer[s * 4];
    ASSERT_EQ(scan[0], Code(1.0, 1)) << "scan " << s;
    ASSERT_EQ(scan[2], Code(-2.0, 1)) << "scan " << s;
    ASSERT_EQ(scan[3], Code(4.9, 1)) << "scan " << s;
    sine.push_back(scan[1]);
  }
  // One scan per pacer period: 5 kHz at divisor 500.
  const SineFit fit = FitSine(sine, Codes(3.0, 1) / 2);
  EXPECT_NEAR(fit.cycles_per_sample * 5000, 50.0, 0.5);
  EXPECT_NEAR(fit.amplitude, Codes(3.0, 1), 1.0);

  // The unpaced list gives the same levels.
  std::vector<int16_t> once(4);
  ASSERT_EQ(ADChansVelk(once.data(), channels.data(), 4), 0);
  EXPECT_EQ(once[0], Code(1.0, 1));
  EXPECT_EQ(once[2], Code(-2.0, 1));
  EXPECT_EQ(once[3], Code(4.9, 1));
}

// The gain code selects +-10 V / 2^gain; codes round to the nearest step and
// clip at the range ends.
TEST_F(BoardTest, GainSelectsTheRangeAndCodesClipAtItsEnds) {
  struct Case {
    double volts;
    uint16_t gain;
    int16_t sample;
  };
  const Case cases[] = {
      {3.0, 0, 614},
      {3.0, 1, 1229},
      {3.0, 2, 2047},
      {3.0, 3, 2047},
      {-3.0, 3, -2048},
      {-10.0, 0, -2048},
      {-12.0, 0, -2048},
      {9.999, 0, 2047},
      {0.0, 2, 0},
      {0.0012, 2, 1},
      {-0.0012, 2, -1},
      {1.25 * 2047 / 2048, 3, 2047},
      {-0.6103515625, 3, -1000},
  };
  for (const Case &c : cases) {
    Feed(11, Dc(c.volts));
    SetADGainVelk(c.gain);
    EXPECT_EQ(ADChanVelk(11), c.sample) << c.volts << " V at gain " << c.gain;
  }
}

// Signals the converter cannot follow still give a code inside the range.
TEST_F(BoardTest, ExtremeSignalsGiveCodesInsideTheRange) {
  struct Case {
    velk_sim_signal signal;
    int16_t sample;
  };
  const Case cases[] = {
      {{VELK_SIM_SQUARE, 1e308, 1.0, 1e308, 0.0, 0.0}, 2047},  // overflows to infinity
      {{VELK_SIM_SQUARE, 1e308, 1.0, -1e308, 0.0, 1e300}, 0},  // 0 V plus noise
      {{VELK_SIM_SINE, 1.0, 1e9, 0.0, 0.0, 0.0}, 0},           // a whole period every ns
  };
  for (const Case &c : cases) {
    Feed(10, c.signal);
    const int16_t sample = ADChanVelk(10);
    if (c.signal.noise_v > 0)
      EXPECT_TRUE(sample == 2047 || sample == -2048) << "noise of 1e300 V clips";
    else
      EXPECT_EQ(sample, c.sample) << "amplitude " << c.signal.amplitude_v;
  }
}

// A conversion samples the channel in the control register when it starts;
// selecting the next channel while it runs does not change its result.
TEST_F(BoardTest, ConversionKeepsTheChannelItStartedOn) {
  Feed(1, Dc(1.0));
  Feed(2, Dc(-1.0));
  SetADChanVelk(1);
  velk_sim_set_conversion_ns(20000);
  ADVelk();          // starts on channel 1, times out after 10 reads
  SetADChanVelk(2);  // discards the data word of no conversion yet
  EXPECT_EQ(ADWaitReadVelk(100), Code(1.0, 1));
  EXPECT_EQ(ADVelk(), kTimeout) << "20 us do not fit in 10 status reads";
  EXPECT_EQ(ADWaitReadVelk(100), Code(-1.0, 1));
}

// ---------------------------------------------------------------------------
// Level-triggered acquisition

TEST_F(BoardTest, TriggeredBlockStartsAtTheCrossing) {
  const double amplitude = Codes(4.0, 1);
  // A 50 Hz sine at 5 kHz moves at most this many codes from one sample to the next.
  const double step = amplitude * 2 * kPi * 50 / 5000;
  Feed(2, Wave(VELK_SIM_SINE, 4.0, 50.0));
  struct Case {
    uint16_t rising;
    int16_t level;
  };
  for (const Case c :
       {Case{1, 0}, Case{1, 1000}, Case{1, -1200}, Case{0, 0}, Case{0, -800}, Case{0, 1300}}) {
    SCOPED_TRACE(testing::Message() << (c.rising ? "rising" : "falling") << " through " << c.level);
    std::vector<int16_t> block(50);
    ASSERT_EQ(ADChanMultiSyncVelk(block.data(), 50, 2, 500, c.rising, c.level), 0);
    const double beyond = c.rising ? block[0] - c.level : c.level - block[0];
    EXPECT_GT(beyond, 0);
    EXPECT_LE(beyond, step + 1) << "the first sample past the level";
    for (int k = 1; k < 5; ++k)
      EXPECT_EQ(block[k] > block[k - 1], c.rising != 0) << "the block goes on the same way";
  }
}

// ---------------------------------------------------------------------------
// Timing and its limits

// Each bus operation, of every kind, moves simulated time by one bus cycle.
TEST_F(BoardTest, EveryAccessLastsOneBusCycle) {
  struct Case {
    const char *name;
    std::function<void()> call;
    uint64_t accesses;
  };
  const int16_t values[5] = {};
  const Case cases[] = {
      {"ADWaitReadVelk(100) on an idle converter", [] { ADWaitReadVelk(100); }, 100},
      {"DAMultiVelk of 5 values", [&values] { DAMultiVelk(values, 5); }, 20},
      {"SetTimerVelk", [] { SetTimerVelk(2, 3, 100); }, 4},
      {"DigInVelk", [] { DigInVelk(); }, 1},
      {"ADChanVelk, ready at the 4th read", [] { ADChanVelk(8); }, 12},
  };
  for (uint32_t cycle : {1000u, 250u, 3u}) {
    ASSERT_EQ(velk_sim_set_bus_cycle_ns(cycle), 0);
    velk_sim_set_conversion_ns(4 * cycle);
    for (const Case &c : cases) {
      const uint64_t before = velk_sim_time_ns();
      c.call();
      EXPECT_EQ(velk_sim_time_ns() - before, c.accesses * cycle)
          << c.name << ", " << cycle << " ns";
    }
  }
  // A scripted read still takes its cycle.
  velk_sim_script_default(kStatus, 0x80);
  const uint64_t before = velk_sim_time_ns();
  ADWaitReadVelk(1);
  EXPECT_EQ(velk_sim_time_ns() - before, 2u * 3);
}

// A pacer period shorter than the conversion time: the converter ignores the
// ticks that come while it converts, so a block gets every second tick (or
// fewer); a board set to abandon the running conversion never finishes one,
// and the paced operations time out. The single status check of ADChansVelk
// comes 7 bus cycles after its trigger.
TEST_F(BoardTest, PacerFasterThanTheConverterDeliversEverySecondTick) {
  struct Case {
    uint32_t conversion_ns;
    uint16_t divisor;
    unsigned ticks_per_sample;  // 0: the block times out (abandon mode)
    bool abandon;
    bool list_ok;
  };
  const Case cases[] = {
      {4000, 10, 1, false, true},  {4001, 10, 2, false, true},  {4000, 9, 2, false, true},
      {8001, 10, 3, false, false}, {2000, 5, 1, false, true},   {2000, 4, 2, false, true},
      {4000, 10, 1, true, true},   {4001, 10, 0, true, true},   {2000, 4, 0, true, true},
      {7000, 18, 1, false, true},  {7001, 18, 1, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "conversion " << c.conversion_ns << " ns, divisor "
                                    << c.divisor << (c.abandon ? ", abandoning" : ""));
    velk_sim_reset();
    velk_sim_trace_enable(0);
    velk_sim_abandon_on_start(c.abandon ? 1 : 0);
    velk_sim_set_conversion_ns(c.conversion_ns);
    std::vector<int16_t> block(1000, 0x1234);
    const uint64_t start = velk_sim_time_ns();
    const uint16_t result = ADChanMultiVelk(block.data(), 1000, 8, c.divisor);
    const uint64_t elapsed = velk_sim_time_ns() - start;
    if (c.ticks_per_sample > 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(block[999], Code(-3.5, 1));
      // 1000 samples, each ticks_per_sample pacer periods of 400 ns x divisor.
      const double period_ns = 400.0 * c.divisor * c.ticks_per_sample;
      EXPECT_NEAR(static_cast<double>(elapsed), 1000 * period_ns, 2 * period_ns + 20000)
          << "the block's own setup takes under 20 us";
      EXPECT_EQ(velk_sim_overruns(), 0u) << "the block reads every result";
    } else {
      EXPECT_EQ(result, kTimeout);
      EXPECT_EQ(Count(VELK_SIM_READ16, kStatus), kPacedPollBudget);
      EXPECT_EQ(block[0], 0x1234);
      EXPECT_EQ(velk_sim_conversions(), 0u);
    }
    std::vector<int16_t> list(2);
    const uint16_t channels[2] = {8, 15};
    EXPECT_EQ(ADChansVelk(list.data(), channels, 2), c.list_ok ? 0 : kTimeout);
  }
}

// A software trigger during a conversion is ignored too: the running
// conversion delivers the channel it started on.
TEST_F(BoardTest, SoftwareTriggerDuringAConversionIsIgnoredUnlessAbandoning) {
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoning" : "ignoring");
    velk_sim_reset();
    velk_sim_abandon_on_start(abandon ? 1 : 0);
    velk_sim_set_conversion_ns(30000);  // longer than ADVelk waits
    SetADChanVelk(8);
    EXPECT_EQ(ADVelk(), kTimeout);  // its trigger starts a conversion of channel 8
    SetADChanVelk(15);
    EXPECT_EQ(ADVelk(), kTimeout);  // its trigger is ignored, or abandons channel 8's
    const int16_t sample = ADWaitReadVelk(1000);
    EXPECT_EQ(sample, Code(abandon ? 3.5 : -3.5, 1));
    EXPECT_EQ(velk_sim_conversions(), 1u);
  }
}

// Each run of status reads of ADChansMultiVelk must outlast the conversion;
// on a board that abandons a conversion for a new start, a scan must also fit
// between two pacer ticks.
TEST_F(BoardTest, ScanLimitsLieWhereDocumented) {
  const uint16_t channels[16] = {8, 15, 9, 14, 10, 13, 11, 12, 8, 15, 9, 14, 10, 13, 11, 12};
  struct Case {
    bool abandon;
    uint16_t count;
    uint16_t fastest_divisor;
  };
  const Case cases[] = {
      {false, 1, 1}, {false, 2, 32}, {false, 4, 64}, {false, 8, 128}, {false, 16, 256},
      {true, 1, 10}, {true, 2, 40},  {true, 4, 70},  {true, 8, 130},  {true, 16, 256},
  };
  for (const Case &c : cases) {
    for (uint16_t divisor : {static_cast<uint16_t>(c.fastest_divisor - 1), c.fastest_divisor}) {
      if (divisor == 0) continue;  // a count of 0 is 65536
      velk_sim_reset();
      velk_sim_trace_enable(0);
      velk_sim_abandon_on_start(c.abandon ? 1 : 0);
      std::vector<int16_t> buffer(4u * c.count);
      bool right = ADChansMultiVelk(buffer.data(), 4, channels, c.count, divisor) == 0;
      for (size_t i = 0; right && i < buffer.size(); ++i)
        right = buffer[i] == Code(channels[i % c.count] - 11.5, 1);
      EXPECT_EQ(right, divisor == c.fastest_divisor)
          << c.count << " channels, divisor " << divisor << (c.abandon ? ", abandoning" : "");
    }
  }
}

// The library sets the pacer's result of each scan aside and converts the
// list itself: nothing is lost, and no overrun is counted.
TEST_F(BoardTest, ScansWithoutLossCountNoOverrun) {
  const uint16_t channels[16] = {8, 15, 9, 14, 10, 13, 11, 12, 8, 15, 9, 14, 10, 13, 11, 12};
  for (bool abandon : {false, true}) {
    for (uint16_t count : {1, 4, 16}) {
      velk_sim_reset();
      velk_sim_trace_enable(0);
      velk_sim_abandon_on_start(abandon ? 1 : 0);
      std::vector<int16_t> buffer(50u * count);
      ASSERT_EQ(ADChansMultiVelk(buffer.data(), 50, channels, count, 500), 0);
      EXPECT_GE(velk_sim_conversions(), 50u * (count + 1));
      EXPECT_EQ(velk_sim_overruns(), 0u) << count << " channels" << (abandon ? ", abandoning" : "");
    }
  }
  // A block that falls behind the pacer loses results, and counts them.
  velk_sim_reset();
  std::vector<int16_t> block(3);
  velk_sim_set_bus_cycle_ns(50000);
  ASSERT_EQ(ADChanMultiVelk(block.data(), 3, 8, 10), 0);
  EXPECT_GT(velk_sim_overruns(), 0u);
}

// ---------------------------------------------------------------------------
// Counter/timer

TEST_F(BoardTest, CountersShowTheirModeCountAndRun) {
  auto counter = [](uint16_t n) {
    velk_sim_counter state{};
    EXPECT_EQ(velk_sim_get_counter(n, &state), 0);
    return state;
  };
  struct Case {
    const char *name;
    std::function<void()> call;
    uint16_t counter;
    uint16_t mode;
    uint32_t count;
    int32_t running;
    double output_hz;
  };
  const Case cases[] = {
      {"never programmed", [] {}, 2, 0, 0, 0, 0.0},
      {"square wave", [] { SetTimerVelk(2, 3, 500); }, 2, 3, 500, 1, 20000.0},
      {"rate generator, count 0", [] { SetTimerVelk(2, 2, 0); }, 2, 2, 65536, 1, 10e6 / 65536},
      {"mode 6 acts as 2", [] { SetTimerVelk(2, 6, 1000); }, 2, 2, 1000, 1, 10000.0},
      {"mode 7 acts as 3", [] { SetTimerVelk(2, 7, 1000); }, 2, 3, 1000, 1, 10000.0},
      {"stopped by a control word", [] { StopTimerVelk(2); }, 2, 0, 1000, 0, 0.0},
      {"mode 0 before its terminal count", [] { SetTimerVelk(2, 0, 100); }, 2, 0, 100, 1, 0.0},
      {"mode 0 after 101 clocks",
       [] {
         for (int i = 0; i < 11; ++i)
           DigInVelk();  // 11 us
       },
       2, 0, 100, 0, 0.0},
      {"mode 1 waits for a gate", [] { SetTimerVelk(2, 1, 100); }, 2, 1, 100, 0, 0.0},
      {"pacer counter 0 while paced", [] { SetTimerVelk(0, 2, 4); }, 0, 2, 4, 1, 2.5e6},
      {"pacer counter 1 while paced", [] { SetTimerVelk(1, 2, 500); }, 1, 2, 500, 1, 5000.0},
      {"counter 0 after a paced block",
       [] {
         int16_t s[1];
         ADChanMultiVelk(s, 1, 0, 250);
       },
       0, 0, 4, 0, 0.0},
      {"counter 1 after a paced block", [] {}, 1, 2, 250, 1, 0.0},
  };
  for (const Case &c : cases) {
    c.call();
    const velk_sim_counter state = counter(c.counter);
    EXPECT_EQ(state.mode, c.mode) << c.name;
    EXPECT_EQ(state.count, c.count) << c.name;
    EXPECT_EQ(state.running, c.running) << c.name;
    EXPECT_DOUBLE_EQ(state.output_hz, c.output_hz) << c.name;
  }
  velk_sim_counter state;
  EXPECT_EQ(velk_sim_get_counter(3, &state), -1);
  EXPECT_EQ(velk_sim_get_counter(0, nullptr), -1);
}

// Simulated time, in bus cycles of 1 ns from now, until done() holds.
uint64_t TimeWhen(const std::function<bool()> &done) {
  EXPECT_EQ(velk_sim_set_bus_cycle_ns(1), 0);
  for (int cycles = 0; !done() && cycles < 100000; ++cycles)
    DigInVelk();
  return velk_sim_time_ns();
}

// A count takes effect on the first clock edge after the write that completes
// it (an edge at the very nanosecond of the write has passed), and a counter
// pulses count input edges later. Counter 1 counts counter 0's pulses the same
// way. Counter 2 in mode 0 shows its terminal count; the pacer, its first
// conversion (conversion time 0).
TEST_F(BoardTest, CountersTakeANewCountOnTheNextInputEdge) {
  struct Case {
    const char *name;
    uint32_t clock_hz;
    uint32_t bus_ns;  // SetTimerVelk makes 4 accesses: the count is complete at 4 bus cycles
    uint16_t count;
    uint64_t terminal_ns;
  };
  const Case cases[] = {
      {"written on edge 1", 1000000, 250, 3, 5000},
      {"written just before edge 1", 1000000, 249, 3, 4000},
      {"written just after edge 1", 1000000, 251, 3, 5000},
      {"3 MHz, written on edge 3", 3000000, 250, 2, 2000},
      {"3 MHz, between edges", 3000000, 250, 1, 1667},
  };
  for (const Case &c : cases) {
    velk_sim_reset();
    velk_sim_trace_enable(0);
    ASSERT_EQ(velk_sim_set_clock_hz(c.clock_hz), 0);
    ASSERT_EQ(velk_sim_set_bus_cycle_ns(c.bus_ns), 0);
    SetTimerVelk(2, 0, c.count);
    const uint64_t terminal = TimeWhen([] {
      velk_sim_counter state{};
      velk_sim_get_counter(2, &state);
      return state.running == 0;
    });
    EXPECT_EQ(terminal, c.terminal_ns) << c.name;
  }

  // Counter 0 loaded at 1000 ns (on edge 1) pulses at edges 6, 10, 14, ...
  struct PacerCase {
    const char *name;
    unsigned cycles_between;  // bus cycles of 250 ns between the two counters' loads
    uint16_t divisor;
    uint64_t first_conversion_ns;
  };
  const PacerCase pacer_cases[] = {
      {"counter 1 loaded before any pulse", 0, 3, 18000},
      {"loaded after pulse 1", 20, 1, 14000},
      {"loaded on pulse 2", 32, 1, 18000},
  };
  for (const PacerCase &c : pacer_cases) {
    velk_sim_reset();
    velk_sim_trace_enable(0);
    ASSERT_EQ(velk_sim_set_clock_hz(1000000), 0);
    ASSERT_EQ(velk_sim_set_bus_cycle_ns(250), 0);
    velk_sim_set_conversion_ns(0);
    SetTimerVelk(0, 2, 4);
    for (unsigned i = 0; i < c.cycles_between; ++i)
      DigInVelk();
    SetTimerVelk(1, 2, c.divisor);
    EXPECT_EQ(TimeWhen([] { return velk_sim_conversions() > 0; }), c.first_conversion_ns) << c.name;
  }
}

// Counters 0 and 1 programmed by the application pace the converter too;
// results nobody reads are overwritten, the newest winning.
TEST_F(BoardTest, PacerProgrammedByTheApplicationConvertsUntilStopped) {
  // A ramp from 0 to 1 V over 20 ms, one value a microsecond: about 8 codes
  // per 100 us at gain code 3.
  std::vector<double> ramp(20000);
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<double>(i) * 5e-5;
  auto ramp_at = [](uint64_t ns) { return Code(static_cast<double>(ns / 1000) * 5e-5, 3); };
  ASSERT_EQ(velk_sim_set_waveform(4, ramp.data(), ramp.size(), 1e6), 0);
  SetADGainVelk(3);
  SetADChanVelk(4);
  SetTimerVelk(0, 2, 4);
  SetTimerVelk(1, 2, 250);  // 10 MHz / 1000: one conversion every 100 us
  const uint64_t start = velk_sim_time_ns();
  for (int i = 0; i < 10000; ++i)
    DigInVelk();
  const uint64_t elapsed = velk_sim_time_ns() - start;
  EXPECT_NEAR(static_cast<double>(velk_sim_conversions()), elapsed / 100000.0, 1.0);
  EXPECT_EQ(velk_sim_overruns(), velk_sim_conversions() - 1);

  // The newest result: the ramp at a tick within the last 100 us.
  const uint64_t now = velk_sim_time_ns();
  const int16_t sample = ADWaitReadVelk(1);
  EXPECT_GE(sample, ramp_at(now - 100000));
  EXPECT_LE(sample, ramp_at(now));
  EXPECT_GT(sample, 700) << "not the first result, of 100 us in";
  EXPECT_EQ(ADWaitReadVelk(1), kTimeout) << "the result was read";

  StopTimerVelk(0);
  for (int i = 0; i < 10; ++i)
    DigInVelk();  // a conversion under way still ends
  const uint64_t conversions = velk_sim_conversions();
  for (int i = 0; i < 1000; ++i)
    DigInVelk();
  EXPECT_EQ(velk_sim_conversions(), conversions) << "counter 0 stopped, counter 1 gets no pulses";
}

// An unpaced burst takes whatever the data register holds: it follows the
// conversions the pacer starts.
TEST_F(BoardTest, BurstReadsFollowTheDataRegister) {
  std::vector<int16_t> burst(4);
  ADChanMultiFastVelk(burst.data(), 4, 9);
  EXPECT_EQ(burst, std::vector<int16_t>(4, 0)) << "no conversion yet: the register's 0 V";

  Feed(9, Wave(VELK_SIM_SAWTOOTH, 4.0, 1000.0));
  SetTimerVelk(0, 2, 4);
  SetTimerVelk(1, 2, 10);  // a conversion every 4 us; the burst reads every 2 us
  burst.assign(600, 0);
  ADChanMultiFastVelk(burst.data(), 600, 9);  // 1.2 periods of the sawtooth
  size_t changes = 0;
  for (size_t i = 1; i < burst.size(); ++i)
    changes += burst[i] != burst[i - 1];
  EXPECT_GE(changes, 298u);
  EXPECT_LE(changes, 300u);
  EXPECT_GT(*std::max_element(burst.begin(), burst.end()), 1400);
  EXPECT_LT(*std::min_element(burst.begin(), burst.end()), -1400);
}

// ---------------------------------------------------------------------------
// Analog output, digital port, recorded signals

TEST_F(BoardTest, AnalogOutputReadsBackThroughTheLoopback) {
  ASSERT_EQ(velk_sim_loop_analog(13), 0);
  struct Case {
    int16_t value;
    uint16_t gain;
    int16_t sample;
  };
  const Case cases[] = {
      {-2048, 0, -2048}, {-1000, 0, -1000}, {0, 0, 0},        {1, 0, 1},
      {2047, 0, 2047},   {2048, 0, -2048},  {-2049, 0, 2047}, {600, 1, 1200},
      {1500, 1, 2047},   {-300, 3, -2048},  {100, 3, 800},
  };
  for (const Case &c : cases) {
    SetADGainVelk(c.gain);
    DAVelk(c.value);
    EXPECT_EQ(velk_sim_da_word(), static_cast<uint16_t>(c.value + 0x800));
    EXPECT_DOUBLE_EQ(velk_sim_da_volts(), ((c.value + 0x800) & 0xFFF) * 10.0 / 2048 - 10.0);
    EXPECT_EQ(ADChanVelk(13), c.sample) << "value " << c.value << " at gain " << c.gain;
  }
  ASSERT_EQ(velk_sim_loop_analog(-1), 0);
  Feed(13, Dc(-4.0));
  SetADGainVelk(1);
  EXPECT_EQ(ADChanVelk(13), Code(-4.0, 1)) << "the channel's own signal again";
}

TEST_F(BoardTest, DigitalPortHasALatchAnInputPatternAndALoopback) {
  EXPECT_EQ(DigInVelk(), 0xA5) << "the pattern at reset";
  EXPECT_EQ(velk_sim_digital_output(), 0);
  DigOutVelk(0x15A);
  EXPECT_EQ(velk_sim_digital_output(), 0x5A);
  velk_sim_set_digital_input(0x3C);
  EXPECT_EQ(DigInVelk(), 0x3C);
  velk_sim_loop_digital(1);
  EXPECT_EQ(DigInVelk(), 0x5A);
  DigOutVelk(0xFF);
  EXPECT_EQ(DigInVelk(), 0xFF);
  velk_sim_loop_digital(0);
  EXPECT_EQ(DigInVelk(), 0x3C);
}

// A recording plays back at its own rate and loops.
TEST_F(BoardTest, RecordedSignalPlaysBackAtItsRate) {
  std::vector<double> volts(50);
  for (size_t i = 0; i < volts.size(); ++i)
    volts[i] = (static_cast<double>(i) - 25.0) / 8.0;  // distinct codes at gain 1
  struct Case {
    double rate_hz;
    size_t repeats;  // paced samples per recorded value
  };
  ASSERT_EQ(velk_sim_set_playback(5, VELK_SIM_PLAY_HOLD), 0);
  for (const Case c : {Case{5000, 1}, Case{2500, 2}, Case{1000, 5}}) {
    SCOPED_TRACE(testing::Message() << c.rate_hz << " Hz");
    ASSERT_EQ(velk_sim_set_waveform(5, volts.data(), volts.size(), c.rate_hz), 0);
    std::vector<int16_t> block(300);
    ASSERT_EQ(ADChanMultiVelk(block.data(), 300, 5, 500), 0);  // 5 kHz
    // Where the block starts in the recording: the value of its first sample.
    const auto first =
        std::find_if(volts.begin(), volts.end(), [&](double v) { return Code(v, 1) == block[0]; });
    ASSERT_NE(first, volts.end());
    size_t index = static_cast<size_t>(first - volts.begin());
    size_t held = 0;
    while (held < c.repeats && block[held] == block[0])
      ++held;
    for (size_t k = 0; k < block.size(); ++k) {
      const size_t position = k + (c.repeats - held);  // the first value may be part-played
      ASSERT_EQ(block[k], Code(volts[(index + position / c.repeats) % volts.size()], 1))
          << "sample " << k;
    }
  }
  velk_sim_signal signal;
  ASSERT_EQ(velk_sim_get_signal(5, &signal), 0);
  EXPECT_EQ(signal.wave, VELK_SIM_WAVEFORM);
  EXPECT_DOUBLE_EQ(signal.frequency_hz, 1000.0 / 50);
}

// ---------------------------------------------------------------------------
// Faults

// Between recorded values the input moves on a straight line (the last value
// leading back to the first); held, it steps from value to value.
TEST_F(BoardTest, RecordedSignalInterpolatesLinearlyUnlessHeld) {
  const double volts[2] = {-2.0, 2.0};  // a 500 Hz triangle, linear; a square, held
  ASSERT_EQ(velk_sim_set_waveform(5, volts, 2, 1000.0), 0);
  std::vector<int16_t> block(40);
  ASSERT_EQ(ADChanMultiVelk(block.data(), 40, 5, 250), 0);  // 10 kHz: 0.4 V a sample
  std::vector<int16_t> sorted = block;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_GE(std::unique(sorted.begin(), sorted.end()) - sorted.begin(), 10);
  for (size_t k = 1; k < block.size(); ++k)
    EXPECT_LE(std::abs(block[k] - block[k - 1]), 165) << "sample " << k;
  EXPECT_GE(*std::min_element(block.begin(), block.end()), Code(-2.0, 1));
  EXPECT_LE(*std::max_element(block.begin(), block.end()), Code(2.0, 1));

  ASSERT_EQ(velk_sim_set_playback(5, VELK_SIM_PLAY_HOLD), 0);
  ASSERT_EQ(ADChanMultiVelk(block.data(), 40, 5, 250), 0);
  for (int16_t sample : block)
    EXPECT_TRUE(sample == Code(-2.0, 1) || sample == Code(2.0, 1)) << sample;
  EXPECT_EQ(velk_sim_set_playback(16, VELK_SIM_PLAY_HOLD), -1);
  EXPECT_EQ(velk_sim_set_playback(5, 2), -1);
}

TEST_F(BoardTest, FaultsGiveTheResultsTheLibraryPromises) {
  struct Case {
    const char *name;
    unsigned faults;
    std::function<uint16_t()> call;
    uint16_t result;
    uint64_t status_reads;
  };
  std::vector<int16_t> block(8, 0x1234);
  const uint16_t channels[2] = {8, 9};
  const Case cases[] = {
      {"ADVelk, never ready", VELK_SIM_FAULT_NEVER_READY, [] { return uint16_t(ADVelk()); },
       kTimeout, 10},
      {"TestVelk, never ready", VELK_SIM_FAULT_NEVER_READY, [] { return TestVelk(); }, 0, 1},
      {"ADChanMultiVelk, never ready", VELK_SIM_FAULT_NEVER_READY,
       [&] { return ADChanMultiVelk(block.data(), 8, 0, 500); }, kTimeout, kPacedPollBudget},
      {"ADChansVelk, never ready", VELK_SIM_FAULT_NEVER_READY,
       [&] { return ADChansVelk(block.data(), channels, 2); }, kTimeout, 1},
      {"ADVelk, absent", VELK_SIM_FAULT_ABSENT, [] { return uint16_t(ADVelk()); }, 0xFFFF, 1},
      {"TestVelk, absent", VELK_SIM_FAULT_ABSENT, [] { return TestVelk(); }, 1, 1},
      {"DigInVelk, absent", VELK_SIM_FAULT_ABSENT, [] { return DigInVelk(); }, 0xFF, 0},
      {"ADChanMultiVelk, absent", VELK_SIM_FAULT_ABSENT,
       [&] { return ADChanMultiVelk(block.data(), 8, 0, 500); }, 0, 8},
      {"ADChanMultiSyncVelk, absent: never crosses", VELK_SIM_FAULT_ABSENT,
       [&] { return ADChanMultiSyncVelk(block.data(), 8, 0, 500, 1, -100); }, kTimeout, 1000000},
  };
  for (const Case &c : cases) {
    velk_sim_reset();
    velk_sim_trace_enable(0);
    block.assign(8, 0x1234);
    ASSERT_EQ(velk_sim_set_faults(c.faults), 0);
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(Count(VELK_SIM_READ16, kStatus), c.status_reads) << c.name;
  }
  // The floating bus: every block sample is -1; the other entries stay untouched.
  velk_sim_reset();
  ASSERT_EQ(velk_sim_set_faults(VELK_SIM_FAULT_ABSENT), 0);
  block.assign(8, 0x1234);
  ASSERT_EQ(ADChanMultiVelk(block.data(), 6, 0, 500), 0);
  EXPECT_EQ(block, (std::vector<int16_t>{-1, -1, -1, -1, -1, -1, 0x1234, 0x1234}));
  SetADChanVelk(5);
  EXPECT_EQ(velk_sim_control_register(), 0) << "writes to an absent board are lost";

  // The fault gone, the board answers again.
  ASSERT_EQ(velk_sim_set_faults(0), 0);
  SetADChanVelk(8);
  EXPECT_EQ(ADVelk(), Code(-3.5, 1));
  EXPECT_EQ(velk_sim_set_faults(4), -1);
}

// ---------------------------------------------------------------------------
// Defaults, reset and the bench

// Out of the box, every operation does what its description promises.
TEST_F(BoardTest, DefaultBoardServesEveryOperation) {
  EXPECT_EQ(InitVelk(), 0);
  EXPECT_EQ(velk_sim_control_register(), 0x90);
  EXPECT_EQ(TestVelk(), 0) << "nothing converted yet";

  // Each channel carries its documented signal; gain code 1 is +-5 V.
  std::vector<int16_t> single(16);
  for (uint16_t ch = 0; ch < 16; ++ch)
    single[ch] = ADChanVelk(ch);
  for (uint16_t ch = 8; ch < 16; ++ch)
    EXPECT_EQ(single[ch], Code(ch - 11.5, 1)) << "channel " << ch;
  for (uint16_t ch = 0; ch < 8; ++ch)
    EXPECT_NE(single[ch], kTimeout) << "channel " << ch;
  EXPECT_EQ(single[2], Code(3.0, 1)) << "square wave, first half period";

  EXPECT_NE(ADVelk(), kTimeout);
  SetADChanVelk(15);
  EXPECT_EQ(ADVelk(), Code(3.5, 1));
  SetADGainVelk(0);
  EXPECT_EQ(ADVelk(), Code(3.5, 0));
  SetADGainVelk(1);
  ADVelk();
  for (int i = 0; i < 10; ++i)
    DigInVelk();  // the result waits
  EXPECT_EQ(TestVelk(), 0) << "TestVelk reads the data word first";

  const uint16_t list[4] = {0, 8, 12, 15};
  std::vector<int16_t> buffer(400);
  EXPECT_EQ(ADChansVelk(buffer.data(), list, 4), 0);
  EXPECT_EQ(buffer[1], Code(-3.5, 1));
  EXPECT_EQ(ADChanMultiVelk(buffer.data(), 400, 0, 500), 0);
  EXPECT_EQ(ADChansMultiVelk(buffer.data(), 100, list, 4, 500), 0);
  EXPECT_EQ(buffer[399], Code(3.5, 1));
  EXPECT_EQ(ADChanMultiSyncVelk(buffer.data(), 100, 0, 500, 1, 0), 0);
  EXPECT_GT(buffer[0], 0);
  ADChanMultiFastVelk(buffer.data(), 10, 12);
  EXPECT_EQ(buffer[9], buffer[0]) << "no conversion runs: the register holds still";

  DAVelk(-1000);
  EXPECT_EQ(velk_sim_da_word(), 0x0800 - 1000);
  const int16_t ramp[3] = {1, 2, 3};
  DAMultiVelk(ramp, 3);
  EXPECT_EQ(velk_sim_da_word(), 0x0803);
  EXPECT_EQ(DigOutVelk(0x42), 0);
  EXPECT_EQ(velk_sim_digital_output(), 0x42);
  EXPECT_EQ(DigInVelk(), 0xA5);

  SetTimerVelk(2, 3, 1000);
  velk_sim_counter counter;
  ASSERT_EQ(velk_sim_get_counter(2, &counter), 0);
  EXPECT_DOUBLE_EQ(counter.output_hz, 10000.0);
  StopTimerVelk(2);
  ASSERT_EQ(velk_sim_get_counter(2, &counter), 0);
  EXPECT_EQ(counter.running, 0);

  // The board answers wherever the library puts it.
  SetBaseAddressVelk(0x280);
  EXPECT_EQ(ADChanVelk(9), Code(-2.5, 1));
  EXPECT_EQ(velk_sim_count(VELK_SIM_WRITE16, 0x280), 1u);
}

// After a reset the board behaves exactly as at load, whatever was changed.
TEST_F(BoardTest, ResetBringsEverySettingBack) {
  auto session = [] {
    std::vector<int64_t> seen;
    int16_t block[64];
    seen.push_back(ADChanMultiVelk(block, 64, 5, 500));  // the noisy channel: the seed
    seen.insert(seen.end(), block, block + 64);
    seen.push_back(ADChanVelk(13));
    const uint16_t list[2] = {7, 0};
    seen.push_back(ADChansVelk(block, list, 2));
    seen.insert(seen.end(), block, block + 2);
    seen.push_back(DigInVelk());
    seen.push_back(TestVelk());
    seen.push_back(static_cast<int64_t>(velk_sim_time_ns()));
    seen.push_back(static_cast<int64_t>(velk_sim_conversions()));
    seen.push_back(velk_sim_control_register());
    seen.push_back(velk_sim_da_word());
    return seen;
  };
  const std::vector<int64_t> fresh = session();

  velk_sim_reset();
  Feed(5, Wave(VELK_SIM_SQUARE, 1.0, 3.0, 0.2));
  const double volts[2] = {1.0, 2.0};
  ASSERT_EQ(velk_sim_set_waveform(13, volts, 2, 10.0), 0);
  velk_sim_set_seed(99);
  ASSERT_EQ(velk_sim_set_bus_cycle_ns(700), 0);
  velk_sim_set_conversion_ns(100000);
  ASSERT_EQ(velk_sim_set_clock_hz(3000000), 0);
  ASSERT_EQ(velk_sim_loop_analog(7), 0);
  velk_sim_loop_digital(1);
  velk_sim_set_digital_input(0x11);
  ASSERT_EQ(velk_sim_set_faults(VELK_SIM_FAULT_NEVER_READY), 0);
  DAVelk(100);
  SetTimerVelk(0, 2, 4);
  SetTimerVelk(1, 2, 10);

  velk_sim_reset();
  velk_sim_trace_enable(0);
  EXPECT_EQ(session(), fresh);
  velk_sim_reset();
  EXPECT_EQ(velk_sim_time_ns(), 0u);
  for (uint16_t n = 0; n < 3; ++n) {
    velk_sim_counter counter;
    ASSERT_EQ(velk_sim_get_counter(n, &counter), 0);
    EXPECT_EQ(counter.count, 0u);
    EXPECT_EQ(counter.running, 0);
  }
}

// velk_sim_reset gives the state the header documents, whatever came before.
TEST_F(BoardTest, ResetGivesTheDocumentedState) {
  auto disturb = [] {
    velk_sim_reset();
    const velk_sim_signal square = {VELK_SIM_SQUARE, 1.0, 3.0, 0.5, 90.0, 0.2};
    for (uint16_t ch = 0; ch < 16; ++ch)
      velk_sim_set_signal(ch, &square);
    velk_sim_set_seed(99);
    velk_sim_set_bus_cycle_ns(700);
    velk_sim_set_conversion_ns(2500);
    velk_sim_set_clock_hz(3000000);
    velk_sim_loop_analog(8);
    velk_sim_loop_digital(1);
    velk_sim_set_digital_input(0x11);
    SetBaseAddressVelk(0x280);
    IRQVelk(1);
    SetADGainVelk(3);
    SetADChanVelk(6);
    DAVelk(100);
    DigOutVelk(0x3C);
    SetTimerVelk(0, 2, 4);
    SetTimerVelk(1, 2, 10);
    SetTimerVelk(2, 3, 7);
    ADChanVelk(1);  // a result left in the data register
    velk_sim_set_faults(VELK_SIM_FAULT_NEVER_READY);
    velk_sim_script_default(0x300, 0x80);
    velk_sim_trace_enable(0);
    velk_sim_set_interrupts(0);
  };
  struct Case {
    const char *name;
    std::function<int64_t()> observe;
    int64_t documented;
  };
  const Case cases[] = {
      {"time 0", [] { return int64_t(velk_sim_time_ns()); }, 0},
      {"control register 0", [] { return int64_t(velk_sim_control_register()); }, 0},
      {"D/A word 0x0800", [] { return int64_t(velk_sim_da_word()); }, 0x0800},
      {"digital output 0", [] { return int64_t(velk_sim_digital_output()); }, 0},
      {"digital input 0xA5, no digital loopback", [] { return int64_t(DigInVelk()); }, 0xA5},
      {"no analog loopback: channel 8 at -3.5 V",
       [] {
         DAVelk(2047);
         return int64_t(ADChanVelk(8));
       },
       -1434},
      {"bus cycle 1000 ns",
       [] {
         DigInVelk();
         return int64_t(velk_sim_time_ns());
       },
       1000},
      {"conversion time 4000 ns: ready at the 4th status read",
       [] {
         ADVelk();
         return int64_t(velk_sim_count(VELK_SIM_READ16, 0x300));
       },
       4},
      {"clock 10 MHz: count 500 gives 20 kHz",
       [] {
         SetTimerVelk(2, 3, 500);
         velk_sim_counter state{};
         velk_sim_get_counter(2, &state);
         return int64_t(state.output_hz);
       },
       20000},
      {"counters unprogrammed",
       [] {
         int64_t programmed = 0;
         for (uint16_t n = 0; n < 3; ++n) {
           velk_sim_counter state{};
           velk_sim_get_counter(n, &state);
           programmed += state.mode + state.count + state.running;
         }
         return programmed;
       },
       0},
      {"no result ready", [] { return int64_t(ADWaitReadVelk(1)); }, 0x7FFF},
      {"data register 0xF000 (sample 0), no fault",
       [] {
         int16_t sample = 1;
         ADChanMultiFastVelk(&sample, 1, 0);
         return int64_t(sample);
       },
       0},
      {"no fault, no script: channel 15 converts", [] { return int64_t(ADChanVelk(15)); }, 1434},
      {"library base 0x300",
       [] {
         DigOutVelk(1);
         return int64_t(velk_sim_count(VELK_SIM_WRITE8, 0x304));
       },
       1},
      {"library control byte 0x90",
       [] {
         ADChanVelk(3);
         return int64_t(velk_sim_control_register());
       },
       0x93},
      {"interrupt policy 0",
       [] {
         int16_t sample;
         ADChanMultiVelk(&sample, 1, 8, 500);
         return int64_t(velk_sim_count(VELK_SIM_IRQ_OFF, 0));
       },
       1},
      {"tracing on, trace and counts empty",
       [] {
         const int64_t before =
             int64_t(velk_sim_trace_count() + velk_sim_count(VELK_SIM_READ8, 0x304));
         DigInVelk();
         return before * 10 + int64_t(velk_sim_trace_count());
       },
       1},
      {"interrupts on", [] { return int64_t(velk_sim_interrupts_enabled()); }, 1},
  };
  for (const Case &c : cases) {
    disturb();
    velk_sim_reset();
    EXPECT_EQ(c.observe(), c.documented) << c.name;
  }

  // The signals of the table, and noise seed 1.
  const velk_sim_signal table[16] = {
      {VELK_SIM_SINE, 4.0, 50.0, 0.0, 0.0, 0.0},    {VELK_SIM_SINE, 2.0, 1000.0, 0.0, 0.0, 0.0},
      {VELK_SIM_SQUARE, 3.0, 10.0, 0.0, 0.0, 0.0},  {VELK_SIM_TRIANGLE, 3.0, 20.0, 0.0, 0.0, 0.0},
      {VELK_SIM_SAWTOOTH, 3.0, 5.0, 0.0, 0.0, 0.0}, {VELK_SIM_SINE, 1.0, 50.0, 0.0, 0.0, 0.05},
      {VELK_SIM_SINE, 4.5, 0.5, 0.0, 0.0, 0.0},     {VELK_SIM_DC, 0.0, 0.0, 0.0, 0.0, 0.01},
      {VELK_SIM_DC, 0.0, 0.0, -3.5, 0.0, 0.0},      {VELK_SIM_DC, 0.0, 0.0, -2.5, 0.0, 0.0},
      {VELK_SIM_DC, 0.0, 0.0, -1.5, 0.0, 0.0},      {VELK_SIM_DC, 0.0, 0.0, -0.5, 0.0, 0.0},
      {VELK_SIM_DC, 0.0, 0.0, 0.5, 0.0, 0.0},       {VELK_SIM_DC, 0.0, 0.0, 1.5, 0.0, 0.0},
      {VELK_SIM_DC, 0.0, 0.0, 2.5, 0.0, 0.0},       {VELK_SIM_DC, 0.0, 0.0, 3.5, 0.0, 0.0},
  };
  disturb();
  velk_sim_reset();
  for (uint16_t ch = 0; ch < 16; ++ch) {
    velk_sim_signal signal;
    ASSERT_EQ(velk_sim_get_signal(ch, &signal), 0);
    const velk_sim_signal &expected = table[ch];
    EXPECT_EQ(signal.wave, expected.wave) << "channel " << ch;
    EXPECT_EQ(signal.amplitude_v, expected.amplitude_v) << "channel " << ch;
    EXPECT_EQ(signal.frequency_hz, expected.frequency_hz) << "channel " << ch;
    EXPECT_EQ(signal.offset_v, expected.offset_v) << "channel " << ch;
    EXPECT_EQ(signal.phase_deg, expected.phase_deg) << "channel " << ch;
    EXPECT_EQ(signal.noise_v, expected.noise_v) << "channel " << ch;
  }
  auto noisy_block = [] {
    std::vector<int16_t> block(32);
    EXPECT_EQ(ADChanMultiVelk(block.data(), 32, 5, 500), 0);
    return block;
  };
  const std::vector<int16_t> after_reset = noisy_block();
  velk_sim_reset();
  velk_sim_set_seed(1);
  EXPECT_EQ(noisy_block(), after_reset) << "the noise starts from seed 1";
}

// Where one bus access lasts several pacer periods, every tick inside it
// starts a conversion at the tick's own time, sampling the signal then; each
// that ends before the next tick (or with it) delivers, the newest winning.
TEST_F(BoardTest, PacerTicksInsideOneSlowAccessEachConvert) {
  struct Case {
    uint32_t conversion_ns;
    uint64_t conversions_in_first_access;
    uint64_t conversions_after_read;
    int started_us;  // when the conversion read started: -1 for none (time-out)
    bool abandon;
  };
  // The pacer ticks every 4 us from 15.1 us; the slow accesses end at 31, 51 and 71 us.
  const Case cases[] = {
      {1000, 4, 14, 67, false},
      {4000, 3, 13, 63, false},  // ends on the next tick: still delivered
      {4001, 2, 7, 63, false},   // busy at every second tick, which is ignored
      {4000, 3, 13, 63, true},
      {4001, 0, 0, -1, true},  // every conversion abandoned by the next tick
  };
  // A recording that gives every microsecond its own code: (i - 50) * 20 mV.
  std::vector<double> volts(100);
  for (size_t i = 0; i < volts.size(); ++i)
    volts[i] = (static_cast<double>(i) - 50) * 0.02;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "conversion " << c.conversion_ns << " ns" << (c.abandon ? ", abandoning" : ""));
    velk_sim_reset();
    velk_sim_trace_enable(0);
    velk_sim_abandon_on_start(c.abandon ? 1 : 0);
    ASSERT_EQ(velk_sim_set_waveform(6, volts.data(), volts.size(), 1e6), 0);
    ASSERT_EQ(velk_sim_set_playback(6, VELK_SIM_PLAY_HOLD), 0);
    SetADChanVelk(6);        // 3 us
    SetTimerVelk(0, 2, 4);   // loaded at 7 us: counter 0 pulses every 400 ns from 7.5 us
    SetTimerVelk(1, 2, 10);  // loaded at 11 us: first tick at 15.1 us
    velk_sim_set_conversion_ns(c.conversion_ns);
    ASSERT_EQ(velk_sim_set_bus_cycle_ns(20000), 0);
    DigInVelk();
    EXPECT_EQ(velk_sim_time_ns(), 31000u);
    EXPECT_EQ(velk_sim_conversions(), c.conversions_in_first_access);
    EXPECT_EQ(velk_sim_overruns(),
              c.conversions_in_first_access > 0 ? c.conversions_in_first_access - 1 : 0);
    const int16_t sample = ADWaitReadVelk(1);  // status at 51 us, data at 71 us
    EXPECT_EQ(velk_sim_conversions(), c.conversions_after_read);
    if (c.started_us < 0)
      EXPECT_EQ(sample, kTimeout);
    else
      EXPECT_EQ(sample, Code(volts[static_cast<size_t>(c.started_us)], 1));
  }
}

TEST_F(BoardTest, SettingsRejectWhatTheyCannotUse) {
  velk_sim_signal before;
  ASSERT_EQ(velk_sim_get_signal(1, &before), 0);
  const double nan = std::nan("");
  const velk_sim_signal bad[] = {
      {VELK_SIM_WAVEFORM, 1, 1, 0, 0, 0},      {-1, 1, 1, 0, 0, 0},
      {VELK_SIM_SINE, nan, 1, 0, 0, 0},        {VELK_SIM_SINE, 1, -1, 0, 0, 0},
      {VELK_SIM_SINE, 1, 1, 0, 0, -0.1},       {VELK_SIM_SINE, 1, 1, INFINITY, 0, 0},
      {VELK_SIM_SINE, 1, 1.000001e9, 0, 0, 0},  // faster than the board's time unit
      {VELK_SIM_SQUARE, 1, 1e300, 0, 0, 0},
  };
  for (const velk_sim_signal &signal : bad)
    EXPECT_EQ(velk_sim_set_signal(1, &signal), -1) << "wave " << signal.wave;
  const velk_sim_signal good = Dc(1.0);
  EXPECT_EQ(velk_sim_set_signal(16, &good), -1);
  EXPECT_EQ(velk_sim_set_signal(1, nullptr), -1);
  const double volts[2] = {1.0, nan};
  EXPECT_EQ(velk_sim_set_waveform(1, volts, 2, 100.0), -1);
  EXPECT_EQ(velk_sim_set_waveform(1, volts, 1, 0.0), -1);
  EXPECT_EQ(velk_sim_set_waveform(1, volts, 0, 100.0), -1);
  EXPECT_EQ(velk_sim_set_waveform(1, nullptr, 1, 100.0), -1);
  EXPECT_EQ(velk_sim_set_waveform(16, volts, 1, 100.0), -1);
  for (double rate : {1e300, 1.000001e9, HUGE_VAL, nan, -1.0})
    EXPECT_EQ(velk_sim_set_waveform(1, volts, 1, rate), -1) << rate;
  velk_sim_signal after;
  ASSERT_EQ(velk_sim_get_signal(1, &after), 0);
  EXPECT_EQ(after.wave, before.wave);
  EXPECT_EQ(after.frequency_hz, before.frequency_hz);
  EXPECT_EQ(velk_sim_get_signal(16, &after), -1);
  EXPECT_EQ(velk_sim_set_bus_cycle_ns(0), -1);
  EXPECT_EQ(velk_sim_set_clock_hz(0), -1);
  EXPECT_EQ(velk_sim_loop_analog(16), -1);
  EXPECT_EQ(velk_sim_loop_analog(-2), -1);
  // The highest rates are taken, and play.
  const velk_sim_signal fastest = Wave(VELK_SIM_SINE, 1.0, VELK_SIM_MAX_RATE_HZ);
  EXPECT_EQ(velk_sim_set_signal(1, &fastest), 0);
  const double recording[3] = {1.0, 2.0, 3.0};
  ASSERT_EQ(velk_sim_set_waveform(1, recording, 3, VELK_SIM_MAX_RATE_HZ), 0);
  const int16_t sample = ADChanVelk(1);
  EXPECT_TRUE(sample == Code(1.0, 1) || sample == Code(2.0, 1) || sample == Code(3.0, 1)) << sample;
}

// A script answers in place of the board, while the board still sees the read.
TEST_F(BoardTest, ScriptsStillTakePrecedence) {
  SetADChanVelk(8);
  Script(kData, {RawWord(77)});
  EXPECT_EQ(ADVelk(), 77);
  EXPECT_EQ(ADWaitReadVelk(5), kTimeout) << "the scripted read cleared the board's ready bit";
  EXPECT_EQ(ADVelk(), Code(-3.5, 1)) << "the script used up, the board answers";
}

// ---------------------------------------------------------------------------
// The realistic analog path

struct KnownSineFit {
  double amplitude;     // codes
  double residual_rms;  // codes
};

// Least-squares fit of a sine of known frequency (cycles per sample), with
// its phase and an offset.
KnownSineFit FitKnownSine(const std::vector<int16_t> &codes, double cycles_per_sample) {
  double m[3][4] = {};
  for (size_t n = 0; n < codes.size(); ++n) {
    const double angle = 2 * kPi * cycles_per_sample * static_cast<double>(n);
    const double basis[3] = {std::sin(angle), std::cos(angle), 1.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        m[i][j] += basis[i] * basis[j];
      m[i][3] += basis[i] * codes[n];
    }
  }
  for (int i = 0; i < 3; ++i)  // Gauss-Jordan; the matrix is well conditioned
    for (int k = 0; k < 3; ++k) {
      if (k == i) continue;
      const double f = m[k][i] / m[i][i];
      for (int j = 0; j < 4; ++j)
        m[k][j] -= f * m[i][j];
    }
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
  double squares = 0;
  for (size_t n = 0; n < codes.size(); ++n) {
    const double angle = 2 * kPi * cycles_per_sample * static_cast<double>(n);
    const double e = codes[n] - (a * std::sin(angle) + b * std::cos(angle) + c);
    squares += e * e;
  }
  return {std::hypot(a, b), std::sqrt(squares / static_cast<double>(codes.size()))};
}

double MeanCode(uint16_t channel, double volts) {
  Feed(channel, Dc(volts));
  std::vector<int16_t> block(4000);
  EXPECT_EQ(ADChanMultiVelk(block.data(), 4000, channel, 500), 0);
  return std::accumulate(block.begin(), block.end(), 0.0) / 4000;
}

double SinadDb(unsigned samples) {
  Feed(0, Wave(VELK_SIM_SINE, 4.9, 997.0));
  std::vector<int16_t> block(samples);
  EXPECT_EQ(ADChanMultiVelk(block.data(), samples, 0, 250), 0);  // 10 kHz
  const KnownSineFit fit = FitKnownSine(block, 997.0 / 10000.0);
  return 20 * std::log10(fit.amplitude / std::sqrt(2.0) / fit.residual_rms);
}

// The figures the README gives for each profile, measured as on a real board:
// offset at 0 V, gain from +-4.9 V, SINAD of a 4.9 V 997 Hz sine at 10 kHz.
TEST_F(BoardTest, ProfilesMeasureAsDocumented) {
  velk_sim_trace_enable(0);
  EXPECT_NEAR(MeanCode(12, 0.0), 0.0, 1e-9);
  EXPECT_NEAR(SinadDb(4096), 73.9, 0.5) << "the ideal path: the 12-bit limit";

  ASSERT_EQ(velk_sim_set_profile(VELK_SIM_REALISTIC), 0);
  EXPECT_NEAR(MeanCode(12, 0.0), 1.5, 0.05) << "offset, LSB";
  const double gain = (MeanCode(12, 4.9) - MeanCode(12, -4.9)) / (2 * 4.9 / 5.0 * 2048) - 1;
  EXPECT_NEAR(gain, 0.001, 0.0001) << "gain error";
  EXPECT_NEAR(SinadDb(4096), 67.7, 0.5);

  ASSERT_EQ(velk_sim_set_profile(VELK_SIM_IDEAL), 0);
  EXPECT_NEAR(SinadDb(4096), 73.9, 0.5) << "back to the exact path";
}

// Each parameter works on its own.
TEST_F(BoardTest, AnalogParametersActAlone) {
  velk_sim_trace_enable(0);
  velk_sim_analog analog{};
  ASSERT_EQ(velk_sim_get_analog(&analog), 0);
  EXPECT_EQ(analog.offset_lsb, 0.0);
  analog.offset_lsb = -3;
  ASSERT_EQ(velk_sim_set_analog(&analog), 0);
  EXPECT_EQ(MeanCode(12, 0.5), Code(0.5, 1) - 3);
  analog = {};
  analog.noise_lsb = 2.0;
  ASSERT_EQ(velk_sim_set_analog(&analog), 0);
  Feed(12, Dc(0.0));
  std::vector<int16_t> block(4000);
  ASSERT_EQ(ADChanMultiVelk(block.data(), 4000, 12, 500), 0);
  double squares = 0;
  for (int16_t code : block)
    squares += code * code;
  EXPECT_NEAR(std::sqrt(squares / 4000), std::sqrt(4.0 + 1.0 / 12), 0.1) << "noise, LSB rms";
  // A first-order input: a sine at the bandwidth comes through at 1/sqrt(2).
  analog = {};
  analog.bandwidth_hz = 50000;
  ASSERT_EQ(velk_sim_set_analog(&analog), 0);
  Feed(0, Wave(VELK_SIM_SINE, 4.0, 50000.0));
  block.assign(1000, 0);
  ASSERT_EQ(ADChanMultiVelk(block.data(), 1000, 0, 10), 0);  // 250 kHz
  EXPECT_NEAR(FitKnownSine(block, 0.2).amplitude, Code(4.0, 1) / std::sqrt(2.0), 3);
  // A square's edges take time through it: a step 10 us in still short of the top.
  Feed(2, Wave(VELK_SIM_SQUARE, 4.0, 1000.0));
  ASSERT_EQ(ADChanMultiVelk(block.data(), 1000, 2, 10), 0);
  const int16_t highest = *std::max_element(block.begin(), block.end());
  EXPECT_NEAR(highest, Code(4.0, 1), 2);
  EXPECT_GT(
      std::count_if(block.begin(), block.end(), [](int16_t c) { return c > -1600 && c < 1600; }), 2)
      << "samples on the way between the levels";
  // INL: an S-shaped bend, none at 0 V, its whole size at a quarter of the
  // range either side (2.5 V at gain 1), part of it between.
  analog = {};
  analog.inl_lsb = 3;
  ASSERT_EQ(velk_sim_set_analog(&analog), 0);
  EXPECT_EQ(MeanCode(12, 0.0), 0);
  EXPECT_EQ(MeanCode(12, 2.5), Code(2.5, 1) + 3);
  EXPECT_EQ(MeanCode(12, -2.5), Code(-2.5, 1) - 3);
  EXPECT_EQ(MeanCode(12, 1.25), Code(1.25, 1) + 2) << "3 sin(pi/4) = 2.1";
  // Gain error: the slope alone, no shift at 0 V.
  analog = {};
  analog.gain_error = 0.01;
  ASSERT_EQ(velk_sim_set_analog(&analog), 0);
  EXPECT_EQ(MeanCode(12, 0.0), 0);
  EXPECT_EQ(MeanCode(12, 2.5), 1034) << "1024 * 1.01";
  EXPECT_EQ(MeanCode(12, -2.5), -1034);
  // DNL: codes of different widths, each within 1 +- dnl.
  velk_sim_reset();  // time 0: the ramp below starts at its first value
  velk_sim_trace_enable(0);
  analog = {};
  analog.dnl_lsb = 0.5;
  ASSERT_EQ(velk_sim_set_analog(&analog), 0);
  std::vector<double> ramp(20000);
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = -0.5 + static_cast<double>(i) / 20000;  // 409.6 codes: 48.83 values an LSB
  ASSERT_EQ(velk_sim_set_waveform(5, ramp.data(), ramp.size(), 250000.0), 0);
  block.assign(19000, 0);
  ASSERT_EQ(ADChanMultiVelk(block.data(), 19000, 5, 10), 0);
  std::vector<int> widths(4096, 0);
  for (int16_t code : block)
    ++widths[static_cast<size_t>(code + 2048)];
  int narrow = 0, wide = 0;
  for (int code = -190; code < 180; ++code) {
    const double width = widths[static_cast<size_t>(code + 2048)] / 48.83;  // in LSB
    EXPECT_GE(width, 0.5 - 0.05) << code;
    EXPECT_LE(width, 1.5 + 0.05) << code;
    narrow += width < 0.9;
    wide += width > 1.1;
  }
  EXPECT_GT(narrow, 30);
  EXPECT_GT(wide, 30);

  const velk_sim_analog bad[] = {{NAN, 0, 0, 0, 0, 0},
                                 {0, 0.5, 0, 0, 0, 0},
                                 {0, 0, 0, 1.0, 0, 0},
                                 {0, 0, 0, 0, -1, 0},
                                 {0, 0, 0, 0, 0, -1}};
  for (const velk_sim_analog &a : bad)
    EXPECT_EQ(velk_sim_set_analog(&a), -1);
  EXPECT_EQ(velk_sim_set_analog(nullptr), -1);
  EXPECT_EQ(velk_sim_set_profile(2), -1);
  ASSERT_EQ(velk_sim_get_analog(&analog), 0);
  EXPECT_EQ(analog.dnl_lsb, 0.5) << "a refused setting changes nothing";
}

}  // namespace
}  // namespace velk_test
