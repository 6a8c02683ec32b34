// JSON: one object, the run's settings as its first members, then the
// column names and the rows, one object a line; a run of samples closes with
// how many it kept and whether it took all it planned.
#include <optional>
#include <string>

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

class JsonEncoder : public SampleEncoder {
 public:
  explicit JsonEncoder(const SampleLayout &layout)
      : layout_(layout), cells_(layout.volts_per_code) {}

  void Begin(TextOut &out, std::optional<uint64_t>) override {
    json_.emplace(out);
    BeginDocument(*json_, layout_.settings,
                  std::vector<std::string>(std::begin(kSampleColumns), std::end(kSampleColumns)));
  }

  void Write(TextOut &, const SampleSpan &span) override {
    JsonWriter &json = *json_;
    const size_t width = layout_.width();
    size_t entry = static_cast<size_t>(span.in_block % width);
    uint64_t scan = span.in_block / width;
    char time[kMaxNumberText];
    for (size_t j = 0; j < span.count; ++j) {
      json.BeginObject();
      json.Key(names_[0]);
      json.Unsigned(span.index + j);
      json.Key(names_[1]);
      if (layout_.period_s) {
        const double time_s = span.block_start_s + static_cast<double>(scan) * *layout_.period_s;
        json.Number({time, static_cast<size_t>(PutG10(time, time_s) - time)});
      } else {
        json.Null();
      }
      json.Key(names_[2]);
      json.Unsigned(layout_.channels[entry]);
      const int16_t code = span.codes[j];
      json.Key(names_[3]);
      json.Number(cells_.Code(code));
      json.Key(names_[4]);
      json.Number(cells_.Volts(code));
      json.Key(names_[5]);
      json.Unsigned(span.block);
      json.Key(names_[6]);
      if (layout_.ticks_per_scan != 0)
        json.Unsigned(span.first_tick + scan * layout_.ticks_per_scan);
      else
        json.Null();
      json.End();
      if (++entry == width) {
        entry = 0;
        ++scan;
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
  const SampleLayout &layout_;
  CodeCells cells_;
  const JsonWriter::Name names_[7] = {
      JsonWriter::Name(kSampleColumns[0]), JsonWriter::Name(kSampleColumns[1]),
      JsonWriter::Name(kSampleColumns[2]), JsonWriter::Name(kSampleColumns[3]),
      JsonWriter::Name(kSampleColumns[4]), JsonWriter::Name(kSampleColumns[5]),
      JsonWriter::Name(kSampleColumns[6])};
  std::optional<JsonWriter> json_;  // on the text Begin was given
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
