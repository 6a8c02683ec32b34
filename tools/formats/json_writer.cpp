/*
 * Writes JSON into a TextOut as the calls arrive, keeping only a stack of open levels. Begin
 * pushes a level that holds its closing bracket and layout. Separate writes the comma, newline and
 * indent that go before each key or value. End pops the level and writes its close. Key sets
 * after_key_ so that the value after it gets no separator of its own. JsonObject uses these calls
 * to write a flat object of settings.
 */
#include "formats/json_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velk::tool {

void AppendJsonString(TextOut &out, std::string_view text) {
  out += '"';
  size_t plain = 0;  // start of the run of characters copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Characters that need no escape only lengthen the run; the run is copied in one piece when an
    // escape or the end of the text comes. Bytes of 0x80 and above pass unchanged, because c is
    // unsigned.
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    out += text.substr(plain, i - plain);
    plain = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  out += text.substr(plain);
  out += '"';
}

void JsonWriter::Begin(char open, Layout layout) {
  Separate();
  out_ += open;
  levels_.push_back({open == '{' ? '}' : ']', layout});
}

void JsonWriter::End() {
  const Level level = levels_.back();
  levels_.pop_back();
  // levels_ has already been popped, so the close is indented for the level outside, and a kLines
  // object that held members ends as "\n}". A level that held nothing closes right after its open,
  // as "{}".
  if (level.layout == Layout::kLines && !level.empty) {
    out_ += '\n';
    out_.Append(2 * levels_.size(), ' ');
  }
  out_ += level.close;
}

void JsonWriter::Key(std::string_view name) {
  Separate();
  AppendJsonString(out_, name);
  out_ += ": ";
  after_key_ = true;
}

std::string JsonWriter::Between() const {
  if (levels_.empty() || levels_.back().layout == Layout::kInline) return ", ";
  return ",\n" + std::string(2 * levels_.size(), ' ');
}

void JsonWriter::Real(double value, const char *format) {
  if (!std::isfinite(value)) return Null();
  Separate();
  char text[400];  // "%.6f" of the largest double needs 316
  const int length = std::snprintf(text, sizeof text, format, value);
  out_ += std::string_view(
      text, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof text) - 1)));
}

void JsonWriter::Value(const Cell &cell, const char *real_format) {
  switch (cell.kind) {
    case Cell::Kind::kEmpty:
      return Null();
    case Cell::Kind::kInteger:
      return Integer(cell.integer);
    case Cell::Kind::kReal:
      return Real(cell.real, real_format);
    case Cell::Kind::kText:
      return String(cell.text);
  }
}

std::string JsonObject(const std::vector<Setting> &settings) {
  TextOut text;
  JsonWriter json(text);
  json.BeginObject();
  for (const Setting &setting : settings) {
    json.Key(setting.name);
    json.Value(setting.value);
  }
  json.End();
  return std::string(text.view());
}

}  // namespace velk::tool
