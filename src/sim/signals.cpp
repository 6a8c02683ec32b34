#include "sim/signals.h"

#include <algorithm>
#include <cmath>

namespace velk::sim {

constinit Recordings recordings;

double *Recordings::Reserve(unsigned channel, size_t count) {
  if (shared_ != nullptr)
    return count <= kSharedCapacity ? shared_ + channel * kSharedCapacity : nullptr;
  if (count > kMaxOwn) return nullptr;
  own_[channel].resize(count);
  own_[channel].shrink_to_fit();
  return own_[channel].data();
}

namespace {

constexpr uint64_t kNsPerSecond = 1000000000;
constexpr double kTwoPi = 6.283185307179586476925;

bool Finite(double x) {
  return std::isfinite(x);
}

double Fraction(double x) {
  return x - std::floor(x);
}

// Nanoseconds as a count: 0 for NaN or less, max from max up (a double
// beyond the count's range has no conversion).
uint64_t WholeNs(double ns, uint64_t max) {
  if (!(ns > 0)) return 0;
  if (ns >= static_cast<double>(max)) return max;
  return static_cast<uint64_t>(ns);
}

bool Rate(double hz) {
  return Finite(hz) && hz > 0 && hz <= Signals::kMaxRateHz;
}

// A signal's wave DC up to last_wave and its numbers finite, the frequency
// 0 up to the highest rate and the noise 0 or more.
bool SignalInRange(const velk_sim_signal &s, int last_wave) {
  return s.wave >= VELK_SIM_DC && s.wave <= last_wave && Finite(s.amplitude_v) &&
         Finite(s.offset_v) && Finite(s.phase_deg) && Finite(s.frequency_hz) &&
         s.frequency_hz >= 0 && s.frequency_hz <= Signals::kMaxRateHz && Finite(s.noise_v) &&
         s.noise_v >= 0;
}

// Where in its period a signal of frequency_hz is at time_ns, from 0 up to 1.
// Whole seconds and the nanoseconds past them are taken apart so that hours of
// simulated time keep nanosecond precision.
double PhaseAt(double frequency_hz, double phase_deg, uint64_t time_ns) {
  const double seconds = static_cast<double>(time_ns / kNsPerSecond);
  const double rest_ns = static_cast<double>(time_ns % kNsPerSecond);
  return Fraction(Fraction(frequency_hz * seconds) + frequency_hz * rest_ns / 1e9 +
                  phase_deg / 360.0);
}

}  // namespace

bool Signals::Set(unsigned channel, const velk_sim_signal &signal) {
  if (channel >= kChannels || !SignalInRange(signal, VELK_SIM_SAWTOOTH)) return false;
  signals_[channel] = signal;
  recorded_count_[channel] = 0;
  return true;
}

bool Signals::SetWaveform(unsigned channel, const double *volts, size_t count, double rate_hz) {
  if (channel >= kChannels || volts == nullptr || count == 0) return false;
  if (!Rate(rate_hz)) return false;
  for (size_t i = 0; i < count; ++i)
    if (!Finite(volts[i])) return false;
  double *slot = recordings.Reserve(channel, count);
  if (slot == nullptr) return false;
  std::copy_n(volts, count, slot);
  recorded_count_[channel] = static_cast<uint32_t>(count);
  recorded_rate_hz_[channel] = rate_hz;
  signals_[channel] = {VELK_SIM_WAVEFORM, 0.0, rate_hz / static_cast<double>(count), 0.0, 0.0, 0.0};
  return true;
}

bool Signals::Get(unsigned channel, velk_sim_signal &out) const {
  if (channel >= kChannels) return false;
  out = signals_[channel];
  return true;
}

bool Signals::Valid(size_t capacity) const {
  for (unsigned c = 0; c < kChannels; ++c) {
    // A recording shows as a signal of its own wave.
    const bool signal = SignalInRange(signals_[c], VELK_SIM_WAVEFORM);
    const bool recording =
        recorded_count_[c] <= capacity && (recorded_count_[c] == 0 || Rate(recorded_rate_hz_[c]));
    if (!signal || !recording || hold_[c] > 1) return false;
  }
  return true;
}

size_t Signals::Recording(unsigned channel, double *out, size_t max, double &rate_hz) const {
  const size_t count = RecordedCount(channel);
  rate_hz = count == 0 ? 0.0 : recorded_rate_hz_[channel];
  if (count > 0 && out != nullptr) std::copy_n(recordings.Data(channel), std::min(count, max), out);
  return count;
}

double Signals::Clean(unsigned channel, uint64_t time_ns) const {
  return RecordedCount(channel) == 0 ? Shape(signals_[channel], time_ns)
                                     : Recorded(channel, time_ns);
}

double Signals::Volts(unsigned channel, uint64_t time_ns) {
  const velk_sim_signal &signal = signals_[channel];
  double volts = Clean(channel, time_ns);
  if (signal.noise_v > 0) volts += signal.noise_v * Gaussian();
  return volts;
}

double Signals::FilteredVolts(unsigned channel, uint64_t time_ns, double tau_s) {
  const velk_sim_signal &signal = signals_[channel];
  double volts = 0;
  if (RecordedCount(channel) == 0 && signal.wave == VELK_SIM_SINE) {
    // A sine leaves the filter scaled by 1 / sqrt(1 + (w tau)^2), delayed by atan(w tau).
    const double w_tau = kTwoPi * signal.frequency_hz * tau_s;
    const double x = PhaseAt(signal.frequency_hz, signal.phase_deg, time_ns);
    volts = signal.offset_v + signal.amplitude_v / std::sqrt(1 + w_tau * w_tau) *
                                  std::sin(kTwoPi * x - std::atan(w_tau));
  } else {
    // The filter's impulse response exp(-s / tau) / tau, sampled at the middle
    // of kSteps slices of the last eight time constants.
    constexpr int kSteps = 64;
    const double slice_s = 8 * tau_s / kSteps;
    double weights = 0;
    for (int k = 0; k < kSteps; ++k) {
      const double s = (k + 0.5) * slice_s;
      const double weight = std::exp(-s / tau_s);
      volts += weight * Clean(channel, time_ns - WholeNs(s * 1e9, time_ns));
      weights += weight;
    }
    volts /= weights;
  }
  if (signal.noise_v > 0) volts += signal.noise_v * Gaussian();
  return volts;
}

double Signals::Shape(const velk_sim_signal &signal, uint64_t time_ns) const {
  if (signal.wave == VELK_SIM_DC) return signal.offset_v;
  // Every periodic shape rises through its offset at phase 0.
  const double x = PhaseAt(signal.frequency_hz, signal.phase_deg, time_ns);
  double unit = 0;
  switch (signal.wave) {
    case VELK_SIM_SINE:
      unit = std::sin(kTwoPi * x);
      break;
    case VELK_SIM_SQUARE:
      unit = x < 0.5 ? 1.0 : -1.0;
      break;
    case VELK_SIM_TRIANGLE:
      unit = x < 0.25 ? 4 * x : x < 0.75 ? 2 - 4 * x : 4 * x - 4;
      break;
    case VELK_SIM_SAWTOOTH:
      unit = x < 0.5 ? 2 * x : 2 * x - 2;
      break;
    default:
      break;
  }
  return signal.offset_v + signal.amplitude_v * unit;
}

// The recording loops. Between recorded values the input moves on a straight
// line from one to the next (the last leading back to the first), or holds
// each value for its sample period where the channel is set to hold. The
// count and rate may come from a shared board another process damaged: the
// position is bounded before it becomes an index.
double Signals::Recorded(unsigned channel, uint64_t time_ns) const {
  const double *volts = recordings.Data(channel);
  const size_t size = RecordedCount(channel);
  if (size == 0) return 0.0;
  const double rate = recorded_rate_hz_[channel];
  const double length = static_cast<double>(size);
  const double seconds = static_cast<double>(time_ns / kNsPerSecond);
  const double rest_ns = static_cast<double>(time_ns % kNsPerSecond);
  double position = std::fmod(std::fmod(seconds * rate, length) + rest_ns * rate / 1e9, length);
  if (!(position >= 0 && position < length)) position = 0;  // NaN from a rate out of range
  size_t index = static_cast<size_t>(position);
  if (index >= size) index = 0;
  if (hold_[channel] != 0) return volts[index];
  const double fraction = position - static_cast<double>(index);
  const double next = volts[index + 1 < size ? index + 1 : 0];
  return fraction <= 0 ? volts[index] : volts[index] + (next - volts[index]) * fraction;
}

// splitmix64: small, fast and the same everywhere.
uint64_t Signals::NextRandom() {
  uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Box-Muller, one value per call.
double Signals::Gaussian() {
  constexpr double kUnit = 1.0 / 9007199254740992.0;                        // 2^-53
  const double u1 = static_cast<double>((NextRandom() >> 11) + 1) * kUnit;  // (0, 1]
  const double u2 = static_cast<double>(NextRandom() >> 11) * kUnit;        // [0, 1)
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

}  // namespace velk::sim
