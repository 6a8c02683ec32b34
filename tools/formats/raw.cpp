// Raw: the codes as little-endian int16, nothing else.
#include <string>

#include "formats/output_format.h"

namespace velk::tool {

namespace {

class RawEncoder : public SampleEncoder {
 public:
  void Begin(TextOut &, std::optional<uint64_t>) override {}
  void Write(TextOut &out, const SampleSpan &span) override {
    AppendCodes(out, span.codes, span.count);
  }
};

}  // namespace

std::unique_ptr<SampleEncoder> NewRawEncoder(const SampleLayout &) {
  return std::make_unique<RawEncoder>();
}

// The report's raw column, where it names one; nothing otherwise.
bool WriteRawReport(const Report &report, std::FILE *out) {
  const Column *codes = nullptr;
  for (const Column &column : report.columns)
    if (column.name == report.raw_column) codes = &column;
  TextOut bytes;
  for (size_t row = 0; codes != nullptr && row < report.rows; ++row) {
    const auto code = static_cast<int16_t>(codes->cell(row).integer);
    AppendCodes(bytes, &code, 1);
    if (bytes.size() >= 65536) {
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      bytes.clear();
    }
  }
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace velk::tool
