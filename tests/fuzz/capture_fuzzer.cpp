// Feeds arbitrary bytes to the reader of recordings to play (ao --file and
// sim --play: every sample format the tool writes, WAV and NPY from
// elsewhere, text, raw codes) and checks what it promises of any file: it
// returns or refuses in one message without a raw control byte, never reads
// past the bytes it is given (the address sanitizer sees that), and a
// capture it returns holds whole scans of at most the values allowed, every
// one finite, named by channels 0-15 or not at all, at a rate that is 0 or
// above 0; one channel taken from it holds a value of every scan.
//
// The first byte chooses what the command line would: the scale of bare
// codes (none, A/D codes at a gain 0-3, output codes), whether the name ends
// in .raw, and the channel asked for; the rest is the file.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "files/captures.h"
#include "promise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace velk::tool;
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  CodeScale scale;
  switch (choice & 7) {
    case 1:
    case 2:
    case 3:
    case 4:
      scale = {CodeScale::Kind::kAdc, (choice & 7) - 1};
      break;
    case 5:
      scale = {CodeScale::Kind::kDac, 0};
      break;
    default:
      break;
  }
  const std::string_view name = (choice & 8) != 0 ? "recording.raw" : "recording";
  const std::optional<int> channel =
      (choice & 0x80) != 0 ? std::optional<int>((choice >> 4) & 7) : std::nullopt;
  constexpr size_t kMaxValues = 1 << 16;
  try {
    const Capture capture = ParseCapture(bytes, name, scale, kMaxValues);
    if (capture.width == 0 || capture.volts.empty() || capture.volts.size() > kMaxValues)
      Broken("a capture of no values, or of more than allowed");
    if (capture.volts.size() % capture.width != 0) Broken("a scan cut short");
    if (capture.channels.size() != capture.width) Broken("a channel list of another width");
    for (int c : capture.channels)
      if (c < -1 || c > 15) Broken("a channel that is not one");
    if (!(capture.rate_hz >= 0) || !std::isfinite(capture.rate_hz)) Broken("a rate below 0");
    for (double v : capture.volts)
      if (!std::isfinite(v)) Broken("a value that is not finite");
    try {
      const Recording recording = TakeChannel(capture, channel, (choice & 0x40) != 0);
      if (recording.volts.size() != capture.volts.size() / capture.width)
        Broken("a channel without a value of every scan");
    } catch (const InputError &error) {
      CheckPrintable(error.what());
    }
  } catch (const InputError &error) {
    CheckPrintable(error.what());
  }
  try {
    const auto codes = ParseInt16(bytes, 1 << 20);
    if (codes.size() * 2 != bytes.size()) Broken("raw codes that are not the file's bytes");
  } catch (const InputError &) {
    if (bytes.size() % 2 == 0 && bytes.size() / 2 <= (1 << 20)) Broken("whole raw codes refused");
  }
  return 0;
}
