// The streaming engine on the simulated library: an even grid for the whole
// run, every missed tick counted and placed, the library's crossing rules,
// averaged ticks, and the pacer stopped however a run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/stream.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace {

using velk::engine::BoardTiming;
using velk::engine::Chunk;
using velk::engine::State;
using velk::engine::Stream;
using velk::engine::StreamSettings;
using velk::engine::TriggerSettings;

constexpr uint32_t kRamp = 4096;     // one recorded value per code
constexpr uint32_t kNsPerCode = 16;  // a power of two: the board's arithmetic is exact

// Every channel plays a ramp of all codes, each held kNsPerCode: a sample's
// code tells when its conversion started, modulo kRamp * kNsPerCode.
void RampBoard() {
  velk_sim_reset();
  velk_sim_trace_enable(0);
  InitVelk();
  SetADGainVelk(0);
  std::vector<double> volts(kRamp);
  for (uint32_t i = 0; i < kRamp; ++i)
    volts[i] = (static_cast<double>(i) - 2048) * 10 / 2048;
  for (uint16_t c = 0; c < VELKIO_CHANNELS; ++c) {
    ASSERT_EQ(velk_sim_set_waveform(c, volts.data(), kRamp, 1e9 / kNsPerCode), 0);
    velk_sim_set_playback(c, VELK_SIM_PLAY_HOLD);
  }
}

// The library's functions, with a hook run before each ADWaitReadVelk (the
// number of the call, from 0): where a test makes the reader stall or the
// converter fail.
std::function<void(uint64_t)> before_wait;
uint64_t waits = 0;
int16_t HookedWait(uint32_t budget) {
  if (before_wait) before_wait(waits);
  ++waits;
  return ADWaitReadVelk(budget);
}

velk::engine::LibraryCalls Calls() {
  waits = 0;
  velk::engine::LibraryCalls calls;
  calls.SetTimerVelk = SetTimerVelk;
  calls.StopTimerVelk = StopTimerVelk;
  calls.SetADChanVelk = SetADChanVelk;
  calls.ADChanVelk = ADChanVelk;
  calls.ADWaitReadVelk = HookedWait;
  return calls;
}

velk::engine::BoardClock Clock() {
  return {velk_sim_time_ns, velk_sim_idle};
}

struct Taken {
  std::vector<int16_t> codes;
  std::vector<uint64_t> ticks;  // of each scan
  std::vector<Chunk> chunks;
  State state;
  uint64_t missed;
};

// Takes the whole run, max_scans at a time.
Taken TakeAll(Stream &stream, uint32_t max_scans) {
  Taken run;
  std::vector<int16_t> buffer(size_t{max_scans} * stream.width());
  EXPECT_TRUE(stream.Start());
  for (int calls = 0; !stream.ended() && calls < 100000; ++calls) {
    const Chunk chunk = stream.Take(buffer.data(), max_scans);
    if (chunk.scans == 0) continue;
    run.chunks.push_back(chunk);
    run.codes.insert(run.codes.end(), buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(chunk.scans * stream.width()));
    for (uint32_t s = 0; s < chunk.scans; ++s)
      run.ticks.push_back(chunk.first_tick + uint64_t{s} * stream.setup().average);
  }
  run.state = stream.state();
  run.missed = stream.ticks_missed();
  return run;
}

bool PacerRunning() {
  velk_sim_counter counter{};
  velk_sim_get_counter(0, &counter);
  return counter.running != 0;
}

StreamSettings RunSettings(std::vector<uint16_t> channels, uint32_t divisor, uint64_t scans) {
  StreamSettings setup;
  setup.channels = std::move(channels);
  setup.divisor = divisor;
  setup.scans = scans;
  return setup;
}

int Ramp(int16_t later, int16_t earlier) {
  return ((later - earlier) % static_cast<int>(kRamp) + static_cast<int>(kRamp)) %
         static_cast<int>(kRamp);
}

