/*
 * Writes a Report as CSV, as JSON, or as 16-bit little-endian words. Every row is produced by
 * calling each column's cell function with the row index, and CellText renders the resulting Cell
 * by its kind and the target format. WriteReport dispatches on the format and returns success only
 * when the stream flushes with no error. The JSON helpers expose the same escaping and value text
 * to callers outside this file.
 */
#include "formats/report.h"

#include <cctype>
#include <cstring>

#include "cli/common.h"

namespace velk::tool {

namespace {

// snprintf cuts any output longer than 39 characters.
std::string RealText(double value, const char *format) {
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string CsvText(const std::string &text) {
  // Text is quoted only when it holds a comma, quote or newline, and inner quotes are doubled: a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string JsonText(const std::string &text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

std::string CellText(const Cell &cell, const char *real_format, Format format) {
  switch (cell.kind) {
    case Cell::Kind::kEmpty:
      // An empty cell is null in JSON and an empty field in CSV.
      return format == Format::kJson ? "null" : "";
    case Cell::Kind::kInteger:
      return std::to_string(cell.integer);
    case Cell::Kind::kReal:
      return RealText(cell.real, real_format);
    case Cell::Kind::kText:
      return format == Format::kJson ? JsonText(cell.text) : CsvText(cell.text);
  }
  // Reached only for a kind outside the enum.
  return {};
}

void WriteCsv(const Report &report, std::FILE *out) {
  std::string line;
  for (size_t c = 0; c < report.columns.size(); ++c)
    line += (c ? "," : "") + CsvText(report.columns[c].name);
  std::fprintf(out, "%s\n", line.c_str());
  for (size_t row = 0; row < report.rows; ++row) {
    line.clear();
    for (size_t c = 0; c < report.columns.size(); ++c) {
      const Column &column = report.columns[c];
      if (c) line += ',';
      line += CellText(column.cell(row), column.real_format, Format::kCsv);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  }
}

void WriteJson(const Report &report, std::FILE *out) {
  std::fprintf(out, "{\n");
  // Settings become top-level keys ahead of "columns", with reals printed at ten significant
  // digits.
  for (const Setting &setting : report.settings)
    std::fprintf(out, "  %s: %s,\n", JsonText(setting.name).c_str(),
                 CellText(setting.value, "%.10g", Format::kJson).c_str());
  std::string line = "  \"columns\": [";
  for (size_t c = 0; c < report.columns.size(); ++c)
    line += (c ? ", " : "") + JsonText(report.columns[c].name);
  std::fprintf(out, "%s],\n  \"rows\": [", line.c_str());
  for (size_t row = 0; row < report.rows; ++row) {
    // Each row object goes on its own line, with a comma before every row but the first.
    line = row ? ",\n    {" : "\n    {";
    for (size_t c = 0; c < report.columns.size(); ++c) {
      const Column &column = report.columns[c];
      line += (c ? ", " : "") + JsonText(column.name) + ": " +
              CellText(column.cell(row), column.real_format, Format::kJson);
    }
    line += '}';
    std::fwrite(line.data(), 1, line.size(), out);
  }
  // With no rows, the array closes on the same line, giving "rows": [].
  std::fprintf(out, report.rows ? "\n  ]\n}\n" : "]\n}\n");
}

void WriteRaw(const Report &report, std::FILE *out) {
  const Column *codes = nullptr;
  for (const Column &column : report.columns)
    if (column.name == report.raw_column) codes = &column;
  // Without a column named raw_column, nothing is written.
  if (codes == nullptr) return;
  for (size_t row = 0; row < report.rows; ++row) {
    // The integer is cut to 16 bits and written low byte first, whatever the host byte order.
    const auto word = static_cast<uint16_t>(codes->cell(row).integer);
    const unsigned char bytes[2] = {static_cast<unsigned char>(word & 0xFF),
                                    static_cast<unsigned char>(word >> 8)};
    std::fwrite(bytes, 1, 2, out);
  }
}

}  // namespace

std::string JsonValue(const Cell &cell, const char *real_format) {
  return CellText(cell, real_format, Format::kJson);
}

std::string JsonString(const std::string &text) {
  return JsonText(text);
}

std::string JsonObject(const std::vector<Setting> &settings) {
  std::string text = "{";
  for (const Setting &setting : settings)
    text +=
        (text.size() > 1 ? ", " : "") + JsonText(setting.name) + ": " + JsonValue(setting.value);
  return text + "}";
}

bool WriteReport(const Report &report, Format format, std::FILE *out) {
  switch (format) {
    case Format::kCsv:
      WriteCsv(report, out);
      break;
    case Format::kJson:
      WriteJson(report, out);
      break;
    case Format::kRaw:
    case Format::kWav:  // streamed samples only: main refuses them elsewhere
    case Format::kNpy:
      WriteRaw(report, out);
      break;
  }
  // fflush pushes out buffered rows; ferror also catches a write that failed earlier.
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace velk::tool
