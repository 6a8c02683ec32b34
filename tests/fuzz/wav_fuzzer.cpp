// Feeds arbitrary bytes to the reader of recordings to play (WAV, and raw
// codes for what does not start as a WAV file) and checks what it promises
// of any file: it returns or refuses in one message, never reads past the
// bytes it is given (the address sanitizer sees that), and a recording it
// returns holds 1 to the most values a recording may hold, every one finite,
// at a rate above 0.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "files/inputs.h"
#include "promise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace velk::tool;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  try {
    const Recording recording = ParseWav(bytes);
    if (recording.volts.empty() || recording.volts.size() > VELK_SIM_RECORDING_MAX)
      Broken("a recording of no values, or of more than a recording may hold");
    if (!(recording.rate_hz > 0)) Broken("a recording without a rate");
    for (double v : recording.volts)
      if (!std::isfinite(v)) Broken("a value that is not finite");
  } catch (const InputError &error) {
    CheckPrintable(error.what());
  }
  try {
    const auto codes = ParseInt16(bytes, VELK_SIM_RECORDING_MAX);
    if (codes.size() * 2 != size) Broken("raw codes that are not the file's bytes");
  } catch (const InputError &) {
    if (size % 2 == 0 && size / 2 <= VELK_SIM_RECORDING_MAX) Broken("whole raw codes refused");
  }
  return 0;
}
