/*
 * Defines the process-wide board state at its load values; SetBase moves the port table, and
 * ResetLibraryState restores everything.
 */
#include "core/state.h"

namespace velk {

constinit uint16_t PortTable[kPortCount] = {
    kLoadBase + 0, kLoadBase + 2,  kLoadBase + 4,  kLoadBase + 6,
    kLoadBase + 8, kLoadBase + 10, kLoadBase + 12, kLoadBase + 14,
};
constinit uint8_t ControlImage = kInitialControlByte;
constinit uint16_t IrqEnable = 0;

void SetBase(uint16_t base) {
  // For base 0x300, the ports run 0x300, 0x302, up to 0x30e.
  for (unsigned i = 0; i < kPortCount; ++i)
    PortTable[i] = static_cast<uint16_t>(base + 2 * i);
}

void ResetLibraryState() {
  SetBase(kLoadBase);
  ControlImage = kInitialControlByte;
  IrqEnable = 0;
}

}  // namespace velk
