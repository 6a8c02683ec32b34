// The streaming acquisition engine: the pacer started once and left running,
// and the result of every tick collected in turn through the library's own
// exported functions, for as long as the run lasts. Sample k of a run lies
// exactly k pacer periods after sample 0, however long the run; a tick whose
// result the reader did not take in time is counted and never hidden.
//
// One channel: SetADChanVelk selects it, SetTimerVelk loads the pacer (counter
// 0 with 4, counter 1 with the divisor, both in mode 2: the library's own
// block opening), then ADWaitReadVelk takes each tick's result; StopTimerVelk
// (0) stops the pacer at the end. A list: each tick converts the first
// channel, which ADWaitReadVelk collects; ADChanVelk converts the others in
// list order, and SetADChanVelk selects the first again for the next tick.
//
// A missed tick is told from the board's clock: the simulated board's own
// time, or the host's monotonic clock for the real board (which keeps no
// overrun flag). A result read later than the next tick's result could have
// replaced it is counted as a miss, and placed at the tick it most likely
// came from.
//
// Used by the velkio tool and by the Python binding's compiled module; it
// throws nothing, so that either can call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/pacer_model.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace velk::engine {

// The exported functions the engine calls, resolved by the caller from the
// library it loaded.
struct LibraryCalls {
  decltype(&::SetTimerVelk) SetTimerVelk = nullptr;
  decltype(&::StopTimerVelk) StopTimerVelk = nullptr;
  decltype(&::SetADChanVelk) SetADChanVelk = nullptr;
  decltype(&::ADChanVelk) ADChanVelk = nullptr;
  decltype(&::ADWaitReadVelk) ADWaitReadVelk = nullptr;
};

// The board's clock. For the simulated board its time and the control that
// lets time pass (velk_sim_time_ns, velk_sim_idle); both null for the real
// board, whose clock is the host's.
struct BoardClock {
  decltype(&::velk_sim_time_ns) sim_time_ns = nullptr;
  decltype(&::velk_sim_idle) sim_idle = nullptr;
};

// A level crossing to start at (one channel only): the library's rules
// exactly, strict and signed, between consecutive samples, with the level
// clamped to -2047..2046.
struct TriggerSettings {
  int16_t level = 0;
  bool rising = true;
  uint32_t pre = 0;                 // samples before the crossing kept
  uint64_t search_ticks = 1000000;  // samples examined at most
};

struct StreamSettings {
  std::vector<uint16_t> channels;  // 1 to kMaxStreamChannels
  uint32_t divisor = 500;          // 1 to 65536
  BoardTiming timing;
  uint32_t average = 1;           // ticks averaged into each output scan
  std::optional<uint64_t> scans;  // output scans to take; nullopt: until stopped
  std::optional<TriggerSettings> trigger;
  // The simulated board's time follows the host's clock (as the real board's
  // does); else it runs as fast as the host takes its results.
  bool real_time = false;
  // End the run at the first missed tick (for outputs that promise an even
  // grid), else count it and go on.
  bool stop_at_gap = false;
};

inline constexpr size_t kMaxStreamChannels = 16;
inline constexpr uint32_t kMaxPre = 65535;
inline constexpr uint32_t kMaxAverage = 1u << 24;
// Output scans longest at a time, in pacer time: a caller is answered at
// least this often.
inline constexpr double kChunkSeconds = 0.25;
// On the simulated board in real time, a reader further behind the host's
// clock than this lets the board's time catch up, missing the ticks between,
// as the real board would not have waited.
inline constexpr uint64_t kRealTimeSlackNs = 20'000'000;

// Why a streamed run's rule refuses a rate, or nothing: what the engine can
// serve with timing.
enum class Refusal {
  kNone,
  kChannels,     // no channel, or more than kMaxStreamChannels
  kDivisor,      // outside 1..65536
  kAverage,      // 0
  kConversion,   // a list whose software conversions outlast ADChanVelk's 10 status reads
  kTooFast,      // not every tick is served (a scan does not fit in one period)
  kTriggerList,  // a trigger on more than one channel, or averaged
  kPre,          // more pre-trigger samples than kMaxPre
};
Refusal Check(const StreamSettings &setup);

// Whether the engine serves every tick at divisor with channels channels: a
// single channel as the library's paced blocks do; a list when its scan,
// started by the tick, has ended before the next tick.
bool StreamServesEveryTick(const BoardTiming &timing, uint32_t divisor, uint32_t channels);
// The fastest divisor that does; nullopt where none does.
std::optional<uint32_t> FastestStreamDivisor(const BoardTiming &timing, uint32_t channels);
// Where the conversion of entry i of a scan starts after the tick that
// starts the scan, in nanoseconds, at the latest (the wait's status read
// that sees the tick's result comes up to a bus cycle after it): 0 for the
// first entry.
std::vector<double> ScanOffsetsNs(const BoardTiming &timing, uint32_t channels);

// Pacer period in nanoseconds at divisor.
double TickPeriodNs(const BoardTiming &timing, uint32_t divisor);

enum class State {
  kIdle,        // not started
  kSearching,   // looking for the trigger's crossing
  kRunning,     // storing
  kComplete,    // every planned scan taken
  kTimedOut,    // a result did not become ready
  kNoCrossing,  // the search ended without a crossing
  kGap,         // a missed tick ended the run (stop_at_gap)
  kStopped,     // Stop() before the end
};

// Output scans stored by one Take: consecutive ticks (a gap starts a new
// chunk), or pre-trigger samples with the crossing.
struct Chunk {
  uint32_t scans = 0;
  uint64_t first_tick = 0;  // pacer tick of the first scan (of its first averaged tick)
};

