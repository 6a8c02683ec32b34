#include "files/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "cli/common.h"

namespace velk::tool {

namespace {

// What a run would leave behind if a signal ended it, for the signal handler:
// its new file or its temporary file, in the directory of the name, removed
// only while the name is still that file. At most one output file a run.
int g_dir_fd = -1;
char g_made_name[NAME_MAX + 1];
dev_t g_made_dev;
ino_t g_made_ino;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[std::size(kEndingSignals)];
bool g_handling[std::size(kEndingSignals)];

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in dir is, itself, the file whose status is of (not a link to it).
bool NameIs(int dir, const char *name, const struct stat &of) {
  struct stat named {};
  return fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, of);
}

extern "C" void RemoveMadeAndDie(int signal) {
  struct stat named {};
  if (g_made_name[0] != '\0' && fstatat(g_dir_fd, g_made_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == g_made_dev && named.st_ino == g_made_ino)
    unlinkat(g_dir_fd, g_made_name, 0);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A signal ignored when the tool started stays ignored: under nohup, SIGHUP
// ends nothing, so there is nothing to clean up for it. Called with the ending
// signals held, once the names are in place.
void CleanUpOnSignals() {
  if (std::any_of(std::begin(g_handling), std::end(g_handling), [](bool on) { return on; })) return;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction previous {};
    sigaction(kEndingSignals[i], nullptr, &previous);
    g_handling[i] = previous.sa_handler != SIG_IGN;
    if (!g_handling[i]) continue;
    struct sigaction action {};
    action.sa_handler = RemoveMadeAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(kEndingSignals[i], &action, &g_previous[i]);
  }
}

void ForgetOnSignals() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (g_handling[i]) sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  std::fill(std::begin(g_handling), std::end(g_handling), false);
  g_made_name[0] = '\0';
  g_dir_fd = -1;
}

void CopyName(char (&to)[NAME_MAX + 1], const std::string &name) {
  const size_t size = std::min(name.size(), sizeof to - 1);
  std::memcpy(to, name.data(), size);
  to[size] = '\0';
}

// The descriptor a name stands for, as the shell's redirections read it:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N. Such a
// name is written through that descriptor, never opened again: a pipe has no
// name to open, and a file open for appending is appended to.
std::optional<int> DescriptorNamed(const std::string &path) {
  const std::pair<const char *, int> standard[] = {
      {"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
  for (const auto &[name, fd] : standard)
    if (path == name) return fd;
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string number = path.substr(prefix.size());
    // As the kernel names them: decimal, without a leading zero.
    if (number.empty() || number.size() > 9 || (number[0] == '0' && number.size() > 1) ||
        number.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoi(number);
  }
  return std::nullopt;
}

// Temporary files: ".NAME.velkio-XXXXXX" beside the file they are for.
constexpr char kTempMark[] = ".velkio-";
constexpr size_t kTempMarkSize = sizeof kTempMark - 1;
constexpr size_t kTempLetters = 6;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsTempName(const std::string &name) {
  const size_t tail = kTempMarkSize + kTempLetters;
  if (name.size() < 2 + tail || name[0] != '.') return false;
  if (name.compare(name.size() - tail, kTempMarkSize, kTempMark) != 0) return false;
  return std::all_of(name.end() - static_cast<std::ptrdiff_t>(kTempLetters), name.end(),
                     [](char c) { return c != '\0' && std::strchr(kLetters, c) != nullptr; });
}

std::string RandomLetters() {
  unsigned char bytes[kTempLetters] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Early in boot: the clock and the process, enough for O_EXCL to settle.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint32_t mix = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(getpid()) << 16;
    for (unsigned char &byte : bytes) {
      mix = mix * 1103515245u + 12345u;
      byte = static_cast<unsigned char>(mix >> 16);
    }
  }
  std::string letters;
  for (const unsigned char byte : bytes)
    letters += kLetters[byte % (sizeof kLetters - 1)];
  return letters;
}

// The longest name dir's file system takes.
size_t NameMax(int dir) {
  const long longest = fpathconf(dir, _PC_NAME_MAX);
  return longest > 0 ? static_cast<size_t>(longest) : NAME_MAX;
}

// A temporary name for name that the file system takes: as much of name as
// fits, cut between characters.
std::string TempNameFor(const std::string &name, size_t name_max) {
  const size_t added = 1 + kTempMarkSize + kTempLetters;
  size_t keep = std::min(name.size(), name_max > added + 1 ? name_max - added : 1);
  while (keep > 1 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;  // not inside a UTF-8 character
  return "." + name.substr(0, keep) + kTempMark + RandomLetters();
}

// A new temporary file for name in dir, of this run alone: locked for the
// run's life, so that a later run tells it from one a killed run left behind,
// and still there once locked, made with mode (less the umask). Sets temp to
// its name. -1 with errno set when none can be made.
int MakeTemp(int dir, const std::string &name, mode_t mode, std::string &temp) {
  const size_t name_max = NameMax(dir);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = TempNameFor(name, name_max);
    const int fd = openat(dir, temp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    // A later run may have taken it for stale in the moment before the lock:
    // that run removes what it locks, so a file it holds or has removed is
    // left to it. Where the file system keeps no locks, no run can take it.
    struct stat made {};
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && fstat(fd, &made) == 0 && NameIs(dir, temp.c_str(), made)) return fd;
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Removes the temporary files in dir that runs of this user left behind when
// killed or crashed: of the tool's pattern, regular, owned by this user, and
// unlocked (a run holds its lock until it ends). Nothing else is touched.
void RemoveStaleTemps(int dir) {
  const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;  // a directory it may not read keeps its files
  DIR *entries = fdopendir(listing);
  if (entries == nullptr) {
    close(listing);
    return;
  }
  while (const struct dirent *entry = readdir(entries)) {
    const char *name = entry->d_name;
    if (!IsTempName(name)) continue;
    struct stat status {};
    if (fstatat(listing, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid())
      continue;
    const int fd = openat(listing, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && SameFile(opened, status) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        NameIs(listing, name, opened))
      unlinkat(listing, name, 0);
    close(fd);
  }
  closedir(entries);
}

bool WriteAll(int fd, const char *data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
}

}  // namespace

std::string Cause(int error) {
  switch (error) {
    case ENOSPC:
      return "no space left on the device";
    case EDQUOT:
      return "disk quota exceeded";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EISDIR:
      return "it is a directory";
    case ENOENT:
      return "no such directory";
    case ENOTDIR:
      return "a part of the path is not a directory";
    case EROFS:
      return "read-only file system";
    default:
      std::string text = std::strerror(error);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
      return text;
  }
}

// A signal taken from the pending ones is gone for good: the holder's
// owner acts on it.
EndingSignalsHeld::EndingSignalsHeld() {
  sigemptyset(&held_);
  for (const int signal : kEndingSignals) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    if (current.sa_handler != SIG_IGN) sigaddset(&held_, signal);
  }
  pthread_sigmask(SIG_BLOCK, &held_, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int EndingSignalsHeld::Take() {
  const struct timespec now {};
  const int signal = sigtimedwait(&held_, nullptr, &now);
  return signal > 0 ? signal : 0;
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
  if (path.back() == '/') FailWith(EISDIR);
  if (const std::optional<int> fd = DescriptorNamed(path)) {
    OpenDescriptor(*fd);
    return;
  }
  OpenNamed();
}

void OutputFile::Stream(int fd, const char *mode) {
  stream_ = fdopen(fd, mode);
  if (stream_ != nullptr) return;
  const int error = errno;
  close(fd);
  FailWith(error);
}

// Written through a copy of the descriptor, at its offset, in its append mode.
void OutputFile::OpenDescriptor(int number) {
  mode_ = Mode::kDirect;
  const int flags = fcntl(number, F_GETFL);
  if (flags < 0) FailWith(errno);
  if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY)
    Fail("cannot write " + path_ + ": descriptor " + std::to_string(number) +
         " is not open for writing");
  const int fd = fcntl(number, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) FailWith(errno);
  Stream(fd, "wb");
}

void OutputFile::OpenNamed() {
  // The directory of the name, held open: the file is opened in it, and its
  // replacement made and renamed there, whatever becomes of the path.
  const size_t slash = path_.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path_.substr(0, std::max<size_t>(slash, 1));
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) FailWith(errno);
  if (OpenNew()) {
    RemoveStaleTemps(dir_fd_);
    return;
  }
  OpenTarget();
  if (S_ISFIFO(target_.st_mode) || S_ISCHR(target_.st_mode)) {
    // Written as it is, never replaced.
    mode_ = Mode::kDirect;
    Stream(std::exchange(target_fd_, -1), "wb");
    return;
  }
  if (!S_ISREG(target_.st_mode)) RefuseKind();
  RemoveStaleTemps(dir_fd_);
  OpenBeside();
}

// What the run made, fd open on name in the directory: what Discard, or a
// signal that ends the run, removes while the name is still that file.
// Called with the ending signals held.
void OutputFile::Made(int fd, const std::string &name) {
  if (fstat(fd, &made_) != 0) {
    const int error = errno;
    unlinkat(dir_fd_, name.c_str(), 0);
    close(fd);
    FailWith(error);
  }
  made_name_ = name;
  g_dir_fd = dir_fd_;
  CopyName(g_made_name, made_name_);
  g_made_dev = made_.st_dev;
  g_made_ino = made_.st_ino;
  CleanUpOnSignals();
}

// Nothing at the name, not even a link: the file is created there now,
// exclusively and with the mode the shell's ">" gives a new file, and the data
// goes straight into it. The name is the run's from the start: another user
// cannot take it meanwhile, and no rename is left to fail at the end. It is
// open for reading too, as the file that takes the data always is. False
// where something is at the name.
bool OutputFile::OpenNew() {
  const EndingSignalsHeld held;
  const int fd = openat(dir_fd_, name_.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) FailWith(errno);
  mode_ = Mode::kNew;
  Made(fd, name_);
  Stream(fd, "w+b");
  return true;
}

// Opens the file at the name as the shell's ">" would, for the same user, so
// that the kernel decides whether a symlink is followed and applies its
// protections of sticky directories (fs.protected_symlinks, _regular, _fifos).
void OutputFile::OpenTarget() {
  // A block device or a socket is refused before it is
  // opened for writing (the open itself may act on a device).
  const int probe = openat(dir_fd_, name_.c_str(), O_PATH | O_CLOEXEC);
  if (probe >= 0) {
    struct stat status {};
    const bool other = fstat(probe, &status) == 0 && !S_ISREG(status.st_mode) &&
                       !S_ISDIR(status.st_mode) && !S_ISFIFO(status.st_mode) &&
                       !S_ISCHR(status.st_mode);
    close(probe);
    if (other) RefuseKind();
  }
  // Not truncated: the file keeps its content until the data is whole. A
  // FIFO waits here for its reader.
  target_fd_ = openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (target_fd_ < 0 || fstat(target_fd_, &target_) != 0) FailWith(errno);
}

void OutputFile::RefuseKind() {
  Discard();
  Fail("cannot write " + path_ + ": it is neither a regular file, a character device nor a FIFO");
}

// An old file: the data goes to a temporary file beside the name (not in
// /tmp, which may be small or on another disk) until it is whole. Where the
// name is the file itself, its only name, and the temporary file can take the
// file's owner and group, Commit renames it over the name (its mode is given
// at Commit, after the data, since a write by other than root clears
// set-user-ID and set-group-ID); else Commit copies it into the file the
// kernel opened. Where no file can be made there, the run stops before
// anything is written: the old file stays as it was.
void OutputFile::OpenBeside() {
  const EndingSignalsHeld held;
  std::string temp;
  const int fd = MakeTemp(dir_fd_, name_, 0600, temp);
  if (fd < 0) {
    const int error = errno;
    Discard();
    Fail("cannot write " + path_ + ": no file can be made beside it to hold the data until it " +
         "is whole (" + Cause(error) + "); it is kept as it was");
  }
  Made(fd, temp);
  bool replace = NameIs(dir_fd_, name_.c_str(), target_) && target_.st_nlink == 1;
  if (replace && (made_.st_uid != target_.st_uid || made_.st_gid != target_.st_gid))
    replace = fchown(fd, target_.st_uid, target_.st_gid) == 0;
  mode_ = replace ? Mode::kReplace : Mode::kInPlace;
  Stream(fd, "w+b");
}

OutputFile::~OutputFile() {
  Discard();
}

void OutputFile::Discard() {
  // A temporary file is removed while still held: the lock keeps other runs
  // off it. A new file is removed only while the name is still the run's.
  if (!made_name_.empty() && NameIs(dir_fd_, made_name_.c_str(), made_))
    unlinkat(dir_fd_, made_name_.c_str(), 0);
  made_name_.clear();
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (target_fd_ >= 0) close(target_fd_);
  target_fd_ = -1;
  ForgetOnSignals();
  if (dir_fd_ >= 0) close(dir_fd_);
  dir_fd_ = -1;
}

void OutputFile::FailWith(int error) {
  Discard();
  Fail("cannot write " + path_ + ": " + Cause(error));
}

void OutputFile::Abandon(int error) {
  FailWith(error);
}

// The temporary file, with the data, kept under a name of its own: its name
// without the leading dot, which no later run takes for a stale temporary
// file (the temporary name itself where that cannot be made). Returns its
// path. Called with the ending signals held.
std::string OutputFile::KeepAside() {
  std::string kept = made_name_.substr(1);
  if (linkat(dir_fd_, made_name_.c_str(), dir_fd_, kept.c_str(), 0) == 0)
    unlinkat(dir_fd_, made_name_.c_str(), 0);
  else
    kept = made_name_;
  made_name_.clear();
  const size_t slash = path_.rfind('/');
  return slash == std::string::npos ? kept : path_.substr(0, slash + 1) + kept;
}

// A replacement that cannot be made: the old file is left as it was, and the
// data kept beside it.
void OutputFile::FailKeeping(const std::string &cause) {
  const std::string kept = KeepAside();
  Discard();
  Fail("cannot write " + path_ + ": " + cause + "; " + path_ +
       " is kept as it was, and the data is in " + kept);
}

std::string OutputFile::KeepWritten() {
  const EndingSignalsHeld held;
  // What did not reach the file by now never will: the run keeps the rest.
  std::fflush(stream_);
  const std::string kept = mode_ == Mode::kReplace || mode_ == Mode::kInPlace ? KeepAside() : path_;
  made_name_.clear();
  Discard();
  return kept;
}

void OutputFile::CommitInPlace() {
  // The data is whole in the temporary file. Its space is reserved in the
  // file before the first byte there changes, without changing the file's
  // length (FALLOC_FL_KEEP_SIZE), so that a full disk leaves the file as it
  // was. A file system that cannot reserve space is not written at all: an
  // emulation would write into the old file (posix_fallocate fills it with
  // zeros), and the copy could then run out of room half-way.
  const int from = fileno(stream_);
  const off_t size = lseek(from, 0, SEEK_END);
  if (size < 0) FailKeeping(Cause(errno));
  if (size > 0 && fallocate(target_fd_, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    const int error = errno;
    FailKeeping(error == EOPNOTSUPP || error == ENOSYS
                    ? "its file system cannot reserve the space to rewrite it whole"
                    : Cause(error));
  }
  char buffer[65536];
  bool copied = true;
  for (off_t at = 0; copied && at < size;) {
    const ssize_t got = pread(from, buffer, sizeof buffer, at);
    copied = got > 0 && WriteAll(target_fd_, buffer, static_cast<size_t>(got), at);
    at += got;
  }
  copied = copied && ftruncate(target_fd_, size) == 0 && fsync(target_fd_) == 0;
  if (!copied) {
    // The space was there: a fault of the device, or a file system that
    // needs new room to overwrite. The data is whole beside the file.
    const std::string cause = Cause(errno);
    const std::string kept = KeepAside();
    Discard();
    Fail("cannot write " + path_ + ": " + cause + " while rewriting it; the data is whole in " +
         kept);
  }
  Discard();
}

void OutputFile::CommitNew() {
  // The data is in place already. A delayed write error (a network file
  // system, a device fault) still leaves what was written.
  if (fsync(fileno(stream_)) != 0) {
    const int error = errno;
    made_name_.clear();
    Discard();
    Fail("cannot write " + path_ + ": " + Cause(error) + "; what was written stays in " + path_);
  }
  made_name_.clear();
  Discard();
}

void OutputFile::CommitReplace() {
  const int fd = fileno(stream_);
  if (fsync(fd) != 0) FailKeeping(Cause(errno));
  // The kernel drops set-group-ID without a word for a caller outside the
  // file's group: a replacement that cannot have the whole mode is not made,
  // and the data goes into the file itself.
  const mode_t mode = target_.st_mode & 07777;
  struct stat made {};
  if (fchmod(fd, mode) != 0 || fstat(fd, &made) != 0 || (made.st_mode & 07777) != mode) {
    CommitInPlace();
    return;
  }
  // Renamed while its lock is held, so that no other run takes it for stale.
  if (renameat(dir_fd_, made_name_.c_str(), dir_fd_, name_.c_str()) != 0) FailKeeping(Cause(errno));
  made_name_.clear();
  Discard();
}

void OutputFile::Commit() {
  // Signals wait until the data is in place: a handler would remove it.
  const EndingSignalsHeld held;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) FailWith(errno);
  switch (mode_) {
    case Mode::kDirect:
      if (std::fclose(std::exchange(stream_, nullptr)) != 0) FailWith(errno);
      Discard();
      return;
    case Mode::kNew:
      CommitNew();
      return;
    case Mode::kInPlace:
      CommitInPlace();
      return;
    case Mode::kReplace:
      CommitReplace();
      return;
  }
}

}  // namespace velk::tool
