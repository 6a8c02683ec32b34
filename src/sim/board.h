// The simulated board behind the bench: an A/D converter with 16 signal
// sources, an 8254 counter/timer whose counters 0 and 1 pace conversions, a
// 12-bit analog output and an 8-bit digital port, in simulated time.
//
// Every access, inside the board's ports or not, lasts one bus cycle. Time is
// an integer count of nanoseconds and moves only with accesses, never with the
// host's clock. The board keeps the time of its next event (a pacer tick or the
// end of a conversion) so that an access does no more than add a cycle and
// compare; events and signals are worked out only when one falls due.
//
// The board answers at the base address the port bus last opened it at (the
// library's base), as if its address switches were set to match.
#pragma once

#include <atomic>
#include <cstdint>

#include "sim/counter_timer.h"
#include "sim/signals.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace velk::sim {

class Board {
 public:
  static constexpr uint32_t kDefaultBusCycleNs = 1000;
  static constexpr uint32_t kDefaultConversionNs = 4000;
  static constexpr uint8_t kDefaultDigitalInput = 0xA5;
  static constexpr int kNoLoopback = -1;
  static constexpr unsigned kFaultNeverReady = VELK_SIM_FAULT_NEVER_READY;
  static constexpr unsigned kFaultAbsent = VELK_SIM_FAULT_ABSENT;

  void Reset();
  // Sets the address switches: the board answers at base .. base + 15.
  void SetBase(uint16_t base) { base_ = base; }

  uint8_t Read8(uint16_t port) {
    Tick();
    const uint16_t offset = Offset(port);
    if (offset >= kWindowSize) return kFloatingByte;
    return static_cast<uint8_t>(ReadRegister(offset));
  }

  uint16_t Read16(uint16_t port) {
    Tick();
    const uint16_t offset = Offset(port);
    // The status poll is the access the library makes most by far.
    if (offset == kStatusOffset && faults_ == 0) [[likely]]
      return status_;
    if (offset >= kWindowSize) return kFloatingWord;
    return ReadRegister(offset);
  }

  void Write8(uint16_t port, uint8_t value) {
    Tick();
    WriteRegister(Offset(port), value, true);
  }
  void Write16(uint16_t port, uint16_t value) {
    Tick();
    WriteRegister(Offset(port), value, false);
  }

  // Lets ns of time pass without an access, event by event.
  void Idle(uint64_t ns);

  // Settings.
  Signals &signals() { return signals_; }
  bool SetBusCycle(uint32_t ns);
  void SetConversionTime(uint32_t ns) { conversion_ns_ = ns; }
  void AbandonOnStart(bool on) { abandon_on_start_ = on ? 1 : 0; }
  bool SetClock(uint32_t hz);
  bool LoopAnalog(int channel);
  void LoopDigital(bool on) { digital_loop_ = on ? 1 : 0; }
  void SetDigitalInput(uint8_t pattern) { digital_input_ = pattern; }
  bool SetFaults(unsigned faults);

  // The analog path: ideal (all zero, the default) or with the errors of a real converter.
  bool SetAnalog(const velk_sim_analog &analog);
  const velk_sim_analog &Analog() const { return analog_; }

  // The settings above, as velk_sim_get_config gives them.
  void Config(velk_sim_config &out) const;

  // A board in shared memory is checked whole before a process uses it:
  // every value in its range, and the times of the next events those the
  // rest of the state gives (recording_capacity: the values a recording can
  // hold there).
  bool Valid(size_t recording_capacity) const;
  // Works the times of the next events out again, after a holder of the
  // shared board's lock died in the middle of changing them.
  void Recompute();

  // A count the board's work moves on while a single access runs long (many
  // pacer ticks in one bus cycle), so that a process waiting for a shared
  // board's lock sees its holder make progress. Read while another process
  // holds the board.
  uint32_t Work() const { return __atomic_load_n(&work_, __ATOMIC_RELAXED); }

  // State.
  uint64_t Now() const { return now_; }
  uint8_t ControlRegister() const { return control_; }
  uint16_t DaWord() const { return da_word_; }
  double DaVolts() const;
  uint8_t DigitalOutput() const { return digital_output_; }
  CounterState Counter(unsigned counter) const { return timer_.State(counter, now_); }
  uint64_t Conversions() const { return conversions_; }
  uint64_t Overruns() const { return overruns_; }

 private:
  static constexpr uint16_t kStatusOffset = 0;
  static constexpr uint16_t kDataOffset = 2;
  static constexpr uint16_t kDigitalOffset = 4;
  static constexpr uint16_t kDaOffset = 6;
  static constexpr uint16_t kCounter0Offset = 8;
  static constexpr uint16_t kCounter2Offset = 12;
  static constexpr uint16_t kTimerControlOffset = 14;
  static constexpr uint16_t kReadyBit = 0x80;
  // What a read finds where nothing drives the bus.
  static constexpr uint8_t kFloatingByte = 0xFF;
  static constexpr uint16_t kFloatingWord = 0xFFFF;

  static constexpr uint16_t kWindowSize = VELKIO_PORT_WINDOW;

  uint16_t Offset(uint16_t port) const { return static_cast<uint16_t>(port - base_); }

  void Tick() {
    now_ += bus_cycle_ns_;
    if (now_ >= next_event_) [[unlikely]]
      RunEvents();
  }
  void RunEvents();
  void UpdateNextEvent();

  uint16_t ReadRegister(uint16_t offset);
  void WriteRegister(uint16_t offset, uint16_t value, bool byte_wide);

  void StartConversion(uint64_t at, bool paced);
  void CompleteConversion();
  double InputVolts(unsigned channel, uint64_t at);
  uint16_t RealWord(double volts, unsigned gain_code);
  bool Ideal() const {
    return analog_.offset_lsb == 0 && analog_.gain_error == 0 && analog_.inl_lsb == 0 &&
           analog_.dnl_lsb == 0 && analog_.noise_lsb == 0 && analog_.bandwidth_hz == 0;
  }

