// The library blocks a run takes its samples in: bounded in samples and, when
// paced, in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velk::tool {

// Samples per library block at most: the block buffer is the run's only store
// of samples.
inline constexpr uint32_t kBlockSamples = 65536;
// A paced block lasts at most this long at the pacer's rate, so that a signal
// is answered, and progress shown, within it.
inline constexpr double kBlockSeconds = 0.25;

// Scans per library block for a block of channels entries per scan, a scan
// every period_s (nullopt: unpaced).
uint32_t BlockScans(std::optional<double> period_s, size_t channels);

}  // namespace velk::tool
