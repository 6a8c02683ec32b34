#include "board/access.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "cli/common.h"
#include "core/x86/port_permission.h"
#include "files/inputs.h"
#include "files/trusted.h"

namespace velk::tool {

namespace {

// The install's layout, relative to its prefix (or absolute), as configured.
constexpr const char *kBinDir = VELKIO_TOOL_BINDIR;
constexpr const char *kLibDir = VELKIO_TOOL_LIBDIR;
constexpr const char *kSysconfDir = VELKIO_TOOL_SYSCONFDIR;
constexpr const char *kConfiguredPrefix = VELKIO_TOOL_PREFIX;
constexpr const char *kConfigName = "velkio.conf";
// Where the hardware helper lives, under the library directory.
constexpr const char *kHelperDir = "velkio";
constexpr const char *kHelperName = "velkio-hw";
// The configuration is a short list of addresses; a longer file is not one.
constexpr size_t kConfigLimit = 65536;
constexpr unsigned kCapSysRawio = 17;

std::string Parent(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Join(const std::string &dir, const std::string &name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The tool's own file, as the kernel names it: a symlink to the tool or a
// relative command name does not change it.
std::string ToolFile() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    Fail("cannot find the tool's own file through /proc/self/exe (" +
         std::string(std::strerror(errno)) +
         "), and with it its installation: /proc must be mounted.");
  return std::string(path, static_cast<size_t>(length));
}

std::string ToolDir() {
  return Parent(ToolFile());
}

// The directory less one parent for each component of relative.
std::string Above(std::string dir, const std::string &relative) {
  std::istringstream parts(relative);
  for (std::string part; std::getline(parts, part, '/');)
    if (!part.empty() && part != ".") dir = Parent(dir);
  return dir;
}

// The install prefix: the tool's directory less the components of bindir,
// or for the helper of libdir and its own directory.
std::string Prefix() {
  if (IsHardwareHelper()) {
    if (kLibDir[0] == '/') return kConfiguredPrefix;
    return Above(Parent(ToolDir()), kLibDir);
  }
  if (kBinDir[0] == '/') return kConfiguredPrefix;
  return Above(ToolDir(), kBinDir);
}

std::string UnderPrefix(const char *dir) {
  return dir[0] == '/' ? std::string(dir) : Join(Prefix(), dir);
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Ports(uint16_t base) {
  return Hex(base) + "-" + Hex(base + x86::kPermissionWindowSize - 1u);
}

std::string ListText(const std::vector<uint16_t> &bases) {
  std::string text;
  for (size_t i = 0; i < bases.size(); ++i)
    text += (i == 0 ? "" : i + 1 == bases.size() ? " and " : ", ") + Hex(bases[i]);
  return text;
}

}  // namespace

bool SecureExecution() {
  return getauxval(AT_SECURE) != 0;
}

std::string InstalledLibraryDir() {
  return UnderPrefix(kLibDir);
}

std::string ConfigFile() {
  if (kSysconfDir[0] == '/') return Join(kSysconfDir, kConfigName);
  // The GNU layout: a prefix named usr (/usr, or a staged .../usr) keeps its
  // configuration beside it, /usr in /etc; any other prefix under itself.
  const std::string prefix = Prefix();
  const size_t slash = prefix.find_last_of('/');
  const std::string last = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  const std::string base =
      last == "usr" ? Join(Parent(prefix), kSysconfDir) : Join(prefix, kSysconfDir);
  return Join(base, kConfigName);
}

namespace {

std::string OnlyDefault() {
  return "ignored, only " + Hex(kDefaultAllowedBase) + " is allowed";
}

// The configuration as any user's tool opens it: a file that is missing, not
// a regular file or that others than root may change is left unread, with a
// warning for the last two.
Descriptor OpenConfig(const std::string &path, AllowedBases &allowed) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno != ENOENT)
      allowed.warnings.push_back(path + " cannot be read (" + std::strerror(errno) +
                                 "): " + OnlyDefault());
    return {};
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    allowed.warnings.push_back(path + " is not a regular file: " + OnlyDefault());
    return {};
  }
  if (!OnlyRootMayWrite(status)) {
    allowed.warnings.push_back(
        path + " may be written by others than root (owner uid " + std::to_string(status.st_uid) +
        ", group gid " + std::to_string(status.st_gid) + ", mode " + OctalMode(status.st_mode) +
        "): " + OnlyDefault() + "; make it root's and writable by root alone");
    return {};
  }
  return fd;
}

// The configuration as a privileged tool opens it: through its directory,
// walked from "/" with every component only root may change, and read from the
// descriptor that was checked. Missing, it allows the default; anything else
// that may not be trusted stops the tool.
Descriptor OpenTrustedConfig(const std::string &path) {
  const std::string refusing =
      "refusing to read " + path + " with more privilege than the caller " + "has: ";
  const std::string dir = Parent(path);
  Trusted directory = OpenTrustedDirectory(dir);
  if (!directory.problem.empty()) Fail(refusing + directory.problem + ".");
  if (directory.missing) return {};
  Trusted file =
      OpenTrustedFile(directory.fd.get(), dir, path.substr(path.find_last_of('/') + 1), O_RDONLY);
  if (!file.problem.empty()) Fail(refusing + file.problem + ".");
  return std::move(file.fd);
}

}  // namespace

