// Raw: the codes as little-endian int16, nothing else.
#include <string>

#include "formats/output_format.h"

namespace velk::tool {

namespace {

class RawEncoder : public CodeEncoder {
 public:
  void Begin(TextOut &, std::optional<uint64_t>) override {}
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
    WriteOut(bytes, out);
  }
  return WriteOut(bytes, out, true);
}

}  // namespace velk::tool
