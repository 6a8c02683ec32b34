#include "formats/text_cells.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velk::tool {

namespace {

std::string Printed(const char *format, double value) {
  char text[400];  // "%.6f" of the largest double needs 316
  const int length = std::snprintf(text, sizeof text, format, value);
  return std::string(text, static_cast<size_t>(length < 0 ? 0 : length));
}

}  // namespace

char *PutG10(char *at, double value) {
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
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace velk::tool
