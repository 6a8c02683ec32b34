// WAV: RIFF WAVE of 16-bit PCM, a channel per list entry, at the run's rate;
// the run's parameters in a LIST INFO comment. Sizes beyond 4 GiB stay at the
// largest value, as streaming writers do.
#include <algorithm>
#include <cmath>
#include <string>

#include "files/riff.h"
#include "formats/output_format.h"

namespace velk::tool {

namespace {

class WavEncoder : public CodeEncoder {
 public:
  explicit WavEncoder(const SampleLayout &layout) : layout_(layout) {}

  // The sizes of a run of unknown length are the largest there are, and so
  // they stay where the output cannot be rewound.
  void Begin(TextOut &out, std::optional<uint64_t> planned) override {
    out += Header(planned.value_or(UINT32_MAX));
  }

  std::string Header(uint64_t samples) const override {
    std::string comment = ParametersJson(layout_);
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
  const SampleLayout &layout_;
};

}  // namespace

std::unique_ptr<SampleEncoder> NewWavEncoder(const SampleLayout &layout) {
  return std::make_unique<WavEncoder>(layout);
}

}  // namespace velk::tool
