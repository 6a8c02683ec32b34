// Little-endian fields and RIFF chunks: what the WAV reader takes apart and the
// WAV writer puts together, in one place so that both read the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::tool {

// Appends value as size little-endian bytes (1 to 4).
void PutLe(std::string &bytes, uint32_t value, size_t size);
inline void PutLe16(std::string &bytes, uint16_t value) {
  PutLe(bytes, value, 2);
}
inline void PutLe32(std::string &bytes, uint32_t value) {
  PutLe(bytes, value, 4);
}

// The size little-endian bytes (1 to 4) at at; the caller has checked that
// they lie within bytes.
uint32_t GetLe(std::string_view bytes, size_t at, size_t size);

// The fields of a WAV "fmt " chunk that matter here: its first 16 bytes.
struct WavFormat {
  uint16_t format = 1;  // 1: integer PCM, 3: IEEE float
  uint16_t channels = 1;
  uint32_t rate_hz = 0;
  uint16_t bits = 16;
};
inline constexpr uint32_t kWavFormatBytes = 16;
inline constexpr uint16_t kWavPcm = 1;
inline constexpr uint16_t kWavFloat = 3;

// Appends a chunk's header: its four-letter id and the size of its body.
void PutChunkHeader(std::string &bytes, std::string_view id, uint32_t size);

// Appends the "fmt " chunk of format, with the byte rate and frame size it implies.
void PutWavFormat(std::string &bytes, const WavFormat &format);

// Reads the fields of a "fmt " chunk body of at least kWavFormatBytes bytes.
WavFormat GetWavFormat(std::string_view body);

// The header of a RIFF file: "RIFF", the size of what follows, the form type.
inline constexpr size_t kRiffHeaderBytes = 12;
void PutRiffHeader(std::string &bytes, std::string_view form, uint32_t size);

// A chunk found in a RIFF file: where it starts, its id and its body.
struct RiffChunk {
  size_t at = 0;  // of its header
  std::string_view id;
  uint32_t size = 0;  // of its body, as its header says
  size_t body = 0;    // where the body starts
};

// The chunk whose header starts at at, when a whole header lies there; its
// body may run past the end (compare size with bytes.size() - body).
std::optional<RiffChunk> ChunkAt(std::string_view bytes, size_t at);

// Where the chunk after chunk starts: bodies are padded to an even length
// (a pad byte missing at the end of the file is forgiven). At most bytes.size(),
// for a chunk whose body lies within bytes.
size_t NextChunk(std::string_view bytes, const RiffChunk &chunk);

}  // namespace velk::tool
