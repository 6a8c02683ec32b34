// Feeds arbitrary text to the reader of ao --file's codes and checks what it
// promises: every code it returns lies in the range asked for, it returns no
// more than the count asked for, and a refusal is one message whose text
// holds no control byte of the file.
#include <cstdint>
#include <string>
#include <string_view>

#include "files/inputs.h"
#include "promise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace velk::tool;
  // The first byte chooses the largest count allowed (so that the bound is
  // met), the rest is the file.
  if (size == 0) return 0;
  const size_t max_count = data[0];
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  try {
    const auto codes = ParseCodeLines(text, -2048, 2047, max_count);
    if (codes.size() > max_count) Broken("more codes than allowed");
    for (int16_t code : codes)
      if (code < -2048 || code > 2047) Broken("a code out of range");
  } catch (const InputError &error) {
    CheckPrintable(error.what());
  }
  return 0;
}
