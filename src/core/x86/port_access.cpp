#include "core/port_bus.h"
#include "core/x86/port_permission.h"

namespace velk::x86 {

constinit thread_local PortAccess t_port_access [[gnu::tls_model("initial-exec")]] = {};

void ObtainPortAccess() {
  PortAccess &access = t_port_access;
  if (access.granted) ReleaseWindow(access.base);
  access.base = BaseAddress();
  access.asked = true;
  // Least privilege: the board's window and the delay port, nothing else.
  access.granted = GrantWindow(access.base) == 0;
}

}  // namespace velk::x86