AllowedBases ReadAllowedBases(const std::string &path) {
  AllowedBases allowed;
  allowed.path = path;
  allowed.bases = {kDefaultAllowedBase};
  const Descriptor fd = SecureExecution() ? OpenTrustedConfig(path) : OpenConfig(path, allowed);
  if (!fd.valid()) return allowed;
  std::string text;
  if (!ReadAtMost(fd.get(), kConfigLimit, text)) {
    const std::string problem = path + " cannot be read whole or holds more than " +
                                std::to_string(kConfigLimit) + " bytes";
    if (SecureExecution())
      Fail("refusing to read " + path + " with more privilege than the caller has: " + problem +
           ".");
    allowed.warnings.push_back(problem + ": " + OnlyDefault());
    return allowed;
  }

  allowed.used = true;
  allowed.bases.clear();
  ParseAllowedBases(text, allowed);
  return allowed;
}

void ParseAllowedBases(std::string_view text, AllowedBases &allowed) {
  // A file of nothing but bad words warns for its first kMaxWarnings, then
  // once for the rest.
  constexpr size_t kMaxWarnings = 20;
  ForEachLine(text, [&allowed](size_t number, std::string_view line) {
    line = line.substr(0, line.find('#'));
    for (size_t at = 0;;) {
      at = line.find_first_not_of(" \t\r\v\f", at);
      if (at == std::string_view::npos) break;
      const size_t stop = std::min(line.find_first_of(" \t\r\v\f", at), line.size());
      const std::string_view word = line.substr(at, stop - at);
      at = stop;
      const std::optional<int64_t> base = ParseInteger(word);
      const std::string where = allowed.path + " line " + std::to_string(number) + ": ";
      std::string warning;
      if (!base || *base < 0 || *base > 0xFFFF) {
        warning = where + "'" + Printable(word) + "' is not a base address: ignored";
      } else if (!x86::WindowAllowed(static_cast<uint16_t>(*base))) {
        warning = where + Hex(static_cast<unsigned>(*base)) +
                  " puts the board on the motherboard's own ports (0x0-0xff, "
                  "0xcf8-0xcff) or past 0xffff: ignored";
      } else if (std::find(allowed.bases.begin(), allowed.bases.end(), *base) ==
                 allowed.bases.end()) {
        allowed.bases.push_back(static_cast<uint16_t>(*base));
      }
      if (warning.empty()) continue;
      if (allowed.warnings.size() < kMaxWarnings)
        allowed.warnings.push_back(warning);
      else if (allowed.warnings.size() == kMaxWarnings)
        allowed.warnings.push_back(allowed.path +
                                   ": more words that are not base addresses: ignored");
    }
  });
}

void RequireAllowedBase(uint16_t base) {
  const std::string config = ConfigFile();
  if (!x86::WindowAllowed(base))
    Fail("base " + Hex(base) + " puts the board's ports " + Ports(base) +
         " on the motherboard's own devices (ports 0x0-0xff and 0xcf8-0xcff, or past 0xffff), "
         "where no ISA board can decode, so --board hw never drives them, even if " +
         config + " lists them.");
  const AllowedBases allowed = ReadAllowedBases(config);
  for (const std::string &warning : allowed.warnings)
    std::fprintf(stderr, "velkio: warning: %s\n", warning.c_str());
  if (std::find(allowed.bases.begin(), allowed.bases.end(), base) != allowed.bases.end()) return;
  const std::string line = "'" + Hex(base) + "'";
  if (allowed.used)
    Fail("base " + Hex(base) + " is not listed in " + allowed.path +
         ", which names the boards fitted in this machine (" +
         (allowed.bases.empty() ? "none" : ListText(allowed.bases)) + "): if a board is set to " +
         Hex(base) + ", add the line " + line + " to that file as root.");
  Fail("base " + Hex(base) + " is not allowed: without a usable " + allowed.path +
       " listing the boards fitted in this machine only " + Hex(kDefaultAllowedBase) +
       " is, so if a board is set to " + Hex(base) + ", put the line " + line +
       " in that file as root.");
}

