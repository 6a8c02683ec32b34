/*
 * Loads the simulated or hardware board library with dlopen, from the directory named by the
 * library-directory variable or else by bare soname, and resolves its exported functions by name
 * into the Backend's function tables. It then records the file the loader really used.
 * RequirePortAccess only probes ioperm for the board's port window and the delay port, releasing
 * each grant at once. It turns a refusal into one sentence chosen from errno, the kernel's
 * lockdown mode and the CAP_SYS_RAWIO bit of the effective capabilities.
 */
#include "backend.h"

#include <dlfcn.h>
#include <sys/io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common.h"

namespace velk::tool {

namespace {

constexpr unsigned kWindowSize = VELKIO_PORT_WINDOW;
constexpr uint16_t kDelayPort = VELKIO_DELAY_PORT;
// The capability number of CAP_SYS_RAWIO, used as the bit to test in the CapEff mask.
constexpr unsigned kCapSysRawio = 17;

template <typename Function>
void Resolve(void *handle, const Backend &backend, const char *name, Function &function) {
  void *symbol = dlsym(handle, name);
  // A missing symbol fails the load instead of leaving a null pointer in the table.
  if (symbol == nullptr) Fail(backend.path + " has no function " + name);
  function = reinterpret_cast<Function>(symbol);
}

std::string LibraryFile(const std::string &soname) {
  const char *dir = std::getenv(kLibraryDirVariable);
  // Unset or empty, the bare soname lets dlopen search the loader's own path.
  if (dir == nullptr || *dir == '\0') return soname;
  return std::string(dir) + "/" + soname;
}

// The file the loader picked, found through one of its functions.
std::string LoadedPath(void *function, const std::string &fallback) {
  Dl_info info{};
  if (dladdr(function, &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
  return fallback;
}

// Whether the effective capability set holds CAP_SYS_RAWIO.
bool HoldsRawio() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // The mask is hex after the seven characters of "CapEff:"; strtoull skips the tab, so a mask
    // of 0x20000 shifted right by 17 leaves bit 1.
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> kCapSysRawio) & 1;
  }
  // An unreadable file or one without a CapEff line counts as not holding the capability.
  return false;
}

// Whether the kernel runs locked down: securityfs shows the mode in force in
// brackets, "[none]" when it is not.
bool LockedDown() {
  std::ifstream lockdown("/sys/kernel/security/lockdown");
  std::string modes;
  std::getline(lockdown, modes);
  // A missing file reads as an empty line with no bracket, so it counts as not locked down.
  return modes.find('[') != std::string::npos && modes.find("[none]") == std::string::npos;
}

int AskPorts(uint16_t first, unsigned count) {
  // errno is returned before the release below can overwrite it.
  if (ioperm(first, count, 1) != 0) return errno;
  // The grant is dropped right away, so this only tests access and the library must ask again
  // itself.
  ioperm(first, count, 0);
  return 0;
}

std::string PortRange(uint16_t base) {
  return "ports " + Hex(base) + "-" + Hex(base + kWindowSize - 1u);
}

}  // namespace

Backend LoadBackend(BoardKind kind) {
  Backend backend;
  backend.kind = kind;
  backend.soname = kind == BoardKind::kSim ? "libvelkio-sim.so.1" : "libvelkio.so.1";
  const std::string file = LibraryFile(backend.soname);
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(std::string("cannot load the library: ") + dlerror());
  // Set before resolving, so a missing function's message names the file that was opened.
  backend.path = file;

#define VELKIO_TOOL_RESOLVE_LIBRARY(name) Resolve(handle, backend, #name, backend.lib.name);
#define VELKIO_TOOL_RESOLVE_SIM(name) Resolve(handle, backend, #name, backend.sim.name);
  VELKIO_TOOL_LIBRARY_FUNCTIONS(VELKIO_TOOL_RESOLVE_LIBRARY)
  if (kind == BoardKind::kSim) {
    VELKIO_TOOL_SIM_FUNCTIONS(VELKIO_TOOL_RESOLVE_SIM)
  }
#undef VELKIO_TOOL_RESOLVE_SIM
#undef VELKIO_TOOL_RESOLVE_LIBRARY

  // dladdr yields the real file, which matters when only a soname was passed and the loader chose
  // the directory.
  backend.path = LoadedPath(reinterpret_cast<void *>(backend.lib.InitVelk), file);
  return backend;
}

void RequirePortAccess(uint16_t base) {
  int error = AskPorts(base, kWindowSize);
  // The delay port is asked for only once the window was granted; the first error is the one
  // reported.
  if (error == 0) error = AskPorts(kDelayPort, 1);
  if (error == 0) return;

  const std::string ports = PortRange(base);
  if (error == ENOSYS || error == EINVAL)
    Fail("this kernel has no port I/O support (ioperm fails: " + std::string(std::strerror(error)) +
         "), so the board at " + ports +
         " cannot be reached; run on an x86 kernel built with port I/O "
         "(CONFIG_X86_IOPL_IOPERM), or use --board sim.");
  // EPERM while lockdown is on or the capability is held means the kernel itself refuses, not a
  // lack of privilege.
  if (error == EPERM && (LockedDown() || HoldsRawio()))
    Fail("the kernel refuses port I/O to " + ports +
         " although the process may use it, as under kernel lockdown (Secure Boot); "
         "boot without lockdown, or use --board sim.");
  if (error == EPERM)
    Fail("no permission for " + ports +
         ": the process lacks CAP_SYS_RAWIO; run velkio as root, or grant the capability with "
         "'sudo setcap cap_sys_rawio+ep velkio'.");
  Fail("the kernel refused access to " + ports + " (" + std::strerror(error) + ").");
}

}  // namespace velk::tool
