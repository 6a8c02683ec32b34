// The register-level steps every operation is made of.
#pragma once

#include <cstdint>

#include "core/codings.h"
#include "core/port_bus.h"
#include "core/state.h"

namespace velk {

// The software trigger: this word to AdStatusPort starts a conversion.
inline constexpr uint16_t kTriggerWord = 0xFFFF;
inline constexpr uint16_t kReadyBit = 0x80;

// The converter's two ports, as a sample loop takes them once before its
// first access. Read from PortTable at every access instead, they would be
// loaded again after each call the loop makes (the simulated board's rare
// steps are out of line, and as far as the compiler knows they may change the
// table).
struct AdPorts {
  uint16_t status = AdStatusPort();
  uint16_t data = AdDataPort();
};

inline uint16_t ReadStatus(AdPorts ports = {}) {
  return ReadPort16(ports.status);
}
inline bool IsReady(uint16_t status) {
  return (status & kReadyBit) != 0;
}
inline void SoftwareTrigger(AdPorts ports = {}) {
  WritePort16(ports.status, kTriggerWord);
}

inline int16_t ReadSample(AdPorts ports = {}) {
  return ToSample(ReadPort16(ports.data));
}
inline void DiscardDataWord(AdPorts ports = {}) {
  (void)ReadPort16(ports.data);
}
inline void DiscardDataWords(unsigned times, AdPorts ports = {}) {
  for (unsigned i = 0; i < times; ++i)
    DiscardDataWord(ports);
}

// A control write: the control byte in the low byte, 0 in the high byte.
inline void WriteControl(uint8_t control, AdPorts ports = {}) {
  WritePort16(ports.data, control);
}

// A control write selecting channel with the gain of ControlImage; ControlImage
// keeps its own channel.
inline void WriteChannel(uint16_t channel, AdPorts ports = {}) {
  WriteControl(WithChannel(ControlImage, channel), ports);
}

// The block operations mask interrupts unless the application asked them not to.
inline void MaskInterruptsByPolicy() {
  if (IrqEnable == 0) DisableInterrupts();
}

}  // namespace velk