TEST(StreamEngine, EverySampleLiesOnTheGridAcrossChunks) {
  struct Case {
    std::vector<uint16_t> channels;
    uint32_t divisor;
    uint64_t scans;
    uint32_t max_scans;
  };
  const std::vector<Case> cases = {
      {{0}, 500, 5000, 777},         // chunks cut by the caller's buffer
      {{3}, 10, 200000, 65536},      // the fastest single channel, chunks cut by time
      {{0, 5, 9}, 500, 3000, 1000},  // a list
      {{15, 0, 7, 1, 2, 3, 4, 5}, 1000, 2000, 333},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.channels.size()) + " channels at divisor " +
                 std::to_string(c.divisor));
    RampBoard();
    Stream stream(Calls(), Clock(), RunSettings(c.channels, c.divisor, c.scans));
    const Taken run = TakeAll(stream, c.max_scans);
    EXPECT_EQ(run.state, State::kComplete);
    EXPECT_EQ(run.missed, 0u);
    EXPECT_FALSE(PacerRunning());
    ASSERT_EQ(run.codes.size(), c.scans * c.channels.size());
    const size_t width = c.channels.size();
    const int per_tick = static_cast<int>(uint64_t{400} * c.divisor / kNsPerCode % kRamp);
    const std::vector<double> offsets = velk::engine::ScanOffsetsNs(BoardTiming{}, width);
    for (uint64_t k = 0; k < c.scans; ++k) {
      ASSERT_EQ(run.ticks[k], k);
      // The first entry: exactly one period after the scan before.
      if (k > 0) {
        ASSERT_EQ(Ramp(run.codes[k * width], run.codes[(k - 1) * width]), per_tick) << "scan " << k;
      }
      // The others: where the metadata says, within the bus cycle of the wait.
      for (size_t i = 1; i < width; ++i) {
        const int after = Ramp(run.codes[k * width + i], run.codes[k * width]);
        const int earliest = static_cast<int>(offsets[i] / kNsPerCode) % static_cast<int>(kRamp);
        ASSERT_LE(Ramp(static_cast<int16_t>(after), static_cast<int16_t>(earliest)),
                  1000 / static_cast<int>(kNsPerCode))
            << "scan " << k << ", entry " << i;
      }
    }
  }
}

TEST(StreamEngine, AStalledReaderMissesTicksAndSaysWhere) {
  for (const bool stop_at_gap : {false, true}) {
    for (const std::vector<uint16_t> &channels :
         {std::vector<uint16_t>{0}, std::vector<uint16_t>{0, 1, 2}}) {
      SCOPED_TRACE(std::string(stop_at_gap ? "stopping" : "going on") + " with " +
                   std::to_string(channels.size()) + " channels");
      RampBoard();
      StreamSettings setup = RunSettings(channels, 500, 1000);
      setup.stop_at_gap = stop_at_gap;
      // Before the wait for tick 300, the reader is busy for three and a half
      // periods: ticks 300 and 301 are overwritten, 302's result is read.
      before_wait = [](uint64_t wait) {
        if (wait == 300) velk_sim_idle(3 * 200000 + 100000);
      };
      Stream stream(Calls(), Clock(), setup);
      const Taken run = TakeAll(stream, 4096);
      before_wait = nullptr;
      EXPECT_FALSE(PacerRunning());
      EXPECT_EQ(stream.first_gap(), 300u);
      EXPECT_EQ(run.missed, 2u);
      if (stop_at_gap) {
        EXPECT_EQ(run.state, State::kGap);
        EXPECT_EQ(run.ticks.size(), 300u);  // the samples before the gap, no more
        continue;
      }
      EXPECT_EQ(run.state, State::kComplete);
      ASSERT_EQ(run.ticks.size(), 1000u);
      ASSERT_GE(run.chunks.size(), 2u);
      EXPECT_EQ(run.chunks[1].first_tick, 302u) << "a gap starts a chunk";
      EXPECT_EQ(run.ticks[299], 299u);
      EXPECT_EQ(run.ticks[300], 302u);
      EXPECT_EQ(run.ticks.back(), 1001u);
      // The sample after the gap lies on the grid of its own tick.
      const size_t width = channels.size();
      EXPECT_EQ(Ramp(run.codes[300 * width], run.codes[299 * width]), 3 * 200000 / 16 % 4096);
    }
  }
}

