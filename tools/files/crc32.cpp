/*
 * Computes the ZIP CRC-32 one byte at a time from a 256-entry table that is built once, on first
 * use, and shared by every call. It also joins the CRCs of two pieces by applying to the first the
 * operator that appends the second's length in zero bits, built by repeatedly squaring a one-bit
 * matrix over GF(2).
 */
#include "files/crc32.h"

#include <array>

namespace velk::tool {

namespace {

const std::array<uint32_t, 256> &Table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

using Matrix = std::array<uint32_t, 32>;

// Multiplies a matrix over GF(2), one column per input bit, by a vector: it XORs together the
// columns whose bit is set, stopping as soon as no higher bits remain.
uint32_t Times(const Matrix &matrix, uint32_t vector) {
  uint32_t sum = 0;
  for (size_t i = 0; vector != 0; vector >>= 1, ++i)
    if (vector & 1) sum ^= matrix[i];
  return sum;
}

void Square(Matrix &square, const Matrix &matrix) {
  for (size_t n = 0; n < 32; ++n)
    square[n] = Times(matrix, matrix[n]);
}

}  // namespace

uint32_t Crc32::Update(uint32_t crc, const char *data, size_t size) {
  const auto &table = Table();
  // Inverting before and after lets a returned CRC be passed back in to resume it, and makes 0 the
  // starting value.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i)
    crc = table[(crc ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t Crc32::Combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  if (length_b == 0) return crc_a;
  Matrix odd{}, even{};
  odd[0] = 0xEDB88320u;  // one zero bit
  for (uint32_t n = 1, row = 1; n < 32; ++n, row <<= 1)
    odd[n] = row;
  Square(even, odd);  // two zero bits
  Square(odd, even);  // four
  // Each half-pass doubles the run of zero bits that the current operator appends, and applies it
  // to crc_a when the matching bit of length_b is set; for example, 3 bytes applies 8 zero bits,
  // then 16.
  do {
    Square(even, odd);
    if (length_b & 1) crc_a = Times(even, crc_a);
    length_b >>= 1;
    if (length_b == 0) break;
    Square(odd, even);
    if (length_b & 1) crc_a = Times(odd, crc_a);
    length_b >>= 1;
  } while (length_b != 0);
  return crc_a ^ crc_b;
}

}  // namespace velk::tool
