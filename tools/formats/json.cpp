// JSON: one object, the run's settings as its first members, then the
// column names and the rows, one object a line; a run of samples closes with
// how many it kept and whether it took all it planned.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json_writer.h"
#include "formats/output_format.h"
#include "formats/text_cells.h"

namespace velk::tool {

namespace {

using Layout = JsonWriter::Layout;

// The members before the rows, and the rows opened.
void BeginDocument(JsonWriter &json, const std::vector<Setting> &settings,
                   const std::vector<std::string> &columns) {
  json.BeginObject(Layout::kLines);
  for (const Setting &setting : settings) {
    json.Key(setting.name);
    json.Value(setting.value);
  }
  json.Key("columns");
  json.BeginArray();
  for (const std::string &column : columns)
    json.String(column);
  json.End();
  json.Key("rows");
  json.BeginArray(Layout::kLines);
}

// Text copied in a fixed number of bytes, a few stores rather than a library
// call: what follows it writes over the bytes past its end. Empty where the
// text is longer.
template <size_t kWidth>
class Piece {
 public:
  Piece() = default;
  explicit Piece(std::string_view text) {
    if (text.size() > kWidth) return;
    std::memcpy(text_.data(), text.data(), text.size());
    size_ = text.size();
  }
  bool empty() const { return size_ == 0; }
  char *Put(char *at) const {
    std::memcpy(at, text_.data(), kWidth);
    return at + size_;
  }

 private:
  std::array<char, kWidth> text_{};
  size_t size_ = 0;
};

// "0000" .. "9999", four characters each.
const char *FourDigits() {
  static const std::array<char, 40000> digits = [] {
    std::array<char, 40000> table{};
    for (size_t i = 0; i < 10000; ++i)
      for (size_t place = 0, rest = i; place < 4; ++place, rest /= 10)
        table[4 * i + 3 - place] = static_cast<char>('0' + rest % 10);
    return table;
  }();
  return digits.data();
}

// A count written in decimal that goes up by a fixed step from row to row
// (the index by 1, the tick by the ticks of a scan): its last four digits
// from a table, the digits before them written again only when they change.
class Steps {
 public:
  explicit Steps(uint64_t step) : step_(step) {}

  void Start(uint64_t value) {
    value_ = value;
    Split();
  }
  // Writes the count; within kMaxNumberText bytes.
  char *Put(char *at) const {
    if (high_size_ == 0) return PutUnsigned(at, value_);  // below 10000
    std::memcpy(at, high_.data(), 16);                    // the longest: UINT64_MAX / 10000
    at += high_size_;
    std::memcpy(at, four_digits_ + 4 * static_cast<size_t>(value_ - base_), 4);
    return at + 4;
  }
  void Step() {
    value_ += step_;
    if (value_ >= next_ || value_ < step_) Split();  // into the next ten thousand, or past 2^64
  }

 private:
  void Split() {
    const uint64_t high = value_ / 10000;
    base_ = high * 10000;
    next_ = high < UINT64_MAX / 10000 ? base_ + 10000 : UINT64_MAX;
    high_size_ =
        high == 0 ? 0 : static_cast<size_t>(PutUnsigned(high_.data(), high) - high_.data());
  }

  const char *four_digits_ = FourDigits();
  uint64_t step_;
  uint64_t value_ = 0;
  uint64_t base_ = 0;                        // the count less its last four digits
  uint64_t next_ = 0;                        // where they wrap round
  std::array<char, kMaxNumberText> high_{};  // the digits before them, if any
  size_t high_size_ = 0;
};

// The rows of samples, written straight to the text as JsonWriter would write
// them ({"index": 0, "time_s": 0.0002, ...}, one a line), from pieces
// rendered once: the member names and what lies between them, each channel
// entry's, each code's, and each span's block.
class JsonEncoder : public SampleEncoder {
 public:
  explicit JsonEncoder(const SampleLayout &layout)
      : layout_(layout), cells_(layout.volts_per_code) {
    for (const uint16_t channel : layout.channels)
      entries_.emplace_back(Member(2, channel) + Name(3, ", "));
    for (int i = 0; i < kCodeCount; ++i) {
      const auto code = static_cast<int16_t>(kFirstCode + i);
      codes_.emplace_back(std::string(cells_.Code(code)) + Name(4, ", ") +
                          std::string(cells_.Volts(code)));
    }
    time_ = Piece<16>(Name(1, ", ") + (layout.period_s ? "" : "null"));
    row_bound_ = kStartWidth + kMaxNumberText + 16 + kMaxNumberText + kEntryWidth +
                 std::max<size_t>(kCodeWidth, kMaxNumberText + 12 + cells_.max_volts_size()) +
                 kBlockWidth + kMaxNumberText + 1;
  }