// The codes of ticks 0 to count - 1 of channel 0 at divisor, as a run that
// is never disturbed takes them on a fresh ramp board.
std::vector<int16_t> UndisturbedCodes(uint32_t divisor, uint64_t count) {
  RampBoard();
  Stream stream(Calls(), Clock(), RunSettings({0}, divisor, count));
  const Taken run = TakeAll(stream, 4096);
  EXPECT_EQ(run.missed, 0u);
  EXPECT_EQ(run.codes.size(), count);
  return run.codes;
}

// Each sample of a one-channel run is the code of the tick the engine places
// it at, and the ticks counted missed are the results the board overwrote
// unread (velk_sim_overruns after the run).
void ExpectPlacedExactly(const Taken &run, const std::vector<int16_t> &undisturbed,
                         uint64_t overruns) {
  for (size_t k = 0; k < run.ticks.size(); ++k) {
    ASSERT_LT(run.ticks[k], undisturbed.size()) << "sample " << k;
    ASSERT_EQ(run.codes[k], undisturbed[run.ticks[k]])
        << "sample " << k << " at tick " << run.ticks[k];
  }
  EXPECT_EQ(run.missed, overruns);
}

// The reader stalls once, for lengths on both sides of where the next tick's
// result replaces the one due, in steps of the clock's edges, before the
// first wait of the run, of a Take, and in the middle of one.
TEST(StreamEngine, AStallOfAnyLengthIsPlacedAtItsTick) {
  constexpr uint32_t kDivisor = 500;
  constexpr uint64_t kPeriod = 200000;
  constexpr uint64_t kBus = 1000;
  constexpr uint64_t kScans = 300;
  constexpr uint32_t kTakeScans = 100;
  std::vector<uint64_t> stalls = {kPeriod / 2, kPeriod, 3 * kPeriod + kPeriod / 2,
                                  10 * kPeriod + 300};
  // A read that starts right after the previous one, and is stalled by about
  // two periods, comes within a few bus cycles of the second tick after.
  for (uint64_t stall = 2 * kPeriod - 4 * kBus; stall <= 2 * kPeriod + kBus; stall += 100)
    stalls.push_back(stall);
  const std::vector<int16_t> undisturbed = UndisturbedCodes(kDivisor, kScans + 20);
  std::vector<uint64_t> runs_by_missed(4, 0);
  for (const uint64_t at_wait : {0u, 1u, 100u, 157u}) {
    for (const uint64_t stall : stalls) {
      SCOPED_TRACE("a stall of " + std::to_string(stall) + " ns before wait " +
                   std::to_string(at_wait));
      RampBoard();
      before_wait = [at_wait, stall](uint64_t wait) {
        if (wait == at_wait) velk_sim_idle(stall);
      };
      Stream stream(Calls(), Clock(), RunSettings({0}, kDivisor, kScans));
      const Taken run = TakeAll(stream, kTakeScans);
      before_wait = nullptr;
      ASSERT_EQ(run.state, State::kComplete);
      ASSERT_EQ(run.ticks.size(), kScans);
      ExpectPlacedExactly(run, undisturbed, velk_sim_overruns());
      EXPECT_EQ(run.missed, run.ticks.back() + 1 - kScans);
      // The one gap starts at the wait that stalled (its tick, in an
      // undisturbed run), and only there.
      if (run.missed == 0) {
        EXPECT_FALSE(stream.first_gap().has_value());
      } else {
        EXPECT_EQ(stream.first_gap(), at_wait);
        EXPECT_EQ(run.ticks[at_wait], at_wait + run.missed);
      }
      ++runs_by_missed[std::min<uint64_t>(run.missed, 3)];
    }
  }
  // The sweep crosses the point where a tick is missed.
  EXPECT_GT(runs_by_missed[0], 4u);
  EXPECT_GT(runs_by_missed[1], 4u);
}

