// The test bench's exported controls.
#include <algorithm>

#include "core/export.h"
#include "core/state.h"
#include "sim/bench.h"
#include "velkio_sim.h"

using velk::sim::bench;

// Resets the bench first, then the library's own state, so both start over together.
VELK_API void velk_sim_reset(void) {
  bench.Reset();
  velk::ResetLibraryState();
}

// An empty script never reaches the bench, so values may be null when count is 0.
VELK_API void velk_sim_script(uint16_t port, const uint16_t *values, size_t count) {
  if (count != 0) bench.Script(port, values, count);
}

VELK_API void velk_sim_script_default(uint16_t port, uint16_t value) {
  bench.ScriptDefault(port, value);
}

VELK_API void velk_sim_trace_enable(int on) {
  bench.EnableTrace(on != 0);
}

VELK_API size_t velk_sim_trace_count(void) {
  return bench.Trace().size();
}

// Copies at most max events starting at index first and returns how many it copied; a first at or
// past the end copies nothing. For example, with 10 events, first 8 and max 4, it copies events 8
// and 9 and returns 2. out must have room for max events.
VELK_API size_t velk_sim_trace(velk_sim_event *out, size_t first, size_t max) {
  const auto &trace = bench.Trace();
  if (first >= trace.size()) return 0;
  const size_t copied = std::min(max, trace.size() - first);
  std::copy_n(trace.begin() + static_cast<std::ptrdiff_t>(first), copied, out);
  return copied;
}

VELK_API void velk_sim_trace_clear(void) {
  bench.ClearTrace();
}

VELK_API uint64_t velk_sim_count(enum velk_sim_op op, uint16_t port) {
  return bench.Count(op, port);
}

VELK_API int velk_sim_interrupts_enabled(void) {
  return bench.InterruptsOn() ? 1 : 0;
}

// Any non-zero value turns interrupts on.
VELK_API void velk_sim_set_interrupts(int enabled) {
  bench.ForceInterrupts(enabled != 0);
}

// The simulated board's settings and state.

using velk::sim::Board;
using velk::sim::WithBoard;

namespace {

// Every int setter below returns this: 0 when the board took the change, -1 otherwise.
int Result(bool ok) {
  return ok ? 0 : -1;
}

}  // namespace

// A null signal returns -1 before Set is called. Set rejects a channel of 16 or more and any value
// out of range, changing nothing. Once accepted, the channel's recording count is set to 0, so a
// recording on that channel stops playing.
VELK_API int velk_sim_set_signal(uint16_t channel, const velk_sim_signal *signal) {
  return WithBoard([&](Board &board) {
    return Result(signal != nullptr && board.signals().Set(channel, *signal));
  });
}

VELK_API int velk_sim_get_signal(uint16_t channel, velk_sim_signal *out) {
  return WithBoard(
      [&](Board &board) { return Result(out != nullptr && board.signals().Get(channel, *out)); });
}

// Returns -1 and keeps the old input for a null or empty array, a rate that is not above 0 or is
// past the highest rate, any non-finite value, or a count the recording store cannot hold. On
// success the stored signal's frequency is rate divided by count; 1000 values at 10 kHz loop at 10
// Hz.
VELK_API int velk_sim_set_waveform(uint16_t channel, const double *volts, size_t count,
                                   double sample_rate_hz) {
  return WithBoard([&](Board &board) {
    return Result(board.signals().SetWaveform(channel, volts, count, sample_rate_hz));
  });
}

// An unknown mode is refused before the board is touched.
VELK_API int velk_sim_set_playback(uint16_t channel, int mode) {
  if (mode != VELK_SIM_PLAY_LINEAR && mode != VELK_SIM_PLAY_HOLD) return -1;
  return WithBoard([&](Board &board) {
    return Result(board.signals().SetHold(channel, mode == VELK_SIM_PLAY_HOLD));
  });
}

VELK_API void velk_sim_abandon_on_start(int on) {
  WithBoard([&](Board &board) { board.AbandonOnStart(on != 0); });
}

// Restarts the noise generator from seed and records that seed, so the same calls give the same
// noise again.
VELK_API void velk_sim_set_seed(uint64_t seed) {
  WithBoard([&](Board &board) { board.signals().Seed(seed); });
}

VELK_API int velk_sim_set_bus_cycle_ns(uint32_t ns) {
  return WithBoard([&](Board &board) { return Result(board.SetBusCycle(ns)); });
}

