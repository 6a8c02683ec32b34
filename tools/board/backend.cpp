#include "board/backend.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "board/access.h"
#include "board/holding.h"
#include "cli/common.h"
#include "core/x86/port_permission.h"
#include "files/trusted.h"

namespace velk::tool {

namespace {

template <typename Function>
void Resolve(void *handle, const Backend &backend, const char *name, Function &function) {
  void *symbol = dlsym(handle, name);
  if (symbol == nullptr) Fail(backend.path + " has no function " + name);
  function = reinterpret_cast<Function>(symbol);
}

bool IsFile(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The file the loader picked, found through one of its functions.
std::string LoadedPath(void *function, const std::string &fallback) {
  Dl_info info{};
  if (dladdr(function, &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
  return fallback;
}

// Whether the kernel runs locked down: securityfs shows the mode in force in
// brackets, "[none]" when it is not.
bool LockedDown() {
  std::ifstream lockdown("/sys/kernel/security/lockdown");
  std::string modes;
  std::getline(lockdown, modes);
  return modes.find('[') != std::string::npos && modes.find("[none]") == std::string::npos;
}

std::string PortRange(uint16_t base) {
  return "ports " + Hex(base) + "-" + Hex(base + x86::kPermissionWindowSize - 1u);
}

}  // namespace

Backend LoadBackend(BoardKind kind) {
  Backend backend;
  backend.kind = kind;
  backend.soname = kind == BoardKind::kSim ? "libvelkio-sim.so.1" : "libvelkio.so.1";

  // With more privilege than its caller the tool takes code from its own
  // installation only: no environment variable chooses a directory.
  const char *dir = std::getenv(kLibraryDirVariable);
  const bool dir_given = dir != nullptr && *dir != '\0';
  std::string file;
  std::string looked;
  std::string installed;
  void *handle = nullptr;
  if (SecureExecution()) {
    if (dir_given)
      std::fprintf(stderr,
                   "velkio: warning: %s is ignored: velkio runs with more privilege than its "
                   "caller and loads its libraries from %s only\n",
                   kLibraryDirVariable, InstalledLibraryDir().c_str());
    // Code run with privilege comes from where only root may put it, and is
    // loaded through the descriptors that were checked.
    file = InstalledLibraryDir() + "/" + backend.soname;
    handle = LoadTrustedLibrary(InstalledLibraryDir(), backend.soname);
  } else {
    if (dir_given) {
      file = std::string(dir) + "/" + backend.soname;
      looked = file + " (" + kLibraryDirVariable + ")";
    } else if (IsFile(installed = InstalledLibraryDir() + "/" + backend.soname)) {
      file = installed;
      looked = installed;
    } else {
      // Not installed beside the tool (a build tree): the loader's search path,
      // which the build's RUNPATH leads to the built libraries.
      file = backend.soname;
      looked = installed + ", then the loader's search path";
    }
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      Fail("cannot load the library " + backend.soname + ": looked for " + looked + " (" +
           dlerror() + ")");
  }
  backend.path = file;

#define VELKIO_TOOL_RESOLVE_LIBRARY(name) Resolve(handle, backend, #name, backend.lib.name);
#define VELKIO_TOOL_RESOLVE_SIM(name) Resolve(handle, backend, #name, backend.sim.name);
  VELKIO_TOOL_LIBRARY_FUNCTIONS(VELKIO_TOOL_RESOLVE_LIBRARY)
  if (kind == BoardKind::kSim) {
    VELKIO_TOOL_SIM_FUNCTIONS(VELKIO_TOOL_RESOLVE_SIM)
  }
#undef VELKIO_TOOL_RESOLVE_SIM
#undef VELKIO_TOOL_RESOLVE_LIBRARY

  // Loaded through a descriptor, the file has the name it was checked under.
  if (!SecureExecution())
    backend.path = LoadedPath(reinterpret_cast<void *>(backend.lib.InitVelk), file);
  return backend;
}

void RequirePortAccess(uint16_t base) {
  const int error = x86::GrantWindow(base);
  if (error == 0) return;

  const std::string ports = PortRange(base);
  if (error == ENOSYS || error == EINVAL)
    Fail("this kernel has no port I/O support (ioperm fails: " + std::string(std::strerror(error)) +
         "), so the board at " + ports +
         " cannot be reached; run on an x86 kernel built with port I/O "
         "(CONFIG_X86_IOPL_IOPERM), or use --board sim.");
  if (error == EPERM && (LockedDown() || HoldsRawio()))
    Fail("the kernel refuses port I/O to " + ports +
         " although the process may use it, as under kernel lockdown (Secure Boot); "
         "boot without lockdown, or use --board sim.");
  if (error == EPERM && IsHardwareHelper())
    Fail("no permission for " + ports + ": the hardware helper " + HardwareHelperFile() +
         " lacks CAP_SYS_RAWIO, which its package gives it only while it is root's and no one "
         "outside its group may run it (see 'The hardware library' in the README); or run "
         "velkio as root.");
  if (error == EPERM)
    Fail("no permission for " + ports +
         ": velkio lacks CAP_SYS_RAWIO; install it from the Debian package and join the "
         "group velkio (see 'The hardware library' in the README), or run it as root.");
  Fail("the kernel refused access to " + ports + " (" + std::strerror(error) + ").");
}

Backend OpenBoard(BoardKind kind, uint16_t base, bool wait) {
  if (kind == BoardKind::kSim) {
    DropPrivilege();
    return LoadBackend(kind);
  }
  // Refused bases are refused before any privilege is used.
  RequireAllowedBase(base);
  Descriptor hold = HoldHardwareBoard(base, wait);
  RequirePortAccess(base);
  // The library asks for the window itself, on this thread, while the
  // capability is still there: a block of no values opens the port bus and
  // makes no port access. The permission then outlives the capability.
  Backend backend = LoadBackend(kind);
  backend.hold = std::move(hold);
  backend.lib.SetBaseAddressVelk(base);
  backend.lib.DAMultiVelk(nullptr, 0);
  DropPrivilege();
  return backend;
}

}  // namespace velk::tool
