// CRC-32 as ZIP uses it (the reflected polynomial 0xEDB88320): the archive
// writer sums what it writes, the archive reader checks what it reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::tool {

class Crc32 {
 public:
  // The CRC of what crc summed, then size bytes at data (0 to start).
  static uint32_t Update(uint32_t crc, const char *data, size_t size);

  // The CRC of a then b, from the CRC of each and b's length: the operator
  // that appends length zero bytes, squared up in GF(2).
  static uint32_t Combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);
};

}  // namespace velk::tool
