// The signal sources wired to the simulated board's 16 analog inputs. A source
// is evaluated only when a conversion samples it, at the simulated time of the
// sample, so the same calls give the same volts on every machine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "velkio_sim.h"

namespace velk::sim {

// Where the values of recordings are kept: apart from the board's state,
// which is plain data, so that it can live in a shared mapping. A private
// board keeps them in this process; a shared board in fixed slots of its
// mapping, one per channel.
class Recordings {
 public:
  static constexpr unsigned kChannels = 16;
  // Values a recording on a shared board can hold (8 MiB a channel).
  static constexpr size_t kSharedCapacity = VELK_SIM_RECORDING_MAX;
  // And on a private board: as many as a count of the board's state holds.
  static constexpr size_t kMaxOwn = 0x7FFFFFFF;

  // Room for count values of channel's recording, or nullptr where they do
  // not fit.
  double *Reserve(unsigned channel, size_t count);
  // Values channel's recording can hold where it is kept now: a count read
  // from a shared board is bounded by it before values are read.
  size_t Capacity(unsigned channel) const {
    return shared_ != nullptr ? kSharedCapacity : own_[channel].size();
  }
  const double *Data(unsigned channel) const {
    return shared_ != nullptr ? shared_ + channel * kSharedCapacity : own_[channel].data();
  }
  // Recordings in the slots at area (kChannels * kSharedCapacity values), or
  // in this process again for nullptr.
  void Share(double *area) { shared_ = area; }

 private:
  double *shared_ = nullptr;
  std::vector<double> own_[kChannels];
};

extern Recordings recordings;

class Signals {
 public:
  static constexpr unsigned kChannels = 16;
  static constexpr uint64_t kDefaultSeed = 1;
  // The fastest signal and recording: the board's time moves in whole
  // nanoseconds, so a faster one would have no meaning.
  static constexpr double kMaxRateHz = VELK_SIM_MAX_RATE_HZ;

  // Each returns false, changing nothing, for an argument out of its range.
  bool Set(unsigned channel, const velk_sim_signal &signal);
  bool SetWaveform(unsigned channel, const double *volts, size_t count, double rate_hz);
  bool Get(unsigned channel, velk_sim_signal &out) const;
  void Seed(uint64_t seed) { rng_state_ = seed_ = seed; }
  uint64_t SeedSet() const { return seed_; }
  bool Hold(unsigned channel) const { return hold_[channel] != 0; }
  // Copies up to max values of channel's recording to out (out may be null
  // for max 0) and its rate to rate_hz; returns how many values it holds.
  size_t Recording(unsigned channel, double *out, size_t max, double &rate_hz) const;
  // Playback of a recording on channel: hold each value (true) or interpolate
  // linearly between values (false, the default).
  bool SetHold(unsigned channel, bool hold) {
    if (channel >= kChannels) return false;
    hold_[channel] = hold ? 1 : 0;
    return true;
  }
  // Whether every value lies in its range, recordings holding at most
  // capacity values each: what a board found in shared memory must pass.
  bool Valid(size_t capacity) const;

  // The input of channel at time_ns, noise included. Draws from the noise
  // generator only for a channel with noise.
  double Volts(unsigned channel, uint64_t time_ns);
  // The same seen through a first-order low-pass of time constant tau_s:
  // exact for a sine, else a weighted sum of the input over the last eight
  // time constants. Noise is added after the filter.
  double FilteredVolts(unsigned channel, uint64_t time_ns, double tau_s);
  // One draw of the noise generator: Gaussian, standard deviation 1.
  double Gaussian();

 private:
  double Shape(const velk_sim_signal &signal, uint64_t time_ns) const;
  double Recorded(unsigned channel, uint64_t time_ns) const;
  // Values of channel's recording that can be read: its count, bounded.
  size_t RecordedCount(unsigned channel) const {
    return std::min<size_t>(recorded_count_[channel], recordings.Capacity(channel));
  }
  double Clean(unsigned channel, uint64_t time_ns) const;
  uint64_t NextRandom();

  velk_sim_signal signals_[kChannels] = {
      {VELK_SIM_SINE, 4.0, 50.0, 0.0, 0.0, 0.0},    {VELK_SIM_SINE, 2.0, 1000.0, 0.0, 0.0, 0.0},
      {VELK_SIM_SQUARE, 3.0, 10.0, 0.0, 0.0, 0.0},  {VELK_SIM_TRIANGLE, 3.0, 20.0, 0.0, 0.0, 0.0},
      {VELK_SIM_SAWTOOTH, 3.0, 5.0, 0.0, 0.0, 0.0}, {VELK_SIM_SINE, 1.0, 50.0, 0.0, 0.0, 0.05},
      {VELK_SIM_SINE, 4.5, 0.5, 0.0, 0.0, 0.0},     {VELK_SIM_DC, 0.0, 0.0, 0.0, 0.0, 0.01},
      {VELK_SIM_DC, 0.0, 0.0, -3.5, 0.0, 0.0},      {VELK_SIM_DC, 0.0, 0.0, -2.5, 0.0, 0.0},
      {VELK_SIM_DC, 0.0, 0.0, -1.5, 0.0, 0.0},      {VELK_SIM_DC, 0.0, 0.0, -0.5, 0.0, 0.0},
      {VELK_SIM_DC, 0.0, 0.0, 0.5, 0.0, 0.0},       {VELK_SIM_DC, 0.0, 0.0, 1.5, 0.0, 0.0},
      {VELK_SIM_DC, 0.0, 0.0, 2.5, 0.0, 0.0},       {VELK_SIM_DC, 0.0, 0.0, 3.5, 0.0, 0.0},
  };
  // Values of the recording a channel plays (in recordings); 0 for none.
  // Another process may change them at any time on a shared board: each is
  // bounded where it is used.
  uint32_t recorded_count_[kChannels] = {};
  double recorded_rate_hz_[kChannels] = {};
  // Flags as bytes, tested against 0: any byte a shared board holds is a
  // value, where a bool other than 0 or 1 would not be.
  uint8_t hold_[kChannels] = {};
  uint64_t rng_state_ = kDefaultSeed;
  uint64_t seed_ = kDefaultSeed;  // the seed the generator last started from
};

}  // namespace velk::sim
