/*
 * Opens directories and files for a privileged tool by walking from "/" one component at a time.
 * Each step is an openat on an O_PATH descriptor that refuses symbolic links and "..". Ownership
 * and mode are checked with fstat on each descriptor rather than on a path. Descriptor owns each
 * fd and closes it on move-assignment or destruction, so the walk replaces its current directory
 * step by step. LoadTrustedLibrary chains OpenTrustedDirectory and OpenTrustedFile, follows at
 * most one link within the directory, and gives dlopen the /proc path that DescriptorPath checks.
 * Problems come back as sentence endings in Trusted, or are raised through Fail.
 */
#include "files/trusted.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cli/common.h"

namespace velk::tool {

namespace {

std::string Join(const std::string &dir, const std::string &name) {
  // An empty dir gives the name alone; "/" and "opt" give "/opt" with no doubled slash.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string OctalMode(mode_t mode) {
  char text[8];
  // Keeps the permission, setuid, setgid and sticky bits only: a directory of mode 040775 prints
  // as 0775.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string MayChange(const std::string &path, const struct stat &status) {
  return path + " may be changed by others than root (owner uid " + std::to_string(status.st_uid) +
         ", group gid " + std::to_string(status.st_gid) + ", mode " + OctalMode(status.st_mode) +
         ")";
}

std::string SymbolicLink(const std::string &path) {
  return path + " is a symbolic link, which the path to a file velkio trusts may not contain";
}

std::string CannotOpen(const std::string &path, int error) {
  return path + " cannot be opened (" + std::strerror(error) + ")";
}

// Why the component name of dir, which openat refused with error, cannot be
// walked through; empty if it does not exist.
std::string WhyNotWalked(int dir, const std::string &name, const std::string &path, int error) {
  // The empty result is what the caller turns into Trusted::missing.
  if (error == ENOENT) return {};
  struct stat status {};
  // With O_PATH and O_NOFOLLOW a symbolic link is not followed, and O_DIRECTORY then refuses it
  // with ENOTDIR like any other non-directory; fstatat without following tells the two apart.
  if (error == ENOTDIR && fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISLNK(status.st_mode) ? SymbolicLink(path) : path + " is not a directory";
  return CannotOpen(path, error);
}

}  // namespace

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
  // On a self-move nothing changes; without this check the fd would be closed and then kept.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

int Descriptor::Release() {
  // Hands ownership out and leaves -1, so the destructor no longer closes it.
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool OnlyRootMayWrite(const struct stat &status) {
  // uid 0 with mode 0755 passes, and so does mode 0775 with gid 0; mode 0775 with gid 10 fails on
  // group write. A world-writable mode always fails.
  if (status.st_uid != 0) return false;
  if ((status.st_mode & S_IWOTH) != 0) return false;
  return (status.st_mode & S_IWGRP) == 0 || status.st_gid == 0;
}

Trusted OpenTrustedDirectory(const std::string &path) {
  Trusted result;
  if (path.empty() || path[0] != '/') {
    result.problem = "'" + path + "' is not an absolute path";
    return result;
  }
  // The root directory is checked like any other component, since every walk starts from its
  // descriptor.
  Descriptor current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!current.valid() || fstat(current.get(), &status) != 0) {
    result.problem = CannotOpen("/", errno);
    return result;
  }
  // The first component others may change is the answer, unless a later one
  // is missing: then nothing there can be used, trusted or not.
  std::string first_problem = OnlyRootMayWrite(status) ? "" : MayChange("/", status);
  // walked names the path so far for messages only; openat resolves each part against the
  // descriptor in current.
  std::string walked = "/";
  std::istringstream parts(path);
  // Splitting on '/' yields empty parts for the leading and repeated slashes; these and "." are
  // skipped, so "/opt//x/./y" walks opt, x and y.
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty() || part == ".") continue;
    const std::string next = Join(walked, part);
    // ".." is refused rather than resolved, since it would step back past components already
    // checked.
    if (part == "..") {
      result.problem = "'" + path + "' goes up a directory with '..'";
      return result;
    }
    Descriptor fd(
        openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      result.problem = WhyNotWalked(current.get(), part, next, errno);
      // An empty problem means ENOENT: the path is reported missing, and any earlier first_problem
      // is dropped by this return.
      result.missing = result.problem.empty();
      return result;
    }
    if (fstat(fd.get(), &status) != 0) {
      result.problem = CannotOpen(next, errno);
      return result;
    }
    // Only the first component that fails the check is kept, but the walk goes on so that a later
    // missing or unopenable component takes precedence.
    if (first_problem.empty() && !OnlyRootMayWrite(status)) first_problem = MayChange(next, status);
    // Closes the parent's descriptor; later openat calls resolve from this child.
    current = std::move(fd);
    walked = next;
  }
  if (!first_problem.empty()) {
    result.problem = first_problem;
    return result;
  }
  // An O_PATH descriptor, usable as the dir of *at calls such as OpenTrustedFile's.
  result.fd = std::move(current);
  return result;
}

