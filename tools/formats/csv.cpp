// CSV: a header row of the column names, then a row per scan (time_s, then
// each entry of the channel list), a row per sample (--long), or a row per
// report row.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "formats/output_format.h"
#include "formats/text_cells.h"
#include "velkio.h"

namespace velk::tool {

namespace {

// The longest "%d" of an int16 code: "-32768".
constexpr size_t kMaxCodeText = 6;

// Each converter code's cell with the comma before it (",-1.234567", or
// ",-2048" with --codes), in a slot copied whole: a cell is then two stores
// and no call. Empty where a cell does not fit a slot (a huge
// volts_per_code); every cell then comes from CodeCells, as do codes outside
// the converter's range.
class CellSlots {
 public:
  static constexpr size_t kSlot = 16;

  CellSlots(const CodeCells &cells, bool codes) {
    std::vector<Slot> slots(kCount);
    for (int i = 0; i < kCount; ++i) {
      const auto code = static_cast<int16_t>(kFirst + i);
      const std::string_view cell = codes ? cells.Code(code) : cells.Volts(code);
      if (cell.size() + 1 > kSlot) return;
      slots[static_cast<size_t>(i)].text[0] = ',';
      std::memcpy(slots[static_cast<size_t>(i)].text + 1, cell.data(), cell.size());
      slots[static_cast<size_t>(i)].size = static_cast<uint8_t>(cell.size() + 1);
    }
    slots_ = std::move(slots);
  }

  // Copies code's slot to at (kSlot bytes of room) and returns the cell's
  // end; nullptr where code has no slot.
  char *Put(char *at, int16_t code) const {
    const auto index = static_cast<size_t>(code - kFirst);
    if (index >= slots_.size()) return nullptr;
    const Slot &slot = slots_[index];
    std::memcpy(at, slot.text, kSlot);
    return at + slot.size;
  }

 private:
  static constexpr int kFirst = VELKIO_SAMPLE_MIN;
  static constexpr int kCount = VELKIO_SAMPLE_MAX - VELKIO_SAMPLE_MIN + 1;
  struct Slot {
    char text[kSlot] = {};
    uint8_t size = 0;
  };
  std::vector<Slot> slots_;
};

// A row per scan: "time_s,ch0_V,ch3_V,...", the time as "%.10g" (empty where
// the run is not paced), each entry's volts as "%.6f" (codes as "%d" with
// --codes, under "chN_code"). The sink hands over whole scans only (the
// table's whole_frames), but a span may end inside one: its first entries
// wait in partial_ for the next span of the block, and the row is written
// once the scan is whole.
class CsvScanEncoder : public SampleEncoder {
 public:
  explicit CsvScanEncoder(const SampleLayout &layout)
      : layout_(layout),
        cells_(layout.volts_per_code),
        slots_(cells_, layout.codes),
        partial_(layout.width()),
        row_bound_(kMaxNumberText + 1 + CellSlots::kSlot +
                   layout.width() * (1 + (layout.codes ? kMaxCodeText : cells_.max_volts_size()))) {
  }

  void Begin(TextOut &out, std::optional<uint64_t>) override {
    out += "time_s";
    const std::string_view unit = layout_.codes ? "_code" : "_V";
    for (const uint16_t channel : layout_.channels) {
      char *at = Put(out.Room(3 + kMaxNumberText + unit.size()), ",ch");
      at = PutInteger(at, channel);
      out.Advance(Put(at, unit));
    }
    out += '\n';
  }

  void Write(TextOut &out, const SampleSpan &span) override {
    if (layout_.codes)
      Rows<true>(out, span);
    else
      Rows<false>(out, span);
  }

 private:
  template <bool kCodes>
  void Rows(TextOut &out, const SampleSpan &span) {
    const size_t width = layout_.width();
    const int16_t *codes = span.codes;
    const int16_t *const end = codes + span.count;
    uint64_t scan = span.in_block / width;
    // The rest of a scan an earlier span of the block began.
    if (const auto entry = static_cast<size_t>(span.in_block % width); entry != 0) {
      const size_t taken = std::min(width - entry, span.count);
      std::copy(codes, codes + taken, partial_.begin() + static_cast<std::ptrdiff_t>(entry));
      codes += taken;
      if (entry + taken < width) return;
      Row<kCodes>(out, span, scan++, partial_.data());
    }
    for (; static_cast<size_t>(end - codes) >= width; codes += width)
      Row<kCodes>(out, span, scan++, codes);
    std::copy(codes, end, partial_.begin());
  }