class Stream {
 public:
  Stream(const LibraryCalls &lib, const BoardClock &clock, StreamSettings setup);
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  ~Stream() { Stop(); }

  // Selects the channel and starts the pacer. False, touching no port, where
  // Check refuses the setup.
  bool Start();
  // Stores up to max_scans output scans (max_scans x width codes; at least
  // the trigger's pre + 1) into out,
  // of consecutive ticks, and returns them; returns sooner at a gap, at the
  // end of the run, and after kChunkSeconds of pacer time (with no scans
  // while a trigger search goes on). Nothing once the run has ended.
  Chunk Take(int16_t *out, uint32_t max_scans);
  // Stops the pacer (once; the end of a run stops it too).
  void Stop();

  State state() const { return state_; }
  bool ended() const { return state_ > State::kRunning; }
  const StreamSettings &setup() const { return setup_; }
  size_t width() const { return setup_.channels.size(); }
  double period_ns() const { return period_ns_; }  // of a tick
  uint64_t scans_taken() const { return taken_; }  // output scans
  uint64_t ticks_missed() const { return missed_; }
  // Ticks missed while a trigger searched (no sample of them was kept).
  uint64_t search_ticks_missed() const { return search_missed_; }
  // The first missed tick, and the tick after it that was read, once one was.
  std::optional<uint64_t> first_gap() const { return first_gap_; }
  uint64_t ticks_searched() const { return searched_; }
  // The tick whose sample completed the crossing, once found.
  std::optional<uint64_t> crossing_tick() const { return crossing_tick_; }
  // Pre-trigger samples stored before the crossing sample.
  uint32_t pre_taken() const { return pre_taken_; }
  // Where a time-out struck: the list entry whose conversion was not ready.
  size_t timeout_entry() const { return timeout_entry_; }

 private:
  uint64_t Now() const;
  void FollowHostClock();
  // The tick whose result a data read at board time read_ns took; negative
  // for a result from before the first tick.
  int64_t TickOf(uint64_t read_ns);
  // Whether the tick after tick may have come before a scan's last access at end_ns.
  bool Overlapped(uint64_t tick, uint64_t end_ns) const;
  // Takes the result of the next tick into scan_ (a whole scan); false on a
  // time-out. Sets tick_ to the tick it came from.
  bool NextScan();
  // Takes first, read at board time read_ns, into scan_[0] and its tick into
  // tick_; false where it is dropped (from before the first tick, or stale).
  bool Accept(int16_t first, uint64_t read_ns);
  // One channel, each tick stored as it comes, on the simulated board in fast
  // mode: stores the results of the ticks from expected_ on into out, up to
  // room of them, with nothing but the wait, the clock and the store for each
  // (NextScan's and Take's work for a result of the tick expected). Stops at a
  // time-out, ending the run, or at a result of another tick, which it leaves
  // pending for Take's loop; drops a result as NextScan does. Returns the
  // scans stored.
  uint32_t TakeInTurn(int16_t *out, uint32_t room);
  bool Search(int16_t *out, uint32_t max_scans, Chunk &chunk);
  void End(State state);

  LibraryCalls lib_;
  BoardClock clock_;
  StreamSettings setup_;
  State state_ = State::kIdle;
  double period_ns_ = 0;
  uint64_t bus_ns_ = 0;
  uint64_t chunk_ticks_ = 1;  // ticks a Take works through at most: kChunkSeconds
  uint32_t budget_ = 0;
  std::vector<int16_t> scan_;
  std::vector<int64_t> sums_;
  // The clock: the first result's read minus the ticks since, at least over
  // every result read (the earliest sets it), from which each read's tick is told.
  bool have_origin_ = false;
  double origin_ns_ = 0;
  uint64_t host_origin_ns_ = 0;  // real time: the host's clock at the first result
  uint64_t board_origin_ns_ = 0;
  PacerGrid grid_;         // the simulated board's ticks, exactly
  TickCursor cursor_;      // on grid_, for TakeInTurn
  uint64_t expected_ = 0;  // the tick whose result comes next
  uint64_t lowest_ = 0;    // results of earlier ticks are stale: dropped
  bool pending_ = false;   // scan_ holds a result not yet handed on
  uint64_t tick_ = 0;      // the tick of the scan just taken
  uint64_t taken_ = 0;
  uint64_t goal_ = 0;  // output scans the run takes in all, with a plan
  uint64_t missed_ = 0;
  uint64_t search_missed_ = 0;
  std::optional<uint64_t> first_gap_;
  // Averaging: ticks summed so far, and the tick the sum began at.
  uint32_t summed_ = 0;
  uint64_t sum_tick_ = 0;
  // Trigger.
  bool have_previous_ = false;
  int16_t previous_ = 0;
  uint64_t searched_ = 0;
  std::vector<int16_t> ring_;  // the last pre samples of the search
  size_t ring_next_ = 0;
  size_t ring_fill_ = 0;
  std::optional<uint64_t> crossing_tick_;
  uint32_t pre_taken_ = 0;
  size_t timeout_entry_ = 0;
  bool pacer_running_ = false;
};

// The level as the library uses it: 2047 and above as 2046, -2048 and below
// as -2047.
int16_t ClampLevel(int16_t level);
// Whether previous then current cross level (already clamped) in the given
// direction: both comparisons strict and signed.
bool Crosses(int16_t previous, int16_t current, int16_t level, bool rising);

}  // namespace velk::engine
