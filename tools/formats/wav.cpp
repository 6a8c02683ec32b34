// WAV: RIFF WAVE of 16-bit PCM, a channel per list entry, at the run's rate
// (to the nearest hertz, which is all the header holds; the comment has the
// true rate). The 12-bit codes are left-justified (code * 16), so that the
// converter's full scale is the file's: an audio tool's full scale is the
// input range, +-range_volts. The run's parameters, with the volts of a full
// scale, in a LIST INFO comment. Sizes beyond 4 GiB stay at the largest
// value, as streaming writers do.
#include <algorithm>
#include <cmath>
#include <string>

#include "files/riff.h"
#include "formats/output_format.h"

namespace velk::tool {

namespace {

// The 16-bit PCM value of a code: its 12 bits at the top.
constexpr int kCodeShift = 4;

class WavEncoder : public SampleEncoder {
 public:
  explicit WavEncoder(const SampleLayout &layout) : layout_(layout) {}

  void Write(TextOut &out, const SampleSpan &span) override {
    for (size_t k = 0; k < span.count; k += kPiece) {
      const size_t n = std::min(kPiece, span.count - k);
      for (size_t i = 0; i < n; ++i)
        shifted_[i] = static_cast<int16_t>(span.codes[k + i] * (1 << kCodeShift));
      AppendCodes(out, shifted_, n);
    }
  }

  // The sizes of a run of unknown length are the largest there are, and so
  // they stay where the output cannot be rewound.
  void Begin(TextOut &out, std::optional<uint64_t> planned) override {
    out += Header(planned.value_or(UINT32_MAX));
  }

  std::string Header(uint64_t samples) const override {
    const double full_scale = layout_.volts_per_code * (32768 >> kCodeShift);
    std::string comment = ParametersJson(layout_, {{"values", Cell::Text("codes * 16")},
                                                   {"full_scale_volts", Cell::Real(full_scale)}});
    comment += '\0';
    if (comment.size() % 2) comment += '\0';
    const auto list_size = static_cast<uint32_t>(4 + 8 + comment.size());
    const uint64_t fixed = 4 + (8 + kWavFormatBytes) + (8 + list_size) + 8;
    const auto data_size =
        static_cast<uint32_t>(std::min<uint64_t>(samples * 2, UINT32_MAX - fixed));
    WavFormat format;
    format.format = kWavPcm;
    format.channels = static_cast<uint16_t>(layout_.width());
    format.rate_hz = static_cast<uint32_t>(std::lround(1 / layout_.period_s.value_or(0)));
    format.bits = 16;
    std::string bytes;
    PutRiffHeader(bytes, "WAVE", static_cast<uint32_t>(fixed + data_size));
    PutWavFormat(bytes, format);
    PutChunkHeader(bytes, "LIST", list_size);
    bytes += "INFO";
    PutChunkHeader(bytes, "ICMT", static_cast<uint32_t>(comment.size()));
    bytes += comment;
    PutChunkHeader(bytes, "data", data_size);
    return bytes;
  }

 private:
  static constexpr size_t kPiece = 1024;
  const SampleLayout &layout_;
  int16_t shifted_[kPiece];
};

}  // namespace

std::unique_ptr<SampleEncoder> NewWavEncoder(const SampleLayout &layout) {
  return std::make_unique<WavEncoder>(layout);
}

}  // namespace velk::tool
