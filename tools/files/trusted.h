// Files a privileged tool may trust: only root may change them, and they stay
// what was checked. Each is reached from "/" one component at a time through
// open descriptors, every component checked on its descriptor, and then used
// through the descriptor of the last: a path renamed, swapped or replaced by a
// symbolic link after the check cannot change what is read, loaded or run.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace velk::tool {

// An open file descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor &&other) noexcept : fd_(other.Release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept;
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// As sudo trusts its configuration: owned by root, writable by no one else
// (a group that may write it must be root's).
bool OnlyRootMayWrite(const struct stat &status);

// What opening a trusted path found. Exactly one of: the descriptor (trusted),
// missing (a component does not exist: the path names nothing), or problem,
// which names the first component that may not be trusted and why, as the end
// of a sentence ("/opt/x may be changed by others than root (...)").
struct Trusted {
  Descriptor fd;
  bool missing = false;
  std::string problem;
};

// Opens the directory at the absolute path with O_PATH, from "/" one component
// at a time with O_NOFOLLOW, each owned by root and writable by root alone. A
// component that does not exist makes the result missing, even past one that
// may not be trusted (nothing there can be used); a symbolic link, a
// component that is not a directory or ".." is a problem.
Trusted OpenTrustedDirectory(const std::string &path);

// Opens name in the trusted directory dir (dir_path names it in messages) with
// flags | O_NOFOLLOW | O_CLOEXEC, and checks on the descriptor that it is a
// regular file only root may change. A symbolic link is a problem; a name
// that does not exist is missing.
Trusted OpenTrustedFile(int dir, const std::string &dir_path, const std::string &name, int flags);

// The name of an open descriptor that the kernel resolves to the descriptor
// itself: /proc/self/fd/N. Throws Failure when /proc does not lead back to
// the descriptor (not mounted, or something else mounted there).
std::string DescriptorPath(int fd);

// The two points at which a test may change the file system under a load:
// once the directory has been walked, and once the library has been opened.
enum class LoadStep { kDirectoryWalked, kLibraryOpened };

// Loads name from the directory dir as a privileged tool must: dir walked
// from "/" and name opened in it as above, then handed to dlopen through its
// descriptor, so the loaded file is the one checked. name may be a symbolic
// link to a file in dir itself (the SONAME link to the file of a version),
// never one that leads elsewhere. between, where given,
// runs at each LoadStep (a test's hook). Returns dlopen's handle. Throws
// Failure, with one sentence, when a component may not be trusted or the
// library cannot be found or loaded.
void *LoadTrustedLibrary(const std::string &dir, const std::string &name,
                         const std::function<void(LoadStep)> &between = nullptr);

}  // namespace velk::tool