// A wait answered at once by a status that shows a result (scripted): the
// data register holds no new result, which the engine drops, before the
// first tick or at any later wait, and waits for the tick's own.
TEST(StreamEngine, AResultFromNoNewTickIsDropped) {
  constexpr uint32_t kDivisor = 100;
  constexpr uint64_t kScans = 200;
  const std::vector<int16_t> undisturbed = UndisturbedCodes(kDivisor, kScans);
  for (const uint64_t at_wait : {0u, 1u, 50u, 64u}) {
    SCOPED_TRACE("before wait " + std::to_string(at_wait));
    RampBoard();
    before_wait = [at_wait](uint64_t wait) {
      static const uint16_t kReady = 0x80;
      if (wait == at_wait) velk_sim_script(VELKIO_LOAD_BASE, &kReady, 1);
    };
    Stream stream(Calls(), Clock(), RunSettings({0}, kDivisor, kScans));
    const Taken run = TakeAll(stream, 64);
    before_wait = nullptr;
    EXPECT_EQ(waits, kScans + 1) << "one result dropped";
    ASSERT_EQ(run.state, State::kComplete);
    ASSERT_EQ(run.ticks.size(), kScans);
    EXPECT_EQ(run.missed, 0u);
    EXPECT_EQ(run.ticks.back(), kScans - 1);
    ExpectPlacedExactly(run, undisturbed, velk_sim_overruns());
  }
}

// The simulated board's time following the host's: the general loop's road,
// every sample still placed at its tick, and the board never ahead of the
// host by more than the engine lets it be.
TEST(StreamEngine, RealTimeTakesEveryTickAtTheHostsPace) {
  constexpr uint32_t kDivisor = 500;  // 5 kHz
  constexpr uint64_t kScans = 200;    // 40 ms
  RampBoard();
  StreamSettings setup = RunSettings({0}, kDivisor, kScans);
  setup.real_time = true;
  Stream stream(Calls(), Clock(), setup);
  const uint64_t board_start = velk_sim_time_ns();
  const auto host_start = std::chrono::steady_clock::now();
  const Taken run = TakeAll(stream, 64);
  const auto host_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - host_start)
                           .count();
  const uint64_t board_ns = velk_sim_time_ns() - board_start;
  const uint64_t overruns = velk_sim_overruns();
  ASSERT_EQ(run.state, State::kComplete);
  ASSERT_EQ(run.ticks.size(), kScans);
  // A host that keeps the process from running for long makes the board
  // skip ticks, as the real board would: they are counted and placed.
  ExpectPlacedExactly(run, UndisturbedCodes(kDivisor, run.ticks.back() + 1), overruns);
  // The engine sleeps whenever the board is 2 ms ahead of the host; a wait
  // lasts a period at most.
  EXPECT_GE(static_cast<double>(host_ns) + 2e6 + 2 * 200000, static_cast<double>(board_ns));
}

TEST(StreamEngine, ATimeOutEndsTheRunKeepingTheSamplesBefore) {
  for (const std::vector<uint16_t> &channels :
       {std::vector<uint16_t>{2}, std::vector<uint16_t>{2, 3}}) {
    RampBoard();
    before_wait = [](uint64_t wait) {
      if (wait == 40) velk_sim_set_faults(VELK_SIM_FAULT_NEVER_READY);
    };
    Stream stream(Calls(), Clock(), RunSettings(channels, 100, 100));
    const Taken run = TakeAll(stream, 4096);
    before_wait = nullptr;
    EXPECT_EQ(run.state, State::kTimedOut);
    EXPECT_EQ(run.ticks.size(), 40u);
    EXPECT_EQ(stream.timeout_entry(), 0u);
    EXPECT_FALSE(PacerRunning());
  }
}

TEST(StreamEngine, ATimeOutOfAListEntryNamesIt) {
  RampBoard();
  velk_sim_set_conversion_ns(4000);
  Stream stream(Calls(), Clock(), RunSettings({4, 5, 6}, 500, 100));
  std::vector<int16_t> buffer(300);
  ASSERT_TRUE(stream.Start());
  ASSERT_EQ(stream.Take(buffer.data(), 10).scans, 10u);
  // From now on a software conversion takes longer than ADChanVelk waits.
  velk_sim_set_conversion_ns(20000);
  stream.Take(buffer.data(), 10);
  EXPECT_EQ(stream.state(), State::kTimedOut);
  EXPECT_EQ(stream.timeout_entry(), 1u);
  EXPECT_FALSE(PacerRunning());
}