  template <bool kCodes>
  void Row(TextOut &out, const SampleSpan &span, uint64_t scan, const int16_t *codes) {
    char *at = out.Room(row_bound_);
    if (layout_.period_s)
      at = PutG10(at, span.block_start_s + static_cast<double>(scan) * *layout_.period_s);
    for (size_t i = 0, width = layout_.width(); i < width; ++i) {
      if (char *end = slots_.Put(at, codes[i])) {
        at = end;
        continue;
      }
      *at++ = ',';
      at = Put(at, kCodes ? cells_.Code(codes[i]) : cells_.Volts(codes[i]));
    }
    *at++ = '\n';
    out.Advance(at);
  }

  const SampleLayout &layout_;
  CodeCells cells_;
  CellSlots slots_;
  std::vector<int16_t> partial_;  // the scan a span ended inside
  const size_t row_bound_;
};

// A row per sample (--long).
class CsvSampleEncoder : public SampleEncoder {
 public:
  explicit CsvSampleEncoder(const SampleLayout &layout)
      : layout_(layout), cells_(layout.volts_per_code) {}

  void Begin(TextOut &out, std::optional<uint64_t>) override {
    for (size_t c = 0; c < std::size(kSampleColumns); ++c) {
      if (c) out += ',';
      out += kSampleColumns[c];
    }
    out += '\n';
  }

  // index,time_s,channel,code,volts,block,tick as
  // "%llu,%.10g,%u,%d,%.6f,%llu,%llu\n" prints them, the time empty where the
  // run is not paced, the tick where it keeps no ticks.
  void Write(TextOut &out, const SampleSpan &span) override {
    const size_t width = layout_.width();
    size_t entry = static_cast<size_t>(span.in_block % width);
    uint64_t scan = span.in_block / width;
    const size_t row_bound = 5 * kMaxNumberText + 8 + cells_.max_volts_size();
    for (size_t j = 0; j < span.count; ++j) {
      char *at = PutInteger(out.Room(row_bound), span.index + j);
      *at++ = ',';
      if (layout_.period_s)
        at = PutG10(at, span.block_start_s + static_cast<double>(scan) * *layout_.period_s);
      *at++ = ',';
      at = PutInteger(at, layout_.channels[entry]);
      *at++ = ',';
      const int16_t code = span.codes[j];
      at = Put(at, cells_.Code(code));
      *at++ = ',';
      at = Put(at, cells_.Volts(code));
      *at++ = ',';
      at = PutInteger(at, span.block);
      *at++ = ',';
      if (layout_.ticks_per_scan != 0)
        at = PutInteger(at, span.first_tick + scan * layout_.ticks_per_scan);
      *at++ = '\n';
      out.Advance(at);
      if (++entry == width) {
        entry = 0;
        ++scan;
      }
    }
  }

 private:
  const SampleLayout &layout_;
  CodeCells cells_;
};

}  // namespace

std::unique_ptr<SampleEncoder> NewCsvEncoder(const SampleLayout &layout) {
  if (layout.long_rows) return std::make_unique<CsvSampleEncoder>(layout);
  return std::make_unique<CsvScanEncoder>(layout);
}

bool WriteCsvReport(const Report &report, std::FILE *out) {
  TextOut text;
  for (size_t c = 0; c < report.columns.size(); ++c) {
    if (c) text += ',';
    text += CsvCell(Cell::Text(report.columns[c].name), "");
  }
  text += '\n';
  for (size_t row = 0; row < report.rows; ++row) {
    for (size_t c = 0; c < report.columns.size(); ++c) {
      const Column &column = report.columns[c];
      if (c) text += ',';
      text += CsvCell(column.cell(row), column.real_format);
    }
    text += '\n';
    WriteOut(text, out);
  }
  return WriteOut(text, out, true);
}

}  // namespace velk::tool