  uint16_t base_ = VELKIO_LOAD_BASE;

  // Time.
  uint64_t now_ = 0;
  uint64_t next_event_ = kNever;
  uint32_t bus_cycle_ns_ = kDefaultBusCycleNs;
  uint32_t conversion_ns_ = kDefaultConversionNs;

  // The converter.
  uint8_t control_ = 0;
  uint16_t status_ = 0;
  uint16_t data_ = 0xF000;  // the word of a 0 V sample
  uint64_t conversion_end_ = kNever;
  uint16_t converting_word_ = 0;
  // Flags are bytes tested against 0 here: any byte a shared board holds is a
  // value, where a bool other than 0 or 1 would not be.
  uint8_t converting_paced_ = 0;  // the running conversion was started by the pacer
  uint8_t abandon_on_start_ = 0;  // a start abandons a running conversion (else it is ignored)
  velk_sim_analog analog_ = {};
  uint64_t conversions_ = 0;
  uint32_t work_ = 0;  // see Work()
  uint64_t overruns_ = 0;
  Signals signals_;

  CounterTimer timer_;

  // Analog output (0 V at power-on) and digital port.
  uint16_t da_word_ = 0x0800;
  uint8_t digital_output_ = 0;
  uint8_t digital_input_ = kDefaultDigitalInput;
  uint8_t digital_loop_ = 0;
  int analog_loop_channel_ = kNoLoopback;

  unsigned faults_ = 0;
};

// The board this process's accesses reach: its own, or one that processes
// share through a named mapping (shared_board_posix.cpp). A shared board is
// locked for each access and each setting, or lent to the one process using
// it, so that processes interleave access by access; the process's own board
// takes no lock.
struct Device {
  Board *board;
  bool shared;
};
extern Device device;

// The process's own board, apart from the bench so that the bench's large
// tables stay zero at load.
extern Board private_board;

// The shared board's lock, out of line: the private path carries no lock code.
void LockSharedBoard();
void UnlockSharedBoard();

// The bus accesses of a shared board, each under its lock. Out of line and
// taking plain numbers, so that the private access inlined into every sample
// loop stays a load, a test and the board's own steps. Each access sets the
// board's base to the one this process's port bus last opened it at: no
// access of its own for the opening.
void OpenSharedBoard(uint16_t base);
uint8_t SharedRead8(uint16_t port);
uint16_t SharedRead16(uint16_t port);
void SharedWrite8(uint16_t port, uint8_t value);
void SharedWrite16(uint16_t port, uint16_t value);

// A shared board lent to this process (shared_board_posix.cpp): the words of
// the board's header that say whom it is lent to and that its owner is inside
// an access, and this process's token (words of the process's own, never
// lent, while it has none). An owner's access enters and leaves
// inline, a call costing as much again; everything else is out of line.
struct Loan {
  std::atomic<uint32_t> *lent;
  std::atomic<uint32_t> *busy;
  uint32_t token;
};
extern Loan loan;

// Enters an access as the owner of the shared board: false where it is not
// lent to this process, or asked back (the out-of-line access gives it back).
inline bool EnterLoan() {
  // Taken into registers, which the compiler's fence below leaves alone.
  std::atomic<uint32_t> &lent = *loan.lent;
  std::atomic<uint32_t> &busy = *loan.busy;
  const uint32_t token = loan.token;
  if (lent.load(std::memory_order_relaxed) != token) [[unlikely]]
    return false;
  busy.store(1, std::memory_order_relaxed);
  // Ordered against a recall by the recaller's barrier: only the compiler must
  // keep the store above and the load below apart.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (lent.load(std::memory_order_acquire) == token) [[likely]]
    return true;
  busy.store(0, std::memory_order_release);
  return false;
}
inline void LeaveLoan() {
  loan.busy->store(0, std::memory_order_release);
}

// One bus access to the board this process's accesses reach.
inline uint8_t BoardRead8(uint16_t port) {
  if (device.shared) [[unlikely]] {
    if (!EnterLoan()) return SharedRead8(port);
    const uint8_t value = device.board->Read8(port);
    LeaveLoan();
    return value;
  }
  return device.board->Read8(port);
}
inline uint16_t BoardRead16(uint16_t port) {
  if (device.shared) [[unlikely]] {
    if (!EnterLoan()) return SharedRead16(port);
    const uint16_t value = device.board->Read16(port);
    LeaveLoan();
    return value;
  }
  return device.board->Read16(port);
}
inline void BoardWrite8(uint16_t port, uint8_t value) {
  if (device.shared) [[unlikely]] {
    if (!EnterLoan()) return SharedWrite8(port, value);
    device.board->Write8(port, value);
    return LeaveLoan();
  }
  device.board->Write8(port, value);
}
inline void BoardWrite16(uint16_t port, uint16_t value) {
  if (device.shared) [[unlikely]] {
    if (!EnterLoan()) return SharedWrite16(port, value);
    device.board->Write16(port, value);
    return LeaveLoan();
  }
  device.board->Write16(port, value);
}

// Runs f on a shared board, under its lock; out of line, as the accesses are.
template <class F>
[[gnu::noinline]] auto WithSharedBoard(F f) {
  struct Lock {
    Lock() { LockSharedBoard(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock() { UnlockSharedBoard(); }
  } lock;
  return f(*device.board);
}

// Runs f on the board, under the lock where the board is shared.
template <class F>
inline auto WithBoard(F f) {
  if (!device.shared) [[likely]]
    return f(*device.board);
  return WithSharedBoard(f);
}

}  // namespace velk::sim
