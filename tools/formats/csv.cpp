// CSV: a header row of the column names, then a row per sample or report row.
#include <iterator>
#include <string>

#include "formats/output_format.h"
#include "formats/text_cells.h"

namespace velk::tool {

namespace {

class CsvEncoder : public SampleEncoder {
 public:
  explicit CsvEncoder(const SampleLayout &layout)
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
  return std::make_unique<CsvEncoder>(layout);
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
