// The cells of the text formats, written fast: a run writes millions of rows
// whose cells printf would format one by one. Each helper writes exactly what
// the printf conversion named beside it writes.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "formats/report.h"

namespace velk::tool {

// The longest text of a cell below: "%.10g" of a double ("-1.234567891e-308").
inline constexpr size_t kMaxNumberText = 24;

// "%llu" / "%lld" / "%u" / "%d": to_chars writes the same digits.
template <typename Integer>
char *PutInteger(char *at, Integer value) {
  return std::to_chars(at, at + kMaxNumberText, value).ptr;
}

// "%llu" as PutInteger writes it, the digits computed eight at a time.
// Writes within the kMaxNumberText bytes from at, some of them past the end
// it returns.
char *PutUnsigned(char *at, uint64_t value);

// Copies text to at; returns its end.
inline char *Put(char *at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// "%.10g". A value printed in fixed notation (a run's times) is scaled to
// its 10 digits in one exact-factor product, unless it lies too close to a
// tie for that to round as printf does; the rest goes to to_chars with a
// precision, which converts as printf does (the C++ standard defines it so).
// Tests compare both with printf over many values. Writes within the
// kMaxNumberText bytes from at, some of them past the end it returns.
char *PutG10(char *at, double value);

// The code and volts cells of every code, formatted once per run: the volts
// of a code are code * volts_per_code, fixed for the run. Codes outside the
// converter's range (none a library stores), and volts too long for the
// table, are formatted as they come.
class CodeCells {
 public:
  explicit CodeCells(double volts_per_code);

  // "%d" of code.
  std::string_view Code(int16_t code) const {
    return InTable(code) ? View(codes_, code) : Format(code).code;
  }
  // The longest Volts of any code.
  size_t max_volts_size() const { return max_volts_size_; }
  // "%.6f" of code * volts_per_code.
  std::string_view Volts(int16_t code) const {
    if (InTable(code) && volts_[static_cast<size_t>(code - kFirst)].size > 0)
      return View(volts_, code);
    return Format(code).volts;
  }

 private:
  static constexpr int kFirst = -2048;
  static constexpr int kCount = 4096;
  static constexpr size_t kWidth = 32;  // room for any "%.6f" of a code's volts
  struct Cell {
    std::array<char, kWidth> text;
    uint8_t size;
  };

  static bool InTable(int16_t code) { return code >= kFirst && code < kFirst + kCount; }
  static std::string_view View(const std::array<Cell, kCount> &table, int16_t code) {
    const Cell &cell = table[static_cast<size_t>(code - kFirst)];
    return {cell.text.data(), cell.size};
  }
  struct Formatted {
    std::string code;
    std::string volts;
  };
  const Formatted &Format(int16_t code) const;

  double volts_per_code_;
  size_t max_volts_size_ = 0;
  std::array<Cell, kCount> codes_;
  std::array<Cell, kCount> volts_;
  mutable int other_code_ = 0;  // the last code outside the table
  mutable Formatted other_;     // and its cells
};

// A report's cell as CSV text: text quoted where it holds a comma, a quote or
// a newline; empty for an empty cell; reals in real_format.
std::string CsvCell(const Cell &cell, const char *real_format);

}  // namespace velk::tool