void DropPrivilege() {
  if (!SecureExecution()) return;
  // No execve from here on may gain privilege either.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  const gid_t gid = getgid();
  const uid_t uid = getuid();
  bool dropped = setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  dropped = dropped && syscall(SYS_capset, &header, none) == 0;

  // Check what is left rather than trust the calls.
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  header = {_LINUX_CAPABILITY_VERSION_3, 0};
  dropped = dropped && getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 &&
            syscall(SYS_capget, &header, held) == 0;
  for (const __user_cap_data_struct &word : held)
    dropped = dropped && word.effective == 0 && word.permitted == 0 && word.inheritable == 0;
  dropped = dropped && euid == uid && suid == uid && egid == gid && sgid == gid;
  if (!dropped)
    Fail("cannot give up the privilege velkio was started with (" +
         std::string(std::strerror(errno)) + "): stopping.");
}

bool IsHardwareHelper() {
  // Decided once, from the file the kernel started; a privileged tool that
  // cannot tell stops.
  static const bool helper = [] {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 && !SecureExecution()) return false;
    // ToolFile stops, saying why, where the link still cannot be read.
    const std::string file =
        length > 0 ? std::string(path, static_cast<size_t>(length)) : ToolFile();
    return file.substr(file.find_last_of('/') + 1) == kHelperName;
  }();
  return helper;
}

bool HoldsRawio() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, held) != 0) return false;
  return ((held[kCapSysRawio / 32].effective >> (kCapSysRawio % 32)) & 1u) != 0;
}

std::string HardwareHelperFile() {
  return InstalledLibraryDir() + "/" + kHelperDir + "/" + kHelperName;
}

namespace {

// Why the kernel would not run the helper for this user, in one sentence.
std::string NotRunnable(const std::string &helper, const struct stat &status) {
  const uid_t uid = getuid();
  const struct passwd *user = getpwuid(uid);
  const std::string name = user != nullptr ? user->pw_name : std::to_string(uid);
  const struct group *group = getgrgid(status.st_gid);
  const std::string group_name = group != nullptr ? group->gr_name : std::to_string(status.st_gid);
  return "you are not in the group " + group_name + ", whose members alone may run " + helper +
         ", which drives the board: an administrator adds you with 'sudo adduser " + name + " " +
         group_name + "', and the change applies once you log in again.";
}

bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

}  // namespace

void RunHardwareHelper(char *const argv[]) {
  if (IsHardwareHelper() || HoldsRawio()) return;
  const std::string dir = InstalledLibraryDir() + "/" + kHelperDir;
  const std::string helper = HardwareHelperFile();
  const std::string refusing = "refusing to run the hardware helper " + helper + ": ";
  // The helper found from the tool's own installation, through descriptors
  // only root may change, never through PATH or the environment. Not
  // installed (a build tree), the tool asks for the ports itself.
  const Trusted directory = OpenTrustedDirectory(dir);
  if (directory.missing) return;
  if (!directory.problem.empty()) Fail(refusing + directory.problem + ".");
  const Trusted file = OpenTrustedFile(directory.fd.get(), dir, kHelperName, O_PATH);
  if (file.missing) return;
  if (!file.problem.empty()) Fail(refusing + file.problem + ".");

  std::fflush(nullptr);
  syscall(SYS_execveat, file.fd.get(), "", argv, environ, AT_EMPTY_PATH);
  const int error = errno;
  struct stat status {};
  if (error == EACCES && fstat(file.fd.get(), &status) == 0 && !InGroup(status.st_gid))
    Fail(NotRunnable(helper, status));
  Fail("cannot run the hardware helper " + helper + " (" + std::strerror(error) + ").");
}

}  // namespace velk::tool
