// Which board windows may be driven through the real I/O ports, and the
// ioperm requests that open and close one. The one place that decides port
// permission: the hardware library and the velkio tool are both built with it.
//
// A window is the board's 16 ports from its base. It is refused, and no ioperm
// is asked for it, when it reaches into the motherboard's own devices (ports
// 0x000-0x0ff: DMA and interrupt controllers, timer, keyboard controller,
// CMOS; 0xcf8-0xcff: PCI configuration and reset control), where no ISA board
// can decode, or past port 0xffff (no wrap to port 0; a 16-bit access at port
// 0xffff faults whatever the permission).
#pragma once

#include <cstdint>

#include "velkio.h"

namespace velk::x86 {

inline constexpr unsigned kPermissionWindowSize = VELKIO_PORT_WINDOW;
inline constexpr uint16_t kPermissionDelayPort =
    VELKIO_DELAY_PORT;  // read as a bus delay, never written

inline constexpr uint16_t kSystemPortsEnd = 0x100;  // ports below this are the motherboard's
inline constexpr uint16_t kPciConfigFirst = 0xCF8;
inline constexpr uint16_t kPciConfigLast = 0xCFF;
inline constexpr uint16_t kHighestBase = 0x10000 - kPermissionWindowSize;

enum class WindowCheck {
  kAllowed,
  kSystemPorts,  // overlaps 0x000-0x0ff or 0xcf8-0xcff
  kPastTop,      // reaches past port 0xffff
};

constexpr WindowCheck CheckWindow(uint16_t base) {
  if (base > kHighestBase) return WindowCheck::kPastTop;
  const unsigned last = base + kPermissionWindowSize - 1;
  if (base < kSystemPortsEnd) return WindowCheck::kSystemPorts;
  if (base <= kPciConfigLast && last >= kPciConfigFirst) return WindowCheck::kSystemPorts;
  return WindowCheck::kAllowed;
}

constexpr bool WindowAllowed(uint16_t base) {
  return CheckWindow(base) == WindowCheck::kAllowed;
}

// Asks ioperm for the window at base and the delay port, for the calling
// thread. Returns 0 when both are granted; else an errno value, with nothing
// left granted: EPERM for a refused window (nothing is asked), else what
// ioperm reported.
int GrantWindow(uint16_t base);

// Gives up the window at base (not the delay port, which every window shares).
void ReleaseWindow(uint16_t base);

}  // namespace velk::x86
