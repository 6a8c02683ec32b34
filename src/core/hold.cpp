#include "core/hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velk::hold {

namespace {

// /proc/locks lists every lock of the system, a line each; read no further
// than this. A holder past it is told as one not known.
constexpr size_t kLocksLimit = size_t{1} << 20;
// A line of /proc/locks takes under 100 bytes; a longer one is not one to look at.
constexpr size_t kLineMax = 256;
// Of a holder's command line, no more than this is read.
constexpr size_t kCmdlineLimit = 4096;
// A look at the holder (FindHolder) holds, shared, for microseconds: a hold
// refused with no holder in sight is tried again, 1 ms apart, this often.
constexpr int kRetries = 100;

// The file a lock is on, as /proc/locks names it: the device's major and
// minor numbers and the inode.
struct FileId {
  unsigned long long major = 0, minor = 0, inode = 0;
};

// The first words of a line of /proc/locks.
struct Words {
  const char *word[8] = {};
  size_t count = 0;
};

Words Split(char *line) {
  Words words;
  char *save = nullptr;
  for (char *word = strtok_r(line, " \t", &save); word != nullptr && words.count < 8;
       word = strtok_r(nullptr, " \t", &save))
    words.word[words.count++] = word;
  return words;
}

bool ParseNumber(const char *text, int base, unsigned long long &out, char end) {
  if (*text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
  char *stop = nullptr;
  errno = 0;
  out = std::strtoull(text, &stop, base);
  return errno == 0 && stop != text && *stop == end;
}

// "MAJ:MIN:INODE", the first two in hex, the last decimal.
bool ParseFileId(const char *text, FileId &id) {
  const char *first = std::strchr(text, ':');
  const char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
  return first != nullptr && second != nullptr && ParseNumber(text, 16, id.major, ':') &&
         ParseNumber(first + 1, 16, id.minor, ':') && ParseNumber(second + 1, 10, id.inode, '\0');
}

// The pid of the exclusive flock on file that the line shows, or 0 for a line
// of another lock (a waiter's, "->", or a lock of another kind or file).
pid_t HolderOnLine(char *line, const FileId &file) {
  const Words words = Split(line);
  // "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"
  if (words.count < 6 || std::strcmp(words.word[1], "FLOCK") != 0 ||
      std::strcmp(words.word[3], "WRITE") != 0)
    return 0;
  unsigned long long pid = 0;
  FileId id;
  if (!ParseNumber(words.word[4], 10, pid, '\0') || pid == 0 || pid > INT32_MAX ||
      !ParseFileId(words.word[5], id))
    return 0;
  if (id.major != file.major || id.minor != file.minor || id.inode != file.inode) return 0;
  return static_cast<pid_t>(pid);
}

// The process /proc/locks shows holding file exclusively, or 0.
pid_t HolderInProc(const FileId &file) {
  const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char chunk[4096];
  char line[kLineMax + 1];
  size_t length = 0;
  bool too_long = false;
  size_t total = 0;
  pid_t holder = 0;
  while (holder == 0 && total < kLocksLimit) {
    const size_t room = std::min(sizeof chunk, kLocksLimit - total);
    const ssize_t got = read(fd, chunk, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
    for (ssize_t i = 0; i < got && holder == 0; ++i) {
      const char c = chunk[i];
      if (c != '\n') {
        if (length < kLineMax)
          line[length++] = c;
        else
          too_long = true;
        continue;
      }
      line[length] = '\0';
      if (!too_long) holder = HolderOnLine(line, file);
      length = 0;
      too_long = false;
    }
  }
  close(fd);
  return holder;
}

// Appends c to out (of size bytes, used bytes in use), escaped; false where it
// does not fit.
bool AppendEscaped(unsigned char c, char *out, size_t size, size_t &used) {
  static const char kDigits[] = "0123456789abcdef";
  const bool plain = c >= 0x20 && c < 0x7F && c != '\\';
  const size_t needed = plain ? 1 : 4;
  if (used + needed >= size) return false;
  if (plain) {
    out[used++] = static_cast<char>(c);
  } else {
    out[used++] = '\\';
    out[used++] = 'x';
    out[used++] = kDigits[c >> 4];
    out[used++] = kDigits[c & 15];
  }
  return true;
}

// The command line of process pid into out: arguments joined by spaces,
// escaped, cut to fit with "..." at its end; "" where it cannot be read.
void CommandLine(pid_t pid, char (&out)[kCommandSize]) {
  out[0] = '\0';
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%ld/cmdline", static_cast<long>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[kCmdlineLimit];
  size_t length = 0;
  while (length < sizeof text) {
    const ssize_t got = read(fd, text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(fd);
  // The arguments end in NULs: none at the end, one space between.
  while (length > 0 && text[length - 1] == '\0')
    --length;
  constexpr char kCut[] = "...";
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i] == '\0' ? ' ' : text[i]);
    if (!AppendEscaped(c, out, sizeof out - (sizeof kCut - 1), used)) {
      std::memcpy(out + used, kCut, sizeof kCut);
      return;
    }
  }
  out[used] = '\0';
}

void Pause() {
  const timespec pause{0, 1000000};  // 1 ms
  nanosleep(&pause, nullptr);
}

bool FileIdOf(int fd, FileId &id) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  id = {major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  return true;
}

}  // namespace

int Take(int fd, bool wait) {
  if (wait) {
    while (flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return errno;
    return 0;
  }
  FileId file;
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    // Refused by a holder in sight, or after a look that lasted too long to be one.
    if (attempt == kRetries || !FileIdOf(fd, file) || HolderInProc(file) != 0) return EWOULDBLOCK;
    Pause();
  }
}

void Release(int fd) {
  flock(fd, LOCK_UN);
}

Holder FindHolder(int fd) {
  Holder holder;
  FileId file;
  if (!FileIdOf(fd, file)) return holder;
  holder.pid = HolderInProc(file);
  if (holder.pid != 0) {
    holder.held = true;
    CommandLine(holder.pid, holder.command);
    return holder;
  }
  // None in sight: held all the same where even a shared hold is refused.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0)
    flock(fd, LOCK_UN);
  else
    holder.held = errno == EWOULDBLOCK;
  return holder;
}

}  // namespace velk::hold
