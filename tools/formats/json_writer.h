// JSON written as it goes, in the layout the tool's documents share: the
// outer object one member a line, arrays of names on one line, rows one a
// line. A streamed run writes its document in pieces, emptying the text
// between them, so the writer keeps only where it is in the nesting. The
// calls a row makes are inline: a run writes millions of rows.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/report.h"
#include "formats/text_out.h"

namespace velk::tool {

// Text as a JSON string: quoted, with '"', '\\' and control characters escaped.
void AppendJsonString(TextOut &out, std::string_view text);

class JsonWriter {
 public:
  // kInline: {"a": 1, "b": 2} on one line. kLines: each member on a line of
  // its own, indented two spaces for each level it is nested in, the closing
  // bracket on a line of its own; empty, "[]" or "{}".
  enum class Layout { kInline, kLines };

  // Appends to out, which the caller may empty between any two calls.
  explicit JsonWriter(TextOut &out) : out_(out) {}

  void BeginObject(Layout layout = Layout::kInline) { Begin('{', layout); }
  void BeginArray(Layout layout = Layout::kInline) { Begin('[', layout); }
  // Closes the innermost object or array.
  void End();
  // The name of the next member of an object.
  void Key(std::string_view name);

  void Null() {
    Separate();
    out_ += "null";
  }
  void Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
  }
  void Integer(int64_t value) {
    Separate();
    char *at = out_.Room(24);
    out_.Advance(std::to_chars(at, at + 24, value).ptr);
  }
  void Unsigned(uint64_t value) {
    Separate();
    char *at = out_.Room(24);
    out_.Advance(std::to_chars(at, at + 24, value).ptr);
  }
  // A real as printf's format prints it (a real conversion: "%.10g", "%.6f");
  // null for infinity and NaN, which JSON cannot hold.
  void Real(double value, const char *format = "%.10g");
  void String(std::string_view text) {
    Separate();
    AppendJsonString(out_, text);
  }
  // A number already written as JSON text (a cell formatted once for many rows).
  void Number(std::string_view text) {
    Separate();
    out_ += text;
  }
  // A report's cell: null when empty, reals in real_format.
  void Value(const Cell &cell, const char *real_format = "%.10g");

  // For values the caller writes to the text itself, one after another (rows
  // written straight to it): Element writes what comes before the next value
  // where the writer stands; Between is what comes between two values of the
  // innermost object or array, for the caller to write before each of the
  // rest.
  void Element() { Separate(); }
  std::string Between() const;

  // Everything opened has been closed.
  bool closed() const { return levels_.empty(); }

 private:
  struct Level {
    char close;
    Layout layout;
    bool empty = true;
  };

  void Begin(char open, Layout layout);
  // Whatever must come before a value or a key where the writer stands.
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (levels_.empty()) return;
    Level &level = levels_.back();
    if (level.layout == Layout::kLines) {
      out_ += level.empty ? "\n" : ",\n";
      out_.Append(2 * levels_.size(), ' ');
    } else if (!level.empty) {
      out_ += ", ";
    }
    level.empty = false;
  }

  TextOut &out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// A whole JSON document of settings on one line: {"name": value, ...}, reals
// in "%.10g".
std::string JsonObject(const std::vector<Setting> &settings);

}  // namespace velk::tool
