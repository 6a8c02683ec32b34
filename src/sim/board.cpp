#include "sim/board.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velk::sim {

namespace {

constexpr double kFullScaleVolts = 10.0;  // the input range at gain code 0, and the output range
constexpr double kCodesPerFullScale = 2048.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;
constexpr unsigned kFaults = Board::kFaultNeverReady | Board::kFaultAbsent;

// The data word of a sample: the 12-bit two's complement code, rounded to the
// nearest step and clipped at the range ends, under bits 15-12 set.
uint16_t DataWord(double volts, unsigned gain_code) {
  if (std::isnan(volts)) volts = 0;  // infinities that cancel, or a damaged shared board
  const double full_scale = kFullScaleVolts / (1u << gain_code);
  const double code = std::clamp(std::floor(volts / full_scale * kCodesPerFullScale + 0.5),
                                 -kCodesPerFullScale, kCodesPerFullScale - 1);
  return static_cast<uint16_t>(0xF000 | (static_cast<int>(code) & 0x0FFF));
}

}  // namespace

constinit Board private_board;
constinit Device device{&private_board, false};

namespace {

// An environment variable, ignored in secure-execution mode where the C library
// can tell.
const char *Variable(const char *name) {
#ifdef __GLIBC__
  return secure_getenv(name);
#else
  return std::getenv(name);
#endif
}

// The state an application leaves the board in, written at exit to the file
// VELK_SIM_EXIT_STATE names (appended; nothing without the variable, or in
// secure-execution mode). Defined after the board, so destroyed before it.
struct ExitState {
  constexpr ExitState() = default;
  ExitState(const ExitState &) = delete;
  ExitState &operator=(const ExitState &) = delete;
  ~ExitState() {
    const char *path = Variable("VELK_SIM_EXIT_STATE");
    if (path == nullptr || *path == '\0') return;
    std::FILE *out = std::fopen(path, "a");
    if (out == nullptr) return;
    uint64_t now = 0;
    uint64_t conversions = 0;
    CounterState counters[CounterTimer::kCounters] = {};
    WithBoard([&](Board &board) {
      now = board.Now();
      conversions = board.Conversions();
      for (unsigned n = 0; n < CounterTimer::kCounters; ++n)
        counters[n] = board.Counter(n);
    });
    std::fprintf(out, "time_ns %llu\nconversions %llu\n", static_cast<unsigned long long>(now),
                 static_cast<unsigned long long>(conversions));
    for (unsigned n = 0; n < CounterTimer::kCounters; ++n) {
      const CounterState &counter = counters[n];
      std::fprintf(out, "counter %u mode %u count %lu running %d\n", n, unsigned{counter.mode},
                   static_cast<unsigned long>(counter.count), counter.running ? 1 : 0);
    }
    std::fclose(out);
  }
};

constinit ExitState exit_state;

}  // namespace

void Board::Reset() {
  *this = Board();
}

void Board::RunEvents() {
  constexpr uint32_t kEventsPerWork = 4096;
  for (uint32_t events = 1;; ++events) {
    if (events % kEventsPerWork == 0) __atomic_store_n(&work_, work_ + 1, __ATOMIC_RELAXED);
    uint64_t tick = timer_.NextPacerTick();
    // Every tick up to the last access has run, so a tick further back than a
    // bus cycle is one another process wrote into a shared board: stopping
    // the pacer bounds this loop.
    if (tick <= now_ && now_ - tick >= bus_cycle_ns_) [[unlikely]] {
      timer_.StopPacer();
      tick = timer_.NextPacerTick();
    }
    // A conversion that ends when the next one starts still delivers its result.
    if (conversion_end_ <= now_ && conversion_end_ <= tick) {
      CompleteConversion();
    } else if (tick <= now_) {
      timer_.PacerTicked();
      if (abandon_on_start_ == 0) {
        if (conversion_end_ == kNever) StartConversion(tick, true);  // else the tick is ignored
      } else {
        const uint64_t following = timer_.NextPacerTick();
        if (following <= now_ && following - tick < conversion_ns_)
          conversion_end_ = kNever;  // abandoned by the following tick: no need to sample it
        else
          StartConversion(tick, true);
      }
    } else {
      break;
    }
  }
  UpdateNextEvent();
}

void Board::Idle(uint64_t ns) {
  const uint64_t end = now_ > UINT64_MAX - ns ? UINT64_MAX : now_ + ns;
  // From event to event, so that each tick runs at its time, as between
  // accesses (a tick left a bus cycle behind would read as a damaged board).
  while (now_ < end) {
    now_ = std::min(end, std::max(next_event_, now_ + 1));
    if (now_ >= next_event_) RunEvents();
    __atomic_store_n(&work_, work_ + 1, __ATOMIC_RELAXED);
  }
}

