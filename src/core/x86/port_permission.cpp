/*
 * Opens and closes the calling thread's ioperm access to a board window, refusing any window
 * WindowAllowed rejects.
 */
#include "core/x86/port_permission.h"

#include <sys/io.h>

#include <cerrno>

namespace velk::x86 {

int GrantWindow(uint16_t base) {
  if (!WindowAllowed(base)) return EPERM;
  if (ioperm(base, kPermissionWindowSize, 1) == 0 && ioperm(kPermissionDelayPort, 1, 1) == 0)
    return 0;
  // Saved before ReleaseWindow, whose ioperm call may overwrite errno.
  const int error = errno;
  ReleaseWindow(base);  // whatever part was granted
  return error;
}

void ReleaseWindow(uint16_t base) {
  if (WindowAllowed(base)) ioperm(base, kPermissionWindowSize, 0);
}

}  // namespace velk::x86