// Raw data words that the library turns into the given samples.
std::vector<uint16_t> Words(const std::vector<int16_t> &samples) {
  std::vector<uint16_t> words;
  for (const int16_t s : samples)
    words.push_back(static_cast<uint16_t>(((static_cast<uint16_t>(s) + 0x800) & 0xFFFF) ^ 0xF800));
  return words;
}

TEST(StreamEngine, TheCrossingIsTheLibrarys) {
  struct Case {
    int16_t level;
    bool rising;
    std::vector<int16_t> samples;
  };
  const std::vector<Case> cases = {
      {100, true, {50, 150, 151, 152}},
      {100, false, {150, 50, 49, 48}},
      {100, true, {50, 100, 150, 200, 90, 110, 1, 2}},
      {100, false, {150, 100, 50, 0, 120, 80, 1, 2}},
      {100, true, {150, 50, 150, 7, 8}},
      {2047, true, {2046, 2047, 0, 2047, 5, 6}},  // the level clamped to 2046
      {-2048, false, {-2047, -2048, -2046, -2048, 1, 2}},
      {100, true, {-32768, 150, 3, 4}},
      {0, true, {0, 0, 0, 0, -1, 1, 9, 9}},
  };
  constexpr uint32_t kCount = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.rising ? " rising" : " falling"));
    std::vector<int16_t> padded = c.samples;
    padded.resize(padded.size() + 4, 9);
    // The data words both read: the one each opening discards, then the samples.
    std::vector<uint16_t> words = Words(padded);
    words.insert(words.begin(), 0xF000);

    RampBoard();
    velk_sim_script(VELKIO_LOAD_BASE + 2, words.data(), words.size());
    std::vector<int16_t> library(kCount, 0);
    ASSERT_EQ(ADChanMultiSyncVelk(library.data(), kCount, 0, 500, c.rising ? 1 : 0, c.level), 0);

    RampBoard();
    velk_sim_script(VELKIO_LOAD_BASE + 2, words.data(), words.size());
    StreamSettings setup = RunSettings({0}, 500, kCount);
    setup.trigger = TriggerSettings{c.level, c.rising, 3, 1000};
    Stream stream(Calls(), Clock(), setup);
    const Taken run = TakeAll(stream, 64);
    ASSERT_EQ(run.state, State::kComplete);
    const uint32_t pre = stream.pre_taken();
    ASSERT_EQ(run.codes.size(), pre + kCount);
    EXPECT_EQ(std::vector<int16_t>(run.codes.begin() + pre, run.codes.end()), library);
    // The samples before the crossing, as they came.
    const uint64_t crossing = *stream.crossing_tick();
    EXPECT_EQ(pre, std::min<uint64_t>(3, crossing));
    for (uint32_t i = 0; i < pre; ++i)
      EXPECT_EQ(run.codes[i], padded[crossing - pre + i]);
    EXPECT_EQ(run.ticks.front(), crossing - pre);
  }
}

TEST(StreamEngine, ASearchWithoutACrossingEndsAtItsBound) {
  RampBoard();
  StreamSettings setup = RunSettings({8}, 100, 10);  // DC: never crosses
  velk_sim_signal dc{VELK_SIM_DC, 0, 0, 1.0, 0, 0};
  velk_sim_set_signal(8, &dc);
  setup.trigger = TriggerSettings{0, true, 0, 5000};
  Stream stream(Calls(), Clock(), setup);
  const Taken run = TakeAll(stream, 64);
  EXPECT_EQ(run.state, State::kNoCrossing);
  EXPECT_EQ(stream.ticks_searched(), 5000u);
  EXPECT_TRUE(run.codes.empty());
  EXPECT_FALSE(PacerRunning());
}

