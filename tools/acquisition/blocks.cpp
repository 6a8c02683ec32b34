#include "acquisition/blocks.h"

#include "engine/stream.h"
#include "engine/stream_pacing.h"

namespace velk::tool {

// A library block and a streamed chunk are bounded alike: one rule for both.
static_assert(kBlockSeconds == engine::kChunkSeconds);

uint32_t BlockScans(std::optional<double> period_s, size_t channels) {
  return engine::ChunkScans(period_s.value_or(0), channels);
}

}  // namespace velk::tool
