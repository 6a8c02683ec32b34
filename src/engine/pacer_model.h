// How fast the converter and the library follow the pacer. The rule the tool
// and the Python binding apply before they start a paced acquisition, the
// rate they label the samples with when --force runs a pacer the converter
// cannot follow, and the times of the simulated board's pacer ticks, come
// from here and nowhere else.
//
// The simulated board is the reference: its pacer ticks every 4 x divisor
// clock periods (each clock edge at whole nanoseconds, rounded up), a start
// while the converter is busy is ignored, every port access takes one bus
// cycle, and the library's paced port sequences are fixed. For the real board
// the same model runs on the timing stated for it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velk::engine {

// The board's timing: what the simulated board reports, or what the command
// line states for the real one.
struct BoardTiming {
  uint32_t clock_hz = 10'000'000;
  uint32_t conversion_ns = 4000;
  uint32_t bus_cycle_ns = 1000;

  bool operator==(const BoardTiming &) const = default;
};

// The shortest time between two pacer ticks at divisor, in whole
// nanoseconds: the ticks fall on clock edges rounded up to the nanosecond.
uint64_t ShortestTickGapNs(const BoardTiming &timing, uint32_t divisor);

// The ticks of a pacer loaded as the library loads it (counter 0 with 4,
// counter 1 with the divisor, each a control word, the low byte, a bus delay
// and the high byte: eight bus cycles) from loading_ns on the simulated
// board, exactly.
struct PacerGrid {
  uint64_t first_edge = 0;  // the clock edge of tick 0
  uint64_t step = 1;        // clock edges between ticks
  uint32_t clock_hz = 1;

  uint64_t TickNs(uint64_t tick) const;
  // The last tick at or before time_ns; -1 before tick 0.
  int64_t LastTickBy(uint64_t time_ns) const;
};
PacerGrid LoadedPacer(const BoardTiming &timing, uint32_t divisor, uint64_t loading_ns);

// A grid's ticks walked one by one: each step finds the next tick's time from
// the last one's by additions alone, exactly as PacerGrid::TickNs does with
// its divisions. For a reader that takes the ticks in turn.
class TickCursor {
 public:
  TickCursor() = default;
  TickCursor(const PacerGrid &grid, uint64_t tick);

  uint64_t tick() const { return tick_; }
  uint64_t ns() const { return ns_; }            // of tick()
  uint64_t next_ns() const { return next_ns_; }  // of tick() + 1

  void Advance() {
    ++tick_;
    ns_ = next_ns_;
    // The next tick's edge at next_whole_ + next_part_ / hz nanoseconds exactly:
    // a step further on, rounded up to the nanosecond as the board rounds.
    next_whole_ += step_whole_;
    next_part_ += step_part_;
    if (next_part_ >= hz_) {
      next_part_ -= hz_;
      ++next_whole_;
    }
    next_ns_ = next_whole_ + (next_part_ != 0 ? 1 : 0);
  }

 private:
  uint64_t tick_ = 0;
  uint64_t ns_ = 0;
  uint64_t next_ns_ = 0;
  uint64_t next_whole_ = 0;
  uint64_t next_part_ = 0;  // below hz_
  uint64_t step_whole_ = 0;
  uint64_t step_part_ = 0;  // below hz_
  uint64_t hz_ = 1;
};

// Whether every pacer tick at divisor (1-65536) delivers its sample (one
// channel: ADChanMultiVelk, ADChanMultiSyncVelk, ADWaitReadVelk) or its scan
// (2 or more channels: ADChansMultiVelk), whatever the alignment of the
// library's bus cycles to the clock. A tick is served when the converter is
// idle as it comes and the library has taken the previous result, and, for a
// scan, the scan has ended before the tick's conversion could disturb it.
bool ServesEveryTick(const BoardTiming &timing, uint32_t divisor, uint32_t channels);

// The fastest divisor that serves every tick; nullopt where none does.
std::optional<uint32_t> FastestDivisor(const BoardTiming &timing, uint32_t channels);

// Whether the library's paced waits, each of VELKIO_PACED_POLL_BUDGET status
// reads, last until the pacer's result: false for a pacer so slow that a
// block times out before its first sample or scan.
bool WaitsForTicks(const BoardTiming &timing, uint32_t divisor, uint32_t channels);

// The slowest divisor the library waits for, at least from; nullopt where
// from itself is too slow.
std::optional<uint32_t> SlowestWaitedDivisor(const BoardTiming &timing, uint32_t channels,
                                             uint32_t from);

// One paced block as the simulated board and the library run it, from the
// block's call at start_ns on a board whose pacer is stopped and idle: a
// small exact model of the pacer, the converter and the library's accesses.
struct ModelBlock {
  // For each sample or scan stored: when the conversion that ended the
  // library's wait started (a pacer tick, for a served tick), and when each
  // stored entry's conversion started.
  std::vector<uint64_t> waited_ns;
  std::vector<uint64_t> entry_ns;
  bool timed_out = false;
  // The model stopped short, with very many ticks to each access of a pacer
  // faster than any converter: no guide to the board (timed_out too).
  bool gave_up = false;
  uint64_t end_ns = 0;  // the board's time when the library returns
};
ModelBlock RunModelBlock(const BoardTiming &timing, uint32_t divisor, uint32_t channels,
                         uint32_t scans, uint64_t start_ns = 0);

// The period at which samples (one channel) or scans arrive on average, in
// nanoseconds, over a long block: the pacer's period where every tick is
// served, longer where the converter or the library skips ticks. nullopt
// where the block would time out before two of them, or the model gave up.
std::optional<double> DeliveredPeriodNs(const BoardTiming &timing, uint32_t divisor,
                                        uint32_t channels);

}  // namespace velk::engine