void Board::UpdateNextEvent() {
  next_event_ = std::min(conversion_end_, timer_.NextPacerTick());
}

// A conversion samples its channel when it starts. A start while another
// conversion runs is ignored, the running one going on to its end (a pacer
// faster than the converter delivers every second tick), unless the board is
// set to abandon the running conversion for the new one.
void Board::StartConversion(uint64_t at, bool paced) {
  converting_paced_ = paced ? 1 : 0;
  const unsigned channel = control_ & 0x0F;
  const unsigned gain_code = (control_ >> 4) & 3;
  converting_word_ = Ideal() ? DataWord(InputVolts(channel, at), gain_code)
                             : RealWord(InputVolts(channel, at), gain_code);
  conversion_end_ = (faults_ & kFaultNeverReady) != 0 ? kNever : at + conversion_ns_;
}

// The newest result replaces one not yet read, and the ready bit stays set.
// The replaced result is lost when the pacer started the new conversion; a
// program that starts one itself has set the unread result aside.
void Board::CompleteConversion() {
  if ((status_ & kReadyBit) != 0 && converting_paced_ != 0) ++overruns_;
  data_ = converting_word_;
  status_ = kReadyBit;
  ++conversions_;
  conversion_end_ = kNever;
}

double Board::InputVolts(unsigned channel, uint64_t at) {
  if (static_cast<int>(channel) == analog_loop_channel_) return DaVolts();
  if (analog_.bandwidth_hz > 0) {
    const double tau_s = 1 / (kTwoPi * analog_.bandwidth_hz);
    if (std::isfinite(tau_s) && tau_s > 0) return signals_.FilteredVolts(channel, at, tau_s);
  }
  return signals_.Volts(channel, at);
}

namespace {

// Where the transition into code k moves, in LSB: a fixed value in [-1, 1]
// for each code, the same on every run.
double EdgeShift(int code) {
  uint64_t z = static_cast<uint64_t>(code + 4096) * 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0;  // 2^52
}

}  // namespace

// The converter of the realistic path, in codes: gain error and offset, an
// S-shaped integral non-linearity (zero at 0 and the range ends, its peak a
// quarter of the range either side), input noise, then quantisation at
// transitions that each sit up to dnl/2 away from the ideal place, so that
// every code's width lies within 1 +- dnl.
uint16_t Board::RealWord(double volts, unsigned gain_code) {
  if (std::isnan(volts)) volts = 0;
  const double full_scale = kFullScaleVolts / (1u << gain_code);
  double x = volts / full_scale * kCodesPerFullScale;
  x = x * (1 + analog_.gain_error) + analog_.offset_lsb;
  x += analog_.inl_lsb *
       std::sin(kPi * std::clamp(x, -kCodesPerFullScale, kCodesPerFullScale) / kCodesPerFullScale);
  if (analog_.noise_lsb > 0) x += analog_.noise_lsb * signals_.Gaussian();
  if (std::isnan(x)) x = 0;  // errors another process wrote into a shared board
  x = std::clamp(x, -kCodesPerFullScale - 1, kCodesPerFullScale + 1);
  double code = std::floor(x + 0.5);
  if (analog_.dnl_lsb > 0) {
    const double half = analog_.dnl_lsb / 2;
    if (x < code - 0.5 + half * EdgeShift(static_cast<int>(code)))
      code -= 1;
    else if (x >= code + 0.5 + half * EdgeShift(static_cast<int>(code) + 1))
      code += 1;
  }
  code = std::clamp(code, -kCodesPerFullScale, kCodesPerFullScale - 1);
  return static_cast<uint16_t>(0xF000 | (static_cast<int>(code) & 0x0FFF));
}

namespace {

bool AnalogInRange(const velk_sim_analog &a) {
  const double values[] = {a.offset_lsb, a.gain_error, a.inl_lsb,
                           a.dnl_lsb,    a.noise_lsb,  a.bandwidth_hz};
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return std::fabs(a.offset_lsb) <= VELK_SIM_MAX_OFFSET_LSB &&
         std::fabs(a.gain_error) < VELK_SIM_MAX_GAIN_ERROR &&
         std::fabs(a.inl_lsb) <= VELK_SIM_MAX_INL_LSB && a.dnl_lsb >= 0 &&
         a.dnl_lsb <= VELK_SIM_MAX_DNL_LSB && a.noise_lsb >= 0 && a.bandwidth_hz >= 0;
}

}  // namespace

bool Board::SetAnalog(const velk_sim_analog &a) {
  if (!AnalogInRange(a)) return false;
  analog_ = a;
  return true;
}

double Board::DaVolts() const {
  const int code = static_cast<int>(da_word_ & 0x0FFF) - 0x800;  // the converter takes 12 bits
  return code * kFullScaleVolts / kCodesPerFullScale;
}

