// NPY: NumPy format 1.0, one row per scan and a column per list entry (one
// dimension for one channel): volts as float32 (each exactly code *
// volts_per_code, rounded to float32, which tells every 12-bit code apart at
// any gain), or the converter's int16 codes with --codes; the run's
// parameters as a comment on the header's line (NumPy takes no other keys:
// npz carries them as arrays).
#include <string>

#include "formats/output_format.h"

namespace velk::tool {

namespace {

class NpyEncoder : public SampleEncoder {
 public:
  explicit NpyEncoder(const SampleLayout &layout)
      : layout_(layout),
        descr_(layout.codes ? "<i2" : "<f4"),
        comment_(
            ParametersJson(layout, {{"values", Cell::Text(layout.codes ? "codes" : "volts")}})),
        length_(NpyHeaderLength(descr_, comment_)) {}

  void Begin(TextOut &out, std::optional<uint64_t> planned) override {
    out += Header(planned.value_or(0));
  }

  void Write(TextOut &out, const SampleSpan &span) override {
    if (layout_.codes)
      AppendCodes(out, span.codes, span.count);
    else
      AppendVolts(out, span.codes, span.count, layout_.volts_per_code);
  }

  // As long whatever the shape, so that the true shape can be written over it.
  std::string Header(uint64_t samples) const override {
    return NpyHeader(descr_, NpyShape(samples, layout_.width()), comment_, length_);
  }

 private:
  const SampleLayout &layout_;
  const std::string descr_;
  const std::string comment_;
  const size_t length_;
};

}  // namespace

std::unique_ptr<SampleEncoder> NewNpyEncoder(const SampleLayout &layout) {
  return std::make_unique<NpyEncoder>(layout);
}

}  // namespace velk::tool