TEST(StreamEngine, AveragesWholeRunsOfTicks) {
  struct Case {
    std::vector<int16_t> ticks;
    uint32_t average;
    std::vector<int16_t> expected;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 10, 10, 10, 11}, 4, {3, 10}},  // 2.5 rounds away from zero, 10.25 down
      {{-1, -2, -3, -4}, 4, {-3}},
      {{7, 8, 9}, 3, {8}},
      {{2047, 2047}, 2, {2047}},
  };
  for (const Case &c : cases) {
    std::vector<uint16_t> words = Words(c.ticks);
    words.insert(words.begin(), 0xF000);  // the word the opening discards
    RampBoard();
    velk_sim_script(VELKIO_LOAD_BASE + 2, words.data(), words.size());
    StreamSettings setup = RunSettings({0}, 500, c.expected.size());
    setup.average = c.average;
    Stream stream(Calls(), Clock(), setup);
    const Taken run = TakeAll(stream, 16);
    EXPECT_EQ(run.state, State::kComplete);
    EXPECT_EQ(run.codes, c.expected);
    for (size_t k = 0; k < run.ticks.size(); ++k)
      EXPECT_EQ(run.ticks[k], k * c.average);
  }
}

TEST(StreamEngine, StoppingEarlyStopsThePacer) {
  RampBoard();
  StreamSettings setup = RunSettings({1}, 500, 0);
  setup.scans.reset();  // until stopped
  Stream stream(Calls(), Clock(), setup);
  std::vector<int16_t> buffer(100);
  ASSERT_TRUE(stream.Start());
  EXPECT_EQ(stream.Take(buffer.data(), 100).scans, 100u);
  EXPECT_TRUE(PacerRunning());
  stream.Stop();
  EXPECT_EQ(stream.state(), State::kStopped);
  EXPECT_FALSE(PacerRunning());
  EXPECT_EQ(stream.Take(buffer.data(), 100).scans, 0u);
}

TEST(StreamEngine, RefusesWhatItCannotServeWithoutTouchingTheBoard) {
  struct Case {
    StreamSettings setup;
    velk::engine::Refusal refusal;
  };
  StreamSettings trigger_list = RunSettings({0, 1}, 500, 1);
  trigger_list.trigger = TriggerSettings{};
  StreamSettings averaged_trigger = RunSettings({0}, 500, 1);
  averaged_trigger.trigger = TriggerSettings{};
  averaged_trigger.average = 2;
  const std::vector<Case> cases = {
      {RunSettings({}, 500, 1), velk::engine::Refusal::kChannels},
      {RunSettings(std::vector<uint16_t>(17, 0), 500, 1), velk::engine::Refusal::kChannels},
      {RunSettings({0}, 0, 1), velk::engine::Refusal::kDivisor},
      {RunSettings({0}, 65537, 1), velk::engine::Refusal::kDivisor},
      {RunSettings({0}, 9, 1), velk::engine::Refusal::kTooFast},
      {RunSettings({0, 1, 2, 3}, 10, 1), velk::engine::Refusal::kTooFast},
      {trigger_list, velk::engine::Refusal::kTriggerList},
      {averaged_trigger, velk::engine::Refusal::kTriggerList},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(velk::engine::Check(c.setup), c.refusal);
    RampBoard();
    const uint64_t before = velk_sim_time_ns();
    Stream stream(Calls(), Clock(), c.setup);
    EXPECT_FALSE(stream.Start());
    EXPECT_EQ(velk_sim_time_ns(), before) << "no access";
  }
}

// The rule for the fastest rate against the board: every tick served, none
// missed, at the fastest divisor it allows.
TEST(StreamEngine, TheFastestDivisorServesEveryTick) {
  const BoardTiming timing;
  for (const uint32_t width : {1u, 2u, 4u, 8u, 16u}) {
    SCOPED_TRACE(std::to_string(width) + " channels");
    std::vector<uint16_t> channels(width);
    for (uint32_t i = 0; i < width; ++i)
      channels[i] = static_cast<uint16_t>(i);
    const std::optional<uint32_t> fastest = velk::engine::FastestStreamDivisor(timing, width);
    ASSERT_TRUE(fastest);
    RampBoard();
    Stream served(Calls(), Clock(), RunSettings(channels, *fastest, 3000));
    const Taken run = TakeAll(served, 4096);
    EXPECT_EQ(run.state, State::kComplete);
    EXPECT_EQ(run.missed, 0u);
  }
}

}  // namespace