uint16_t Board::ReadRegister(uint16_t offset) {
  if ((faults_ & kFaultAbsent) != 0) return kFloatingWord;
  switch (offset) {
    case kStatusOffset:
      return status_;
    case kDataOffset:
      status_ = 0;
      return data_;
    case kDigitalOffset:
      // An 8-bit port: the upper byte of a word read floats.
      return static_cast<uint16_t>(0xFF00 |
                                   (digital_loop_ != 0 ? digital_output_ : digital_input_));
    default:
      return kFloatingWord;  // the output and counter/timer registers are write-only
  }
}

void Board::WriteRegister(uint16_t offset, uint16_t value, bool byte_wide) {
  if (offset >= kWindowSize || (faults_ & kFaultAbsent) != 0) return;
  const auto low_byte = static_cast<uint8_t>(value & 0xFF);
  switch (offset) {
    case kStatusOffset:
      // Any write is the software trigger.
      if (abandon_on_start_ != 0 || conversion_end_ == kNever) StartConversion(now_, false);
      break;
    case kDataOffset:
      control_ = low_byte;
      break;
    case kDigitalOffset:
      digital_output_ = low_byte;
      break;
    case kDaOffset:
      da_word_ = byte_wide ? static_cast<uint16_t>((da_word_ & 0xFF00) | low_byte) : value;
      break;
    case kCounter0Offset:
    case kCounter0Offset + 2:
    case kCounter2Offset:
      timer_.WriteData((offset - kCounter0Offset) / 2, low_byte, now_);
      break;
    case kTimerControlOffset:
      timer_.WriteControl(low_byte, now_);
      break;
    default:
      return;  // the odd addresses decode nothing
  }
  UpdateNextEvent();
}

void Board::Config(velk_sim_config &out) const {
  out.bus_cycle_ns = bus_cycle_ns_;
  out.conversion_ns = conversion_ns_;
  out.clock_hz = timer_.ClockHz();
  // A channel another process wrote into a shared board reads as no loopback.
  out.analog_loop = static_cast<unsigned>(analog_loop_channel_) < Signals::kChannels
                        ? analog_loop_channel_
                        : kNoLoopback;
  out.digital_loop = digital_loop_ != 0 ? 1 : 0;
  out.digital_input = digital_input_;
  out.faults = faults_;
  out.abandon_on_start = abandon_on_start_ != 0 ? 1 : 0;
  out.seed = signals_.SeedSet();
  for (unsigned c = 0; c < Signals::kChannels; ++c)
    out.playback[c] = signals_.Hold(c) ? VELK_SIM_PLAY_HOLD : VELK_SIM_PLAY_LINEAR;
}

bool Board::Valid(size_t recording_capacity) const {
  const bool settings = bus_cycle_ns_ != 0 && (faults_ & ~kFaults) == 0 &&
                        analog_loop_channel_ >= kNoLoopback &&
                        analog_loop_channel_ < static_cast<int>(Signals::kChannels) &&
                        AnalogInRange(analog_) && abandon_on_start_ <= 1 && digital_loop_ <= 1;
  // The converter: a result is a data word, the ready bit alone is the status.
  const bool converter = (status_ == 0 || status_ == kReadyBit) && (data_ & 0xF000) == 0xF000 &&
                         converting_paced_ <= 1;
  // Events up to now have run, but for some of the last access's own cycle
  // where it was cut short; no conversion runs on a board that never gets ready.
  const bool conversion = conversion_end_ == kNever ||
                          ((faults_ & kFaultNeverReady) == 0 &&
                           (conversion_end_ > now_ || now_ - conversion_end_ < bus_cycle_ns_));
  return settings && converter && conversion && timer_.Valid(now_, bus_cycle_ns_) &&
         next_event_ == std::min(conversion_end_, timer_.NextPacerTick()) &&
         signals_.Valid(recording_capacity);
}

void Board::Recompute() {
  timer_.Recompute();
  UpdateNextEvent();
}

bool Board::SetBusCycle(uint32_t ns) {
  if (ns == 0) return false;
  bus_cycle_ns_ = ns;
  return true;
}

bool Board::SetClock(uint32_t hz) {
  if (hz == 0) return false;
  timer_.SetClock(hz, now_);
  UpdateNextEvent();
  return true;
}

bool Board::LoopAnalog(int channel) {
  if (channel < kNoLoopback || channel >= static_cast<int>(Signals::kChannels)) return false;
  analog_loop_channel_ = channel;
  return true;
}

bool Board::SetFaults(unsigned faults) {
  if ((faults & ~kFaults) != 0) return false;
  faults_ = faults;
  if ((faults_ & kFaultNeverReady) != 0) {
    status_ = 0;
    conversion_end_ = kNever;
    UpdateNextEvent();
  }
  return true;
}

}  // namespace velk::sim
