/*
 * Reads and writes the parts of a RIFF file: little-endian integers, chunk headers, the RIFF
 * header and a WAV "fmt " body. The Put functions append to a growing string. ChunkAt and
 * NextChunk step through an existing buffer one chunk at a time.
 */
#include "files/riff.h"

namespace velk::tool {

void PutLe(std::string &bytes, uint32_t value, size_t size) {
  for (size_t i = 0; i < size; ++i)
    bytes += static_cast<char>(value >> (8 * i) & 0xFF);
}

uint32_t GetLe(std::string_view bytes, size_t at, size_t size) {
  uint32_t value = 0;
  // Walks from the last byte down, shifting each earlier byte in below it: the bytes 34 12 give
  // 0x1234.
  for (size_t i = size; i-- > 0;)
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

void PutChunkHeader(std::string &bytes, std::string_view id, uint32_t size) {
  bytes += id;
  PutLe32(bytes, size);
}

void PutWavFormat(std::string &bytes, const WavFormat &format) {
  // Bytes per frame: 2 channels of 16 bits give 4, so at 48000 Hz the byte rate written below is
  // 192000.
  const uint32_t frame = uint32_t{format.channels} * (format.bits / 8u);
  PutChunkHeader(bytes, "fmt ", kWavFormatBytes);
  PutLe16(bytes, format.format);
  PutLe16(bytes, format.channels);
  PutLe32(bytes, format.rate_hz);
  PutLe32(bytes, format.rate_hz * frame);
  PutLe16(bytes, static_cast<uint16_t>(frame));
  PutLe16(bytes, format.bits);
}

WavFormat GetWavFormat(std::string_view body) {
  WavFormat format;
  format.format = static_cast<uint16_t>(GetLe(body, 0, 2));
  format.channels = static_cast<uint16_t>(GetLe(body, 2, 2));
  format.rate_hz = GetLe(body, 4, 4);
  // Skips offsets 8 to 13, the byte rate and frame size, which PutWavFormat recomputes from the
  // fields read here.
  format.bits = static_cast<uint16_t>(GetLe(body, 14, 2));
  return format;
}

void PutRiffHeader(std::string &bytes, std::string_view form, uint32_t size) {
  PutChunkHeader(bytes, "RIFF", size);
  bytes += form;
}

std::optional<RiffChunk> ChunkAt(std::string_view bytes, size_t at) {
  // Checks at first so the subtraction cannot wrap; at equal to size() yields nullopt, which ends
  // a walk over the chunks.
  if (at > bytes.size() || bytes.size() - at < 8) return std::nullopt;
  return RiffChunk{at, bytes.substr(at, 4), GetLe(bytes, at + 4, 4), at + 8};
}

size_t NextChunk(std::string_view bytes, const RiffChunk &chunk) {
  size_t next = chunk.body + chunk.size;
  // A body of size 5 starting at 8 ends at 13, so the next chunk starts at 14; if the file ends at
  // 13, the result stays 13.
  if (chunk.size % 2 != 0 && next < bytes.size()) ++next;
  return next;
}

}  // namespace velk::tool
