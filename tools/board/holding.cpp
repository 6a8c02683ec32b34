#include "board/holding.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/common.h"
#include "core/hold.h"

namespace velk::tool {

namespace {

// An existing lock file removed, or a missing one made by another, between
// two opens: tried again this often.
constexpr int kOpens = 5;

std::string Lower(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The file system sees the user who runs the tool while this lives, whatever
// identity a set-user-ID or set-group-ID file gave the tool: a lock file is
// opened and made as its caller would (this thread only; put back after).
class AsCaller {
 public:
  AsCaller()
      : uid_(static_cast<uid_t>(setfsuid(getuid()))), gid_(static_cast<gid_t>(setfsgid(getgid()))) {
    // setfsuid reports no failure: ask what is in force.
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != getuid() ||
        static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != getgid()) {
      Restore();
      Fail("cannot take the identity of the user who runs velkio to open a board's lock file.");
    }
  }
  ~AsCaller() { Restore(); }
  AsCaller(const AsCaller &) = delete;
  AsCaller &operator=(const AsCaller &) = delete;

 private:
  void Restore() {
    setfsgid(gid_);
    setfsuid(uid_);
  }
  uid_t uid_;
  gid_t gid_;
};

// Opens the lock file, making it where missing. Never follows a symbolic
// link nor waits on a FIFO; anything but a regular file is refused.
Descriptor OpenLockFile(const std::string &file, const std::string &board) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const AsCaller caller;
  int error = 0;
  for (int attempt = 0; attempt < kOpens; ++attempt) {
    Descriptor fd(open(file.c_str(), kFlags));
    if (!fd.valid() && errno == ENOENT) {
      fd = Descriptor(open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
      // Readable by all whatever the umask: every user opens it to hold the board.
      if (fd.valid() && fchmod(fd.get(), 0644) != 0)
        Fail("cannot make the lock file " + file + " of " + board + " readable by all (" +
             Lower(errno) + ").");
    }
    if (!fd.valid()) {
      error = errno;
      if (error == EEXIST || error == ENOENT) continue;  // made or removed meanwhile
      break;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0)
      Fail("cannot check the lock file " + file + " of " + board + " (" + Lower(errno) + ").");
    if (!S_ISREG(status.st_mode))
      Fail("the lock file " + file + " of " + board +
           " is not a regular file: refusing to use it; remove it as root.");
    return fd;
  }
  struct stat directory {};
  if (error == ENOENT && stat(kLockDirectory, &directory) != 0)
    Fail("the directory " + std::string(kLockDirectory) +
         ", where velkio keeps the lock files of "
         "the boards, is missing: make it as root with 'mkdir -m 1777 " +
         kLockDirectory + "'.");
  if (error == ELOOP)
    Fail("the lock file " + file + " of " + board +
         " is a symbolic link: refusing to follow it; remove it as root.");
  Fail("cannot open the lock file " + file + " of " + board + " (" + Lower(error) + ").");
}

}  // namespace

std::string HardwareLockFile(uint16_t base) {
  return std::string(kLockDirectory) + "/velkio-" + Hex(base);
}

std::string HolderText(const BoardHolder &holder) {
  if (holder.pid == 0) return "another process";
  const std::string process = "process " + std::to_string(holder.pid);
  return holder.command.empty() ? process : process + " (" + holder.command + ")";
}

void HoldBoard(const BoardHold &hold, bool wait) {
  BoardHolder holder;
  int error = hold::TakeOrFindHolder(hold.take, hold.find, holder);
  if (error == EWOULDBLOCK) {
    const std::string who = HolderText(holder);
    if (!wait)
      FailAs(ExitKind::kHeld,
             hold.board + " is held by " + who + "; wait for it with --wait-board" + hold.remedy);
    std::fprintf(stderr, "velkio: waiting for %s, held by %s\n", hold.board.c_str(), who.c_str());
    error = hold.take(true);
  }
  if (error != 0) Fail("cannot hold " + hold.board + " (" + Lower(error) + ").");
}

Descriptor HoldHardwareBoard(uint16_t base, bool wait) {
  const std::string board = "the board at " + Hex(base);
  const std::string file = HardwareLockFile(base);
  Descriptor fd = OpenLockFile(file, board);
  const int lock = fd.get();
  HoldBoard({board, "", [lock](bool wait_for_it) { return hold::Take(lock, wait_for_it); },
             [lock] {
               const hold::Holder found = hold::FindHolder(lock);
               return BoardHolder{found.held, found.pid, found.command};
             }},
            wait);
  return fd;
}

}  // namespace velk::tool