Trusted OpenTrustedFile(int dir, const std::string &dir_path, const std::string &name, int flags) {
  Trusted result;
  const std::string path = Join(dir_path, name);
  // A bare name only: "a/b", "." or ".." would reach past dir or back out of it.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    result.problem = "'" + name + "' is not a file name";
    return result;
  }
  // Never blocks on a FIFO, never takes a terminal; O_PATH ignores both.
  Descriptor fd(openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int error = errno;
    // ENOENT leaves the problem empty; ELOOP is what O_NOFOLLOW gives for a symbolic link when
    // flags lack O_PATH.
    result.missing = error == ENOENT;
    if (!result.missing)
      result.problem = error == ELOOP ? SymbolicLink(path) : CannotOpen(path, error);
    return result;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    result.problem = CannotOpen(path, errno);
  } else if (S_ISLNK(status.st_mode)) {  // O_PATH opens the link itself
    result.problem = SymbolicLink(path);
  } else if (!S_ISREG(status.st_mode)) {
    result.problem = path + " is not a regular file";
  } else if (!OnlyRootMayWrite(status)) {
    result.problem = MayChange(path, status);
  } else {
    result.fd = std::move(fd);
  }
  return result;
}

std::string DescriptorPath(int fd) {
  // Opening /proc/self/fd/N reaches the file the descriptor holds, not whatever its name now
  // points to.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat direct {};
  struct stat through {};
  if (fstat(fd, &direct) != 0 || stat(path.c_str(), &through) != 0)
    Fail("cannot use a file velkio has checked through " + path + " (" + std::strerror(errno) +
         "): /proc must be mounted (mount -t proc proc /proc).");
  // Matching device and inode through both routes shows the /proc path leads to this descriptor;
  // otherwise Fail is raised instead of returning the path.
  if (through.st_dev != direct.st_dev || through.st_ino != direct.st_ino)
    Fail("cannot use a file velkio has checked: " + path +
         " leads elsewhere, so /proc is not the kernel's process file system.");
  return path;
}

void *LoadTrustedLibrary(const std::string &dir, const std::string &name,
                         const std::function<void(LoadStep)> &between) {
  const std::string path = Join(dir, name);
  const std::string refusing =
      "refusing to load " + path + " with more privilege than the caller " + "has: ";
  const std::string looked = "cannot load the library " + name + ": looked for " + path;
  const Trusted directory = OpenTrustedDirectory(dir);
  // Trusted holds one outcome, so the problem is checked before missing.
  if (!directory.problem.empty()) Fail(refusing + directory.problem + ".");
  if (directory.missing) Fail(looked + " (no such directory)");
  if (between) between(LoadStep::kDirectoryWalked);

  // The library's name is a link to the file of its version, as ldconfig and
  // installs make it: followed in the directory checked, one name, no further.
  std::string target = name;
  struct stat link {};
  // Only a link is read; a regular file keeps target equal to name.
  if (fstatat(directory.fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(link.st_mode)) {
    char text[256];
    // readlinkat does not terminate the text, and a length filling all 256 bytes may be cut short,
    // so that case empties target and is refused below.
    const ssize_t length = readlinkat(directory.fd.get(), name.c_str(), text, sizeof text);
    target = length > 0 && static_cast<size_t>(length) < sizeof text
                 ? std::string(text, static_cast<size_t>(length))
                 : "";
    // The target must be a bare name beside the link: "libx.so.1.2" passes, while "../lib/x" and
    // "/usr/lib/x" are refused.
    if (target.empty() || target.find('/') != std::string::npos || target == "." || target == "..")
      Fail(refusing + path + " is a symbolic link to another directory ('" + target +
           "'), where velkio trusts a link to a file beside it only.");
  }
  // A target that is itself a link fails here through O_NOFOLLOW, so at most one link is followed.
  const Trusted file = OpenTrustedFile(directory.fd.get(), dir, target, O_RDONLY);
  if (!file.problem.empty()) Fail(refusing + file.problem + ".");
  if (file.missing) Fail(looked + " (no such file)");
  if (between) between(LoadStep::kLibraryOpened);

  // The loader opens the descriptor's own file, whatever the path names now.
  void *handle = dlopen(DescriptorPath(file.fd.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(looked + " (" + dlerror() + ")");
  return handle;
}

}  // namespace velk::tool