VELK_API void velk_sim_set_conversion_ns(uint32_t ns) {
  WithBoard([&](Board &board) { board.SetConversionTime(ns); });
}

VELK_API int velk_sim_set_clock_hz(uint32_t hz) {
  return WithBoard([&](Board &board) { return Result(board.SetClock(hz)); });
}

VELK_API int velk_sim_loop_analog(int channel) {
  return WithBoard([&](Board &board) { return Result(board.LoopAnalog(channel)); });
}

VELK_API void velk_sim_loop_digital(int on) {
  WithBoard([&](Board &board) { board.LoopDigital(on != 0); });
}

VELK_API void velk_sim_set_digital_input(uint8_t pattern) {
  WithBoard([&](Board &board) { board.SetDigitalInput(pattern); });
}

VELK_API int velk_sim_set_faults(unsigned faults) {
  return WithBoard([&](Board &board) { return Result(board.SetFaults(faults)); });
}

// The realistic profile fills all six fields of the analog settings, while the ideal profile
// leaves them all zero. Any other profile returns -1 without touching the board.
VELK_API int velk_sim_set_profile(int profile) {
  velk_sim_analog analog{};
  if (profile == VELK_SIM_REALISTIC)
    analog = {1.5, 0.001, 0.75, 0.5, 0.35, 250000.0};
  else if (profile != VELK_SIM_IDEAL)
    return -1;
  return WithBoard([&](Board &board) { return Result(board.SetAnalog(analog)); });
}

VELK_API int velk_sim_set_analog(const velk_sim_analog *analog) {
  if (analog == nullptr) return -1;
  return WithBoard([&](Board &board) { return Result(board.SetAnalog(*analog)); });
}

VELK_API int velk_sim_get_analog(velk_sim_analog *out) {
  if (out == nullptr) return -1;
  *out = WithBoard([](Board &board) { return board.Analog(); });
  return 0;
}

VELK_API int velk_sim_get_config(velk_sim_config *out) {
  if (out == nullptr) return -1;
  WithBoard([&](Board &board) { board.Config(*out); });
  return 0;
}

// A channel of 16 or more gives count 0 and rate 0. With a null out, max becomes 0, so only the
// count and rate come back. The return value is the recording's full length even when max is
// smaller, so a caller can size its buffer. The rate is 0 whenever there is no recording.
VELK_API size_t velk_sim_get_waveform(uint16_t channel, double *out, size_t max,
                                      double *sample_rate_hz) {
  double rate = 0;
  size_t count = 0;
  if (channel < velk::sim::Signals::kChannels)
    count = WithBoard([&](Board &board) {
      return board.signals().Recording(channel, out, out == nullptr ? 0 : max, rate);
    });
  if (sample_rate_hz != nullptr) *sample_rate_hz = rate;
  return count;
}

VELK_API uint64_t velk_sim_time_ns(void) {
  return WithBoard([&](Board &board) { return board.Now(); });
}

VELK_API uint8_t velk_sim_control_register(void) {
  return WithBoard([&](Board &board) { return board.ControlRegister(); });
}

VELK_API uint16_t velk_sim_da_word(void) {
  return WithBoard([&](Board &board) { return board.DaWord(); });
}

VELK_API double velk_sim_da_volts(void) {
  return WithBoard([&](Board &board) { return board.DaVolts(); });
}

VELK_API uint8_t velk_sim_digital_output(void) {
  return WithBoard([&](Board &board) { return board.DigitalOutput(); });
}

// A counter number out of range returns -1 before the board is read; running is reported as 0 or
// 1.
VELK_API int velk_sim_get_counter(uint16_t counter, velk_sim_counter *out) {
  if (out == nullptr || counter >= velk::sim::CounterTimer::kCounters) return -1;
  const velk::sim::CounterState state =
      WithBoard([&](Board &board) { return board.Counter(counter); });
  out->mode = state.mode;
  out->count = state.count;
  out->running = state.running ? 1 : 0;
  out->output_hz = state.output_hz;
  return 0;
}

VELK_API uint64_t velk_sim_conversions(void) {
  return WithBoard([&](Board &board) { return board.Conversions(); });
}

VELK_API uint64_t velk_sim_overruns(void) {
  return WithBoard([&](Board &board) { return board.Overruns(); });
}

// A time past the idle limit returns -1, and the board's time does not move.
VELK_API int velk_sim_idle(uint64_t ns) {
  if (ns > VELK_SIM_MAX_IDLE_NS) return -1;
  WithBoard([&](Board &board) { board.Idle(ns); });
  return 0;
}
