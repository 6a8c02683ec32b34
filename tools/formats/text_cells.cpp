#include "formats/text_cells.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstdio>
#include <cstring>

namespace velk::tool {

namespace {

std::string Printed(const char *format, double value) {
  char text[400];  // "%.6f" of the largest double needs 316
  const int length = std::snprintf(text, sizeof text, format, value);
  return std::string(text, static_cast<size_t>(length < 0 ? 0 : length));
}

// 10^k for k = 0..14, each a double exactly.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};

// The eight decimal digits of value (below 10^8) as the bytes of a word, 0..9
// each, the first in the lowest byte: four-digit halves in 32-bit lanes, then
// pairs in 16-bit lanes, then digits in bytes, each lane's quotient by a
// multiplication (as the compiler divides by a constant), all lanes at once.
inline uint64_t DigitBytes(uint32_t value) {
  uint64_t lanes = value / 10000u | uint64_t{value % 10000u} << 32;
  const uint64_t hundreds = (lanes * 10486 >> 20) & 0x0000007f0000007f;  // x / 100 below 43699
  lanes = hundreds | (lanes - hundreds * 100) << 16;
  const uint64_t tens = (lanes * 103 >> 10) & 0x000f000f000f000f;  // x / 10 below 179
  return tens | (lanes - tens * 10) << 8;
}

// Stores the bytes of word at at, the lowest first.
void Store(char *at, uint64_t word) {
  std::memcpy(at, &word, sizeof word);
}

constexpr uint64_t kZeroDigits = 0x3030303030303030;  // "00000000"

// Whether PutG10 writes the fixed notation itself: PutFixedG10 stores its
// digits as words, the first digit in the lowest byte, and rounds with
// arithmetic in double precision, not in the x87's longer registers.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
constexpr bool kFastG10 = std::endian::native == std::endian::little;
#else
constexpr bool kFastG10 = false;
#endif

// "%.10g" of a value that it prints in fixed notation (at least 1e-4 and
// below 1e10 once rounded to 10 digits: the times of a run), or nullptr
// where it cannot be sure of printf's digits: elsewhere, and where the value
// lies too close to halfway between two 10-digit numbers (a tie among them).
// Writes within the 19 bytes from at.
char *PutFixedG10(char *at, double value) {
  if constexpr (!kFastG10) return nullptr;
  const double magnitude = value < 0 ? -value : value;
  if (!(magnitude >= 1e-4 && magnitude < 9999999999.5)) return nullptr;  // and NaN
  // The scaled value: the 10 significant digits before the point. The binary
  // exponent gives the decimal one, or one below it.
  uint64_t bits;
  std::memcpy(&bits, &magnitude, sizeof bits);
  const int binary_exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;  // -14..33
  int exponent = (binary_exponent * 1233) >> 12;  // floor(binary_exponent * log10(2)): -5..9
  double scaled = magnitude * kPowersOfTen[9 - exponent];
  if (scaled >= 1e10) {
    ++exponent;
    scaled = magnitude * kPowersOfTen[9 - exponent];
    if (scaled >= 1e10) return nullptr;
  }
  // One product of exact factors: within half a unit in the last place of
  // the true one, under 1e-6 below 2^34. Rounded to the nearest integer (by
  // adding 2^52, whose last place is a unit), it rounds as the true one
  // wherever it lies further than that from a half.
  const double sum = scaled + 0x1p52;
  uint64_t digits;
  std::memcpy(&digits, &sum, sizeof digits);
  digits &= (uint64_t{1} << 52) - 1;
  const double rest = scaled - (sum - 0x1p52);  // -0.5..0.5
  if (rest > 0.5 - 1e-5 || rest < -0.5 + 1e-5) return nullptr;
  if (digits == 10'000'000'000u) {  // rounded up to the next power of ten
    digits = 1'000'000'000u;
    ++exponent;
  }
  if (digits < 1'000'000'000u || exponent < -4 || exponent > 9) return nullptr;

  // The first two digits, and the eight after them as a word (10^8 = 2^8 *
  // 390625 splits them in 32-bit arithmetic); the significant digits end
  // where the zero bytes at the top of the word begin.
  const auto head = static_cast<uint32_t>(digits >> 8) / 390625u;  // 10..99
  const uint64_t tail = DigitBytes(static_cast<uint32_t>(digits - uint64_t{head} * 100'000'000u));
  const int significant = tail != 0 ? 10 - std::countl_zero(tail) / 8 : (head % 10 != 0 ? 2 : 1);
  const char head_text[2] = {static_cast<char>('0' + head / 10),
                             static_cast<char>('0' + head % 10)};
  const uint64_t tail_text = tail + kZeroDigits;

  // The sign, then the digits with the point among them or after "0.000",
  // each piece stored where it belongs: the text is never read back.
  *at = '-';
  at += value < 0;
  if (exponent < 0) {
    const int zeros = -exponent - 1;
    Store(at, 0x3030303030302e30);  // "0.000000"
    std::memcpy(at + 2 + zeros, head_text, 2);
    Store(at + 4 + zeros, tail_text);
    return at + 2 + zeros + significant;
  }
  const int whole = exponent + 1;  // digits before the point: 1..10
  if (whole == 1) {
    at[0] = head_text[0];
    at[1] = '.';
    at[2] = head_text[1];
    Store(at + 3, tail_text);
  } else {
    std::memcpy(at, head_text, 2);
    Store(at + 2, tail_text);
    if (whole < 10) {
      at[whole] = '.';
      Store(at + whole + 1, tail_text >> (8 * (whole - 2)));
    }
  }
  return at + (significant > whole ? significant + 1 : whole);
}

// "%u" of value, below 10^8: its digits from the first that is not a zero
// (the lowest byte of the word that is not), or "0". Writes 8 bytes.
char *PutBelow100Million(char *at, uint32_t value) {
  const uint64_t digits = DigitBytes(value);
  const int zeros = digits != 0 ? std::countr_zero(digits) / 8 : 7;
  Store(at, (digits + kZeroDigits) >> (8 * zeros));
  return at + 8 - zeros;
}

}  // namespace

char *PutUnsigned(char *at, uint64_t value) {
  if constexpr (std::endian::native != std::endian::little) return PutInteger(at, value);
  if (value < 100'000'000u) return PutBelow100Million(at, static_cast<uint32_t>(value));
  at = PutUnsigned(at, value / 100'000'000u);  // then eight digits
  Store(at, DigitBytes(static_cast<uint32_t>(value % 100'000'000u)) + kZeroDigits);
  return at + 8;
}

char *PutG10(char *at, double value) {
  if (char *end = PutFixedG10(at, value)) return end;
  return std::to_chars(at, at + kMaxNumberText, value, std::chars_format::general, 10).ptr;
}

CodeCells::CodeCells(double volts_per_code) : volts_per_code_(volts_per_code) {
  // The volts furthest from 0 are the longest.
  for (int code : {INT16_MIN, INT16_MAX})
    max_volts_size_ = std::max(max_volts_size_, Printed("%.6f", code * volts_per_code).size());
  // A code's volts stay within 32 characters unless volts_per_code is huge;
  // such a code is formatted as it comes.
  for (int i = 0; i < kCount; ++i) {
    const int code = kFirst + i;
    char text[400];
    int length = std::snprintf(text, sizeof text, "%d", code);
    std::memcpy(codes_[i].text.data(), text, static_cast<size_t>(length));
    codes_[i].size = static_cast<uint8_t>(length);
    length = std::snprintf(text, sizeof text, "%.6f", code * volts_per_code);
    if (length < 0 || static_cast<size_t>(length) > kWidth) {
      volts_[i].size = 0;
      continue;
    }
    std::memcpy(volts_[i].text.data(), text, static_cast<size_t>(length));
    volts_[i].size = static_cast<uint8_t>(length);
  }
}

const CodeCells::Formatted &CodeCells::Format(int16_t code) const {
  if (other_.code.empty() || other_code_ != code) {
    other_code_ = code;
    other_.code = std::to_string(code);
    other_.volts = Printed("%.6f", code * volts_per_code_);
  }
  return other_;
}

std::string CsvCell(const Cell &cell, const char *real_format) {
  switch (cell.kind) {
    case Cell::Kind::kEmpty:
      return {};
    case Cell::Kind::kInteger:
      return std::to_string(cell.integer);
    case Cell::Kind::kReal:
      return Printed(real_format, cell.real);
    case Cell::Kind::kText:
      break;
  }
  const std::string &text = cell.text;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace velk::tool
