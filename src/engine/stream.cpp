#include "engine/stream.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace velk::engine {

namespace {

constexpr int16_t kTimeoutSample = static_cast<int16_t>(VELKIO_TIMEOUT_STATUS);
constexpr uint32_t kMaxDivisor = 65536;
// ADChanVelk's status reads: a conversion must end within them.
constexpr uint64_t kSinglePollBudget = VELKIO_SINGLE_POLL_BUDGET;
// Pacer counter 0's count, and the rate-generator mode both counters run in.
constexpr uint16_t kPrescaleCount = VELKIO_PACER_PRESCALE;
constexpr uint16_t kRateGenerator = 2;

uint64_t HostNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

void SleepNs(uint64_t ns) {
  timespec wait{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

// Status reads ADChanVelk makes before its conversion shows ready.
uint64_t ConversionReads(const BoardTiming &timing) {
  const uint64_t bus = timing.bus_cycle_ns;
  return std::max<uint64_t>(1, (timing.conversion_ns + bus - 1) / bus);
}

// Bus cycles of ADChanVelk when its conversion ends within its reads: control
// write, four delays, the discarded data word, trigger, status reads, data read.
uint64_t EntryCycles(const BoardTiming &timing) {
  return 7 + ConversionReads(timing) + 1;
}

// SetADChanVelk: control write, delay, discarded data word.
constexpr uint64_t kSelectCycles = 3;

}  // namespace

double TickPeriodNs(const BoardTiming &timing, uint32_t divisor) {
  return 1e9 * VELKIO_PACER_PRESCALE * static_cast<double>(divisor) / timing.clock_hz;
}

bool StreamServesEveryTick(const BoardTiming &timing, uint32_t divisor, uint32_t channels) {
  if (channels <= 1) return ServesEveryTick(timing, divisor, 1);
  if (ConversionReads(timing) > kSinglePollBudget) return false;
  // The tick's result is seen up to a bus cycle less a nanosecond after it
  // is ready, and read a cycle later; then each further entry, and the first
  // selected again, all before the next tick.
  const uint64_t bus = timing.bus_cycle_ns;
  const uint64_t last_access = timing.conversion_ns + (bus - 1) + bus +
                               (channels - 1) * EntryCycles(timing) * bus + kSelectCycles * bus;
  const uint64_t gap = ShortestTickGapNs(timing, divisor);
  return gap > last_access && ServesEveryTick(timing, divisor, 1);
}

std::optional<uint32_t> FastestStreamDivisor(const BoardTiming &timing, uint32_t channels) {
  for (uint32_t divisor = 1; divisor <= kMaxDivisor; ++divisor)
    if (StreamServesEveryTick(timing, divisor, channels)) return divisor;
  return std::nullopt;
}

std::vector<double> ScanOffsetsNs(const BoardTiming &timing, uint32_t channels) {
  std::vector<double> offsets(channels, 0.0);
  const double bus = timing.bus_cycle_ns;
  // The earliest: the tick's result seen as it becomes ready.
  for (uint32_t i = 1; i < channels; ++i)
    offsets[i] =
        timing.conversion_ns + bus + (static_cast<double>(i - 1) * EntryCycles(timing) + 7) * bus;
  return offsets;
}

int16_t ClampLevel(int16_t level) {
  if (level >= 2047) level = 2046;
  if (level <= -2048) level = -2047;
  return level;
}

bool Crosses(int16_t previous, int16_t current, int16_t level, bool rising) {
  return rising ? previous < level && current > level : previous > level && current < level;
}

Refusal Check(const StreamSettings &setup) {
  const size_t width = setup.channels.size();
  if (width == 0 || width > kMaxStreamChannels) return Refusal::kChannels;
  if (setup.divisor < 1 || setup.divisor > kMaxDivisor) return Refusal::kDivisor;
  if (setup.average < 1 || setup.average > kMaxAverage) return Refusal::kAverage;
  if (setup.trigger && (width != 1 || setup.average != 1)) return Refusal::kTriggerList;
  if (setup.trigger && setup.trigger->pre > kMaxPre) return Refusal::kPre;
  if (width > 1 && ConversionReads(setup.timing) > kSinglePollBudget) return Refusal::kConversion;
  if (!StreamServesEveryTick(setup.timing, setup.divisor, static_cast<uint32_t>(width)))
    return Refusal::kTooFast;
  return Refusal::kNone;
}

Stream::Stream(const LibraryCalls &lib, const BoardClock &clock, StreamSettings setup)
    : lib_(lib), clock_(clock), setup_(std::move(setup)) {}

uint64_t Stream::Now() const {
  return clock_.sim_time_ns != nullptr ? clock_.sim_time_ns() : HostNs();
}

bool Stream::Start() {
  if (state_ != State::kIdle || Check(setup_) != Refusal::kNone) return false;
  const size_t width = setup_.channels.size();
  period_ns_ = TickPeriodNs(setup_.timing, setup_.divisor);
  bus_ns_ = setup_.timing.bus_cycle_ns;
  chunk_ticks_ = static_cast<uint64_t>(std::max(1.0, kChunkSeconds * 1e9 / period_ns_));
  // The wait for a tick's result lasts up to a period and a conversion after
  // the read before it; the first, from the pacer's loading, up to two periods.
  const double reads = std::ceil(3 * (period_ns_ + setup_.timing.conversion_ns) / bus_ns_);
  budget_ = static_cast<uint32_t>(
      std::clamp<double>(reads, VELKIO_PACED_POLL_BUDGET, double{UINT32_MAX}));
  scan_.assign(width, 0);
  sums_.assign(width, 0);
  if (setup_.trigger) {
    setup_.trigger->level = ClampLevel(setup_.trigger->level);
    ring_.assign(setup_.trigger->pre, 0);
  }
  goal_ = setup_.scans.value_or(UINT64_MAX);

  lib_.SetADChanVelk(setup_.channels[0]);
  const uint64_t loading = clock_.sim_time_ns != nullptr ? clock_.sim_time_ns() : 0;
  lib_.SetTimerVelk(0, kRateGenerator, kPrescaleCount);
  lib_.SetTimerVelk(1, kRateGenerator, static_cast<uint16_t>(setup_.divisor));  // 65536 as 0
  pacer_running_ = true;
  if (clock_.sim_time_ns != nullptr) {
    grid_ = LoadedPacer(setup_.timing, setup_.divisor, loading);
    cursor_ = TickCursor(grid_, 0);
  }
  if (setup_.real_time) {
    host_origin_ns_ = HostNs();
    board_origin_ns_ = Now();
  }
  state_ = setup_.trigger ? State::kSearching : State::kRunning;
  return true;
}

void Stream::Stop() {
  if (pacer_running_) {
    lib_.StopTimerVelk(0);
    pacer_running_ = false;
  }
  if (state_ == State::kSearching || state_ == State::kRunning) state_ = State::kStopped;
}

void Stream::End(State state) {
  Stop();
  state_ = state;
}

void Stream::FollowHostClock() {
  if (!setup_.real_time || clock_.sim_time_ns == nullptr) return;
  const uint64_t board = Now() - board_origin_ns_;
  const uint64_t host = HostNs() - host_origin_ns_;
  // Ahead of the host: wait for it, a couple of milliseconds at a time at
  // least, so that a fast pacer costs few sleeps.
  if (board > host + 2'000'000) SleepNs(board - host);
  // Far behind it (the reader stalled): the board's time moves on to the
  // host's, with every tick between.
  else if (host > board + kRealTimeSlackNs && clock_.sim_idle != nullptr)
    clock_.sim_idle(std::min<uint64_t>(host - board, VELK_SIM_MAX_IDLE_NS));
}

int64_t Stream::TickOf(uint64_t read_ns) {
  if (clock_.sim_time_ns != nullptr) {
    // The newest conversion ended by the read: exact on the simulated board.
    const uint64_t conversion = setup_.timing.conversion_ns;
    if (read_ns < conversion) return -1;
    return grid_.LastTickBy(read_ns - conversion);
  }
  // The host's clock: the earliest read of a result, less the ticks since,
  // is where a result is read with the least delay; a read more than half a
  // period later than that is taken for the next tick's result.
  const double read = static_cast<double>(read_ns);
  if (!have_origin_) {
    have_origin_ = true;
    origin_ns_ = read - static_cast<double>(expected_) * period_ns_;
    return static_cast<int64_t>(expected_);
  }
  const auto tick = static_cast<int64_t>(std::llround((read - origin_ns_) / period_ns_));
  if (tick == static_cast<int64_t>(expected_))
    origin_ns_ = std::min(origin_ns_, read - static_cast<double>(expected_) * period_ns_);
  return tick;
}

bool Stream::Overlapped(uint64_t tick, uint64_t end_ns) const {
  if (clock_.sim_time_ns != nullptr) return grid_.TickNs(tick + 1) <= end_ns;
  return static_cast<double>(end_ns) >=
         origin_ns_ + static_cast<double>(tick + 1) * period_ns_ - setup_.timing.conversion_ns;
}

bool Stream::NextScan() {
  if (pending_) {
    pending_ = false;
    return true;
  }
  for (;;) {
    FollowHostClock();
    const int16_t first = lib_.ADWaitReadVelk(budget_);
    if (first == kTimeoutSample) {
      timeout_entry_ = 0;
      return false;
    }
    if (!Accept(first, Now())) continue;
    for (size_t i = 1; i < scan_.size(); ++i) {
      scan_[i] = lib_.ADChanVelk(setup_.channels[i]);
      if (scan_[i] == kTimeoutSample) {
        timeout_entry_ = i;
        return false;
      }
    }
    if (scan_.size() > 1) {
      lib_.SetADChanVelk(setup_.channels[0]);
      // A scan that ran into the next tick: that tick converted another
      // channel, or its result was discarded; it is missed.
      if (Overlapped(tick_, Now())) lowest_ = tick_ + 2;
    }
    if (lowest_ <= tick_) lowest_ = tick_ + 1;
    return true;
  }
}

bool Stream::Accept(int16_t first, uint64_t read_ns) {
  const int64_t tick = TickOf(read_ns);
  // A result from before the first tick, or of a tick whose scan was
  // disturbed, is dropped: the next is waited for.
  if (tick < 0 || static_cast<uint64_t>(tick) < lowest_) return false;
  tick_ = static_cast<uint64_t>(tick);
  scan_[0] = first;
  return true;
}

uint32_t Stream::TakeInTurn(int16_t *out, uint32_t room) {
  // What the loop uses, in locals: as far as the compiler knows, the
  // library's calls could change any member.
  const auto wait = lib_.ADWaitReadVelk;
  const auto board_ns = clock_.sim_time_ns;
  const uint32_t budget = budget_;
  const uint64_t conversion = setup_.timing.conversion_ns;
  uint32_t taken = 0;
  for (;;) {
    if (cursor_.tick() != expected_) cursor_ = TickCursor(grid_, expected_);
    TickCursor cursor = cursor_;
    const uint32_t from = taken;
    int16_t first = 0;
    uint64_t read_ns = 0;
    while (taken < room) {
      first = wait(budget);
      if (first == kTimeoutSample) break;
      read_ns = board_ns();
      // TickOf's answer where it is the tick expected: the newest conversion
      // ended by the read started at that tick, and not at the next.
      const uint64_t started_by = read_ns - conversion;
      if (read_ns < conversion || started_by < cursor.ns() || started_by >= cursor.next_ns()) break;
      out[taken++] = first;
      cursor.Advance();
    }
    cursor_ = cursor;
    if (taken > from) {
      scan_[0] = out[taken - 1];
      tick_ = expected_ + (taken - from) - 1;
      expected_ += taken - from;
      lowest_ = expected_;
      taken_ += taken - from;
    }
    if (taken == room) return taken;
    if (first == kTimeoutSample) {
      timeout_entry_ = 0;
      End(State::kTimedOut);
      return taken;
    }
    if (Accept(first, read_ns)) {
      // Another tick's result: Take's loop takes it up as NextScan's, and
      // counts the ticks missed before it.
      lowest_ = tick_ + 1;
      pending_ = true;
      return taken;
    }
    // A result dropped, as NextScan drops it: the next is waited for.
  }
}

bool Stream::Search(int16_t *out, uint32_t max_scans, Chunk &chunk) {
  const TriggerSettings &trigger = *setup_.trigger;
  for (uint64_t ticks = 0; ticks < chunk_ticks_; ++ticks) {
    if (searched_ >= trigger.search_ticks) {
      End(State::kNoCrossing);
      return false;
    }
    if (!NextScan()) {
      End(State::kTimedOut);
      return false;
    }
    ++searched_;
    if (tick_ != expected_) {
      // Only consecutive samples cross: the search starts afresh after a gap.
      search_missed_ += tick_ - expected_;
      have_previous_ = false;
      ring_fill_ = 0;
    }
    expected_ = tick_ + 1;
    const int16_t current = scan_[0];
    if (have_previous_ && Crosses(previous_, current, trigger.level, trigger.rising)) {
      crossing_tick_ = tick_;
      const uint32_t pre = static_cast<uint32_t>(std::min<size_t>(ring_fill_, max_scans - 1));
      // The ring's oldest first.
      for (uint32_t i = 0; i < pre; ++i)
        out[i] = ring_[(ring_next_ + ring_.size() - pre + i) % ring_.size()];
      out[pre] = current;
      pre_taken_ = pre;
      chunk.scans = pre + 1;
      chunk.first_tick = tick_ - pre;
      taken_ = chunk.scans;
      goal_ = setup_.scans ? pre + *setup_.scans : UINT64_MAX;
      state_ = State::kRunning;
      if (taken_ >= goal_) End(State::kComplete);
      return true;
    }
    previous_ = current;
    have_previous_ = true;
    if (!ring_.empty()) {
      ring_[ring_next_] = current;
      ring_next_ = (ring_next_ + 1) % ring_.size();
      ring_fill_ = std::min(ring_fill_ + 1, ring_.size());
    }
  }
  return false;
}

Chunk Stream::Take(int16_t *out, uint32_t max_scans) {
  Chunk chunk;
  if (state_ == State::kSearching && !Search(out, max_scans, chunk)) return chunk;
  const size_t width = scan_.size();
  const uint32_t average = setup_.average;
  uint64_t ticks = 0;
  // The common run first: one channel, each tick stored, on the simulated
  // board in fast mode (one tick per scan, as the loop below counts them).
  if (state_ == State::kRunning && chunk.scans == 0 && width == 1 && average == 1 &&
      clock_.sim_time_ns != nullptr && !setup_.real_time && !pending_ && lowest_ == expected_ &&
      taken_ < goal_) {
    const uint64_t first_tick = expected_;
    const uint64_t room = std::min<uint64_t>({max_scans, goal_ - taken_, chunk_ticks_});
    chunk.scans = TakeInTurn(out, static_cast<uint32_t>(room));
    if (chunk.scans > 0) chunk.first_tick = first_tick;
    ticks = chunk.scans;
  }
  for (; state_ == State::kRunning && chunk.scans < max_scans; ++ticks) {
    if (taken_ >= goal_) {
      End(State::kComplete);
      break;
    }
    if (ticks >= chunk_ticks_) break;
    if (!NextScan()) {
      End(State::kTimedOut);
      break;
    }
    if (tick_ != expected_) {
      missed_ += tick_ - expected_;
      if (!first_gap_) first_gap_ = expected_;
      expected_ = tick_;
      if (setup_.stop_at_gap) {
        End(State::kGap);
        break;
      }
      // A partial average is dropped, and the scans after the gap start a
      // chunk of their own.
      summed_ = 0;
      if (chunk.scans > 0) {
        pending_ = true;
        break;
      }
    }
    expected_ = tick_ + 1;
    if (average == 1) {
      if (chunk.scans == 0) chunk.first_tick = tick_;
      std::copy(scan_.begin(), scan_.end(), out + size_t{chunk.scans} * width);
      ++chunk.scans;
      ++taken_;
      continue;
    }
    if (summed_ == 0) {
      sum_tick_ = tick_;
      std::fill(sums_.begin(), sums_.end(), 0);
    }
    for (size_t i = 0; i < width; ++i)
      sums_[i] += scan_[i];
    if (++summed_ < average) continue;
    summed_ = 0;
    if (chunk.scans == 0) chunk.first_tick = sum_tick_;
    for (size_t i = 0; i < width; ++i)
      out[size_t{chunk.scans} * width + i] = static_cast<int16_t>(
          std::llround(static_cast<double>(sums_[i]) / static_cast<double>(average)));
    ++chunk.scans;
    ++taken_;
  }
  if (state_ == State::kRunning && taken_ >= goal_) End(State::kComplete);
  return chunk;
}

}  // namespace velk::engine
