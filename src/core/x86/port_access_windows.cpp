// Port access on Windows. User code may run in/out only on the ports that a
// port-I/O driver has opened to the process; on any other port the instruction
// raises a privileged-instruction exception. There is nothing to ask for, so
// the library finds out once per process, by reading the delay port under a
// vectored exception handler that steps over the read if it faults. Each
// thread then decides for each board window as on Linux: granted only where
// the ports are open and the window is one the library may drive at all.
#include <windows.h>

#include "core/port_bus.h"
#include "core/x86/port_permission.h"

namespace velk::x86 {

// The attribute is the declaration's; MinGW keeps thread-local data in its
// emulated TLS whatever the model.
constinit thread_local PortAccess t_port_access [[gnu::tls_model("initial-exec")]] = {};

namespace {

// inb $0x61, %al: two bytes, which the handler steps over when they fault.
constexpr unsigned char kProbeOpcode = 0xE4;
constexpr unsigned kProbeLength = 2;

// The probe runs once, during the initialisation of a function-local static,
// which the compiler serialises: one probing thread at a time.
DWORD probing_thread = 0;
bool probe_faulted = false;

#ifdef _WIN64
DWORD64 &InstructionPointer(CONTEXT &context) {
  return context.Rip;
}
#else
DWORD &InstructionPointer(CONTEXT &context) {
  return context.Eip;
}
#endif

// Handles only the probe's own fault, on the probing thread; every other
// exception goes on to the application's handlers.
LONG CALLBACK StepOverProbe(EXCEPTION_POINTERS *exception) {
  const EXCEPTION_RECORD &record = *exception->ExceptionRecord;
  if (record.ExceptionCode != EXCEPTION_PRIV_INSTRUCTION &&
      record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  if (GetCurrentThreadId() != probing_thread) return EXCEPTION_CONTINUE_SEARCH;
  const auto *at = static_cast<const unsigned char *>(record.ExceptionAddress);
  if (at !=
          reinterpret_cast<const unsigned char *>(InstructionPointer(*exception->ContextRecord)) ||
      at[0] != kProbeOpcode || at[1] != kPermissionDelayPort)
    return EXCEPTION_CONTINUE_SEARCH;
  probe_faulted = true;
  InstructionPointer(*exception->ContextRecord) += kProbeLength;
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool ProbePorts() {
  probing_thread = GetCurrentThreadId();
  probe_faulted = false;
  void *handler = AddVectoredExceptionHandler(1, StepOverProbe);
  if (handler == nullptr) return false;  // no way to survive a fault: assume closed
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "i"(kPermissionDelayPort) : "memory");
  (void)value;
  RemoveVectoredExceptionHandler(handler);
  probing_thread = 0;
  return !probe_faulted;
}

bool PortsOpen() {
  static const bool open = ProbePorts();
  return open;
}

}  // namespace

void ObtainPortAccess() {
  PortAccess &access = t_port_access;
  access.base = BaseAddress();
  access.asked = true;
  access.granted = WindowAllowed(access.base) && PortsOpen();
}

}  // namespace velk::x86
