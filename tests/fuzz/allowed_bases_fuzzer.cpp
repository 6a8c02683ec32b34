// Feeds arbitrary text to the reader of the list of boards an administrator
// allows, and checks what it promises of any text: every base it keeps is one
// the hardware library may drive, none twice, and its warnings are bounded in
// number and hold no control byte of the file.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "board/access.h"
#include "core/x86/port_permission.h"
#include "promise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace velk::tool;
  AllowedBases allowed;
  allowed.path = "/etc/velkio.conf";
  ParseAllowedBases(std::string_view(reinterpret_cast<const char *>(data), size), allowed);
  for (size_t i = 0; i < allowed.bases.size(); ++i) {
    if (!velk::x86::WindowAllowed(allowed.bases[i])) Broken("a base the library may not drive");
    if (std::count(allowed.bases.begin(), allowed.bases.end(), allowed.bases[i]) != 1)
      Broken("a base kept twice");
  }
  if (allowed.warnings.size() > 21) Broken("warnings without bound");
  for (const auto &warning : allowed.warnings)
    CheckPrintable(warning);
  return 0;
}
