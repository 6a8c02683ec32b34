#include "acquisition/blocks.h"

#include <algorithm>

namespace velk::tool {

uint32_t BlockScans(std::optional<double> period_s, size_t channels) {
  uint64_t scans = std::max<uint64_t>(1, kBlockSamples / channels);
  // A hair over the quotient, so that a period whose division lands just
  // under a whole number (x87 arithmetic on i386 gives 1249.99... scans of
  // 0.2 ms in 0.25 s) still counts that scan.
  if (period_s)
    scans = std::min(scans, static_cast<uint64_t>(kBlockSeconds / *period_s * (1 + 1e-9)));
  return static_cast<uint32_t>(std::max<uint64_t>(scans, 1));
}

}  // namespace velk::tool