  void Begin(TextOut &out, std::optional<uint64_t>) override {
    json_.emplace(out);
    BeginDocument(*json_, layout_.settings,
                  std::vector<std::string>(std::begin(kSampleColumns), std::end(kSampleColumns)));
    first_start_ = Piece<kStartWidth>("{" + Name(0));
    start_ = Piece<kStartWidth>(json_->Between() + "{" + Name(0));
  }

  void Write(TextOut &out, const SampleSpan &span) override {
    if (span.count == 0) return;
    const bool ticks = layout_.ticks_per_scan != 0;
    const Piece<kBlockWidth> block(Member(5, span.block) + Name(6, ", ") + (ticks ? "" : "null}"));
    const size_t width = layout_.width();
    size_t entry = static_cast<size_t>(span.in_block % width);
    uint64_t scan = span.in_block / width;
    json_->Element();  // before the span's first row
    index_.Start(span.index);
    tick_.Start(span.first_tick + scan * layout_.ticks_per_scan);
    for (size_t j = 0; j < span.count; ++j) {
      char *at = (j == 0 ? first_start_ : start_).Put(out.Room(row_bound_));
      at = index_.Put(at);
      index_.Step();
      at = time_.Put(at);
      if (layout_.period_s)
        at = PutG10(at, span.block_start_s + static_cast<double>(scan) * *layout_.period_s);
      at = entries_[entry].Put(at);
      const int16_t code = span.codes[j];
      if (const CodePiece *piece = PieceOf(code)) {
        at = piece->Put(at);
      } else {
        at = Put(at, cells_.Code(code));
        at = Put(at, ", \"volts\": ");
        at = Put(at, cells_.Volts(code));
      }
      at = block.Put(at);
      if (ticks) {
        at = tick_.Put(at);
        *at++ = '}';
      }
      out.Advance(at);
      if (++entry == width) {
        entry = 0;
        ++scan;
        tick_.Step();
      }
    }
  }

  void End(TextOut &out, uint64_t samples, bool complete) override {
    JsonWriter &json = *json_;
    json.End();
    json.Key("samples");
    json.Unsigned(samples);
    json.Key("complete");
    json.Bool(complete);
    json.End();
    out += '\n';
  }

 private:
  // The widths of the pieces: the longest of each, '{"index": ' after ",\n"
  // and the indent; ', "channel": 65535, "code": '; a code and its volts
  // (longer only where volts per code is huge: written as they come);
  // ', "block": 18446744073709551615, "tick": null}'.
  static constexpr size_t kStartWidth = 32, kEntryWidth = 32, kCodeWidth = 32, kBlockWidth = 48;
  using CodePiece = Piece<kCodeWidth>;
  // The codes of the converter, whose pieces are rendered once.
  static constexpr int kFirstCode = -2048;
  static constexpr int kCodeCount = 4096;

  // Column column's name as a member's: '"time_s": ', after separator.
  static std::string Name(size_t column, std::string_view separator = "") {
    TextOut text;
    text += separator;
    AppendJsonString(text, kSampleColumns[column]);
    text += ": ";
    return std::string(text.view());
  }
  // The piece of code, or nullptr for a code written as it comes.
  const CodePiece *PieceOf(int16_t code) const {
    const int i = code - kFirstCode;
    if (i < 0 || i >= kCodeCount) return nullptr;
    const CodePiece &piece = codes_[static_cast<size_t>(i)];
    return piece.empty() ? nullptr : &piece;
  }
  // ', "block": 12' of an integer column.
  static std::string Member(size_t column, uint64_t value) {
    return Name(column, ", ") + std::to_string(value);
  }

  const SampleLayout &layout_;
  CodeCells cells_;
  std::vector<Piece<kEntryWidth>> entries_;  // of each entry of the channel list
  std::vector<CodePiece> codes_;             // of kFirstCode + i
  Piece<16> time_;                           // ', "time_s": ', with null where not paced
  Piece<kStartWidth> first_start_, start_;   // of a row: the span's first, the rest
  size_t row_bound_ = 0;
  Steps index_{1}, tick_{layout_.ticks_per_scan};  // of the rows of a span
  std::optional<JsonWriter> json_;                 // on the text Begin was given
};

}  // namespace

std::unique_ptr<SampleEncoder> NewJsonEncoder(const SampleLayout &layout) {
  return std::make_unique<JsonEncoder>(layout);
}

bool WriteJsonReport(const Report &report, std::FILE *out) {
  TextOut text;
  JsonWriter json(text);
  std::vector<std::string> columns;
  for (const Column &column : report.columns)
    columns.push_back(column.name);
  BeginDocument(json, report.settings, columns);
  for (size_t row = 0; row < report.rows; ++row) {
    json.BeginObject();
    for (const Column &column : report.columns) {
      json.Key(column.name);
      json.Value(column.cell(row), column.real_format);
    }
    json.End();
    WriteOut(text, out);
  }
  json.End();
  json.End();
  text += '\n';
  return WriteOut(text, out, true);
}

}  // namespace velk::tool
