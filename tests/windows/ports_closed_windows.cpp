// Windows gives a process port access only through a driver, and asking would
// mean executing a port instruction. Under Wine no driver can open ports, so
// the tests run there and are skipped elsewhere.
#include <windows.h>

#include "ports_closed.h"

namespace velk_test {

bool PortsSurelyClosed() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velk_test
