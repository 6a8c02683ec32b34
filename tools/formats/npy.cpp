// NPY: NumPy format 1.0 of int16, one row per scan and a column per list
// entry (one dimension for one channel); the run's parameters as a comment
// on the header's line.
#include <string>

#include "files/riff.h"
#include "formats/output_format.h"

namespace velk::tool {

namespace {

class NpyEncoder : public CodeEncoder {
 public:
  explicit NpyEncoder(const SampleLayout &layout) : layout_(layout) {}

  void Begin(TextOut &out, std::optional<uint64_t> planned) override {
    out += Header(planned.value_or(0));
  }

  // The dictionary NumPy reads, then the parameters as a comment of the same
  // line (NumPy accepts no other keys). The header is as long whatever the
  // shape, so the true shape can be written over it.
  std::string Header(uint64_t samples) const override {
    const std::string parameters = ParametersJson(layout_);
    auto text = [&](const std::string &shape) {
      return "{'descr': '<i2', 'fortran_order': False, 'shape': " + shape + ", }  # " + parameters;
    };
    const std::string widest = text("(99999999999999999999, 99999)");
    const size_t total = (10 + widest.size() + 1 + 63) / 64 * 64;
    const uint64_t scans = samples / layout_.width();
    std::string shape = "(" + std::to_string(scans) + ",)";
    if (layout_.width() > 1)
      shape = "(" + std::to_string(scans) + ", " + std::to_string(layout_.width()) + ")";
    std::string dict = text(shape);
    dict.append(total - 10 - dict.size() - 1, ' ');
    dict += '\n';
    std::string bytes = "\x93NUMPY";
    bytes += '\x01';
    bytes += '\x00';
    PutLe16(bytes, static_cast<uint16_t>(dict.size()));
    return bytes + dict;
  }

 private:
  const SampleLayout &layout_;
};

}  // namespace

std::unique_ptr<SampleEncoder> NewNpyEncoder(const SampleLayout &layout) {
  return std::make_unique<NpyEncoder>(layout);
}

}  // namespace velk::tool
