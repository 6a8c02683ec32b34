/*
 * Asks the kernel for ports 0x300 to 0x30F; a refusal means closed.
 */
#include <sys/io.h>

#include "ports_closed.h"

namespace velk_test {

bool PortsSurelyClosed() {
  if (ioperm(0x300, 16, 1) != 0) return true;
  // Success granted access, so give it straight back before answering.
  ioperm(0x300, 16, 0);
  return false;
}

}  // namespace velk_test
