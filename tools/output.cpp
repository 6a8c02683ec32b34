/*
 * Writes reports as CSV, JSON or 16-bit little-endian words, and opens the output file of a run so
 * that a run that fails leaves an existing file as it was. OutputFile picks a mode from where the
 * path leads. A character device or FIFO is written directly. Otherwise the data goes to a
 * temporary sibling made by mkstemp, which Commit syncs and renames over the target; if that
 * sibling cannot be made or cannot keep the owner and mode, it goes to an unnamed tmpfile, which
 * Commit copies into the target held open. While a named temporary exists, SIGINT, SIGTERM and
 * SIGHUP delete it before ending the process. Every failure passes through FailWith, which
 * discards all of this before Fail reports it.
 */
#include "output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "common.h"

namespace velk::tool {

namespace {

// snprintf cuts a longer result to the 39 characters the buffer holds.
std::string RealText(double value, const char *format) {
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Quoted only when the text holds a comma, quote or newline, with inner quotes doubled: a"b,c
// becomes "a""b,c".
std::string CsvText(const std::string &text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string JsonText(const std::string &text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

// An empty cell is null in JSON and an empty field in CSV; reals go through the column's own
// printf format.
std::string CellText(const Cell &cell, const char *real_format, Format format) {
  switch (cell.kind) {
    case Cell::Kind::kEmpty:
      return format == Format::kJson ? "null" : "";
    case Cell::Kind::kInteger:
      return std::to_string(cell.integer);
    case Cell::Kind::kReal:
      return RealText(cell.real, real_format);
    case Cell::Kind::kText:
      return format == Format::kJson ? JsonText(cell.text) : CsvText(cell.text);
  }
  // Reached only by a kind outside the enum.
  return {};
}

// A header row, then each row is built in one string and written with one fwrite; write errors are
// left for the ferror check in WriteReport.
void WriteCsv(const Report &report, std::FILE *out) {
  std::string line;
  for (size_t c = 0; c < report.columns.size(); ++c)
    line += (c ? "," : "") + CsvText(report.columns[c].name);
  std::fprintf(out, "%s\n", line.c_str());
  for (size_t row = 0; row < report.rows; ++row) {
    line.clear();
    for (size_t c = 0; c < report.columns.size(); ++c) {
      const Column &column = report.columns[c];
      if (c) line += ',';
      line += CellText(column.cell(row), column.real_format, Format::kCsv);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  }
}

// Settings become top-level members ahead of "columns" and "rows", so each can end with a comma;
// each row is an object keyed by column name.
void WriteJson(const Report &report, std::FILE *out) {
  std::fprintf(out, "{\n");
  for (const Setting &setting : report.settings)
    std::fprintf(out, "  %s: %s,\n", JsonText(setting.name).c_str(),
                 CellText(setting.value, "%.10g", Format::kJson).c_str());
  std::string line = "  \"columns\": [";
  for (size_t c = 0; c < report.columns.size(); ++c)
    line += (c ? ", " : "") + JsonText(report.columns[c].name);
  std::fprintf(out, "%s],\n  \"rows\": [", line.c_str());
  for (size_t row = 0; row < report.rows; ++row) {
    line = row ? ",\n    {" : "\n    {";
    for (size_t c = 0; c < report.columns.size(); ++c) {
      const Column &column = report.columns[c];
      line += (c ? ", " : "") + JsonText(column.name) + ": " +
              CellText(column.cell(row), column.real_format, Format::kJson);
    }
    line += '}';
    std::fwrite(line.data(), 1, line.size(), out);
  }
  // With no rows the array closes on the same line, as "rows": [].
  std::fprintf(out, report.rows ? "\n  ]\n}\n" : "]\n}\n");
}

// Writes the integers of the column named by raw_column as 16-bit words, low byte first (0x0ABC
// gives BC 0A). If no column has that name, nothing is written.
void WriteRaw(const Report &report, std::FILE *out) {
  const Column *codes = nullptr;
  for (const Column &column : report.columns)
    if (column.name == report.raw_column) codes = &column;
  if (codes == nullptr) return;
  for (size_t row = 0; row < report.rows; ++row) {
    const auto word = static_cast<uint16_t>(codes->cell(row).integer);
    const unsigned char bytes[2] = {static_cast<unsigned char>(word & 0xFF),
                                    static_cast<unsigned char>(word >> 8)};
    std::fwrite(bytes, 1, 2, out);
  }
}

// The temporary file of the run, for the signal handler: at most one.
char g_temp_path[4096];
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Handlers to restore, filled only for the signals whose entry in g_handling is set.
struct sigaction g_previous[std::size(kEndingSignals)];
bool g_handling[std::size(kEndingSignals)];

// Unlinks the temporary, then re-raises the signal under its default action, so the process ends
// by that signal as it would have without the handler.
extern "C" void RemoveTempAndDie(int signal) {
  if (g_temp_path[0] != '\0') unlink(g_temp_path);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A signal ignored when the tool started stays ignored: under nohup, SIGHUP
// ends nothing, so there is nothing to clean up for it.
void RemoveTempOnSignals(const std::string &path) {
  // A path that would not fit with its terminating NUL gets no handlers, and a signal then leaves
  // that temporary behind.
  if (path.size() >= sizeof g_temp_path) return;
  std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction previous {};
    sigaction(kEndingSignals[i], nullptr, &previous);
    g_handling[i] = previous.sa_handler != SIG_IGN;
    if (!g_handling[i]) continue;
    struct sigaction action {};
    action.sa_handler = RemoveTempAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(kEndingSignals[i], &action, &g_previous[i]);
  }
}

// Restores only the handlers RemoveTempOnSignals installed, and empties the path so that a later
// signal removes nothing.
void ForgetTemp() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (g_handling[i]) sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  std::fill(std::begin(g_handling), std::end(g_handling), false);
  g_temp_path[0] = '\0';
}

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string DirOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a path leads through symlinks, as far as they go: a dangling link
// gives the file it would create. Empty with errno set when it cannot be told.
std::string FollowLinks(const std::string &path) {
  std::string current = path;
  // After 40 links it stops with ELOOP. A relative target is resolved against the link's
  // directory: dir/x pointing to ../y gives dir/../y.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    char target[4096];
    const ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
    if (length < 0) return {};
    const std::string next(target, static_cast<size_t>(length));
    current = next.front() == '/' ? next : DirOf(current) + "/" + next;
  }
  errno = ELOOP;
  return {};
}

// Retries on EINTR and continues after short writes; a write of zero bytes counts as failure, so
// the loop cannot spin. pwrite leaves the file offset where it was.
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

// Phrases meant to follow "cannot write PATH: "; any other error gets strerror's text with its
// first letter lowered.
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

std::string JsonValue(const Cell &cell, const char *real_format) {
  return CellText(cell, real_format, Format::kJson);
}

std::string JsonString(const std::string &text) {
  return JsonText(text);
}

std::string JsonObject(const std::vector<Setting> &settings) {
  std::string text = "{";
  for (const Setting &setting : settings)
    text +=
        (text.size() > 1 ? ", " : "") + JsonText(setting.name) + ": " + JsonValue(setting.value);
  return text + "}";
}

bool WriteReport(const Report &report, Format format, std::FILE *out) {
  switch (format) {
    case Format::kCsv:
      WriteCsv(report, out);
      break;
    case Format::kJson:
      WriteJson(report, out);
      break;
    case Format::kRaw:
    case Format::kWav:  // streamed samples only: main refuses them elsewhere
    case Format::kNpy:
      WriteRaw(report, out);
      break;
  }
  // True only when the flush succeeded and the stream has no error flag.
  return std::fflush(out) == 0 && !std::ferror(out);
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
  // Links are followed so that the temporary lies beside the real file and rename replaces that
  // file rather than the link.
  if (path.back() == '/') FailWith(EISDIR);
  const std::string target = FollowLinks(path);
  if (target.empty()) FailWith(errno);
  struct stat status {};
  if (stat(target.c_str(), &status) != 0) {
    const int error = errno;
    if (error != ENOENT) FailWith(error);
    struct stat dir {};
    // A new file needs an existing directory to be created in.
    if (stat(DirOf(target).c_str(), &dir) != 0) FailWith(errno);
    if (!S_ISDIR(dir.st_mode)) FailWith(ENOTDIR);
    OpenRegular(target, nullptr);
    return;
  }
  if (S_ISDIR(status.st_mode)) FailWith(EISDIR);
  if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
    // Written as it is: a FIFO waits here for its reader.
    mode_ = Mode::kDirect;
    // O_NOCTTY keeps a terminal opened here from becoming the controlling terminal.
    const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) FailWith(errno);
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
      const int error = errno;
      close(fd);
      FailWith(error);
    }
    return;
  }
  if (!S_ISREG(status.st_mode))
    Fail("cannot write " + path + ": it is neither a regular file, a character device nor a FIFO");
  OpenRegular(target, &status);
}

// A signal taken from the pending ones is gone for good: the holder's
// owner acts on it.
EndingSignalsHeld::EndingSignalsHeld() {
  // Only the signals that are not ignored are blocked; while the holder lives they stay pending
  // instead of running a handler. pthread_sigmask changes only the calling thread's mask.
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
  // A zero timeout makes this a poll: it removes and returns one pending held signal, or gives 0
  // when none is pending.
  const int signal = sigtimedwait(&held_, nullptr, &now);
  return signal > 0 ? signal : 0;
}

void OutputFile::OpenRegular(const std::string &target, const struct stat *existing) {
  target_ = target;
  if (existing != nullptr) {
    // The caller must be allowed to write the file itself, not only its directory.
    target_fd_ = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (target_fd_ < 0) FailWith(errno);
  }
  const size_t slash = target.rfind('/');
  // out/data.csv gives out/.data.csv.velkio-XXXXXX; mkstemp fills in the X's. Making it in the
  // same directory keeps the rename on one file system.
  std::string temp =
      target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".velkio-XXXXXX";
  // Signals wait from mkstemp until the handlers know the path; a signal that arrives in between
  // runs once held ends, and then it can remove the file.
  const EndingSignalsHeld held;
  // A file with several hard links is written in place, since a rename would split it from its
  // other names.
  int fd = existing != nullptr && existing->st_nlink > 1 ? -1 : mkstemp(temp.data());
  // For an existing file, a failing mkstemp leads to the in-place mode instead of an error.
  if (fd < 0 && existing == nullptr) FailWith(errno);
  if (fd >= 0) {
    bool same = true;
    if (existing != nullptr) {
      // The file that replaces it keeps its owner, group and mode.
      struct stat made {};
      same = fstat(fd, &made) == 0;
      // fchown is tried only when owner or group differ; if it fails, the temporary is dropped and
      // the file is written in place.
      if (same && (made.st_uid != existing->st_uid || made.st_gid != existing->st_gid))
        same = fchown(fd, existing->st_uid, existing->st_gid) == 0;
      same = same && fchmod(fd, existing->st_mode & 07777) == 0;
    } else {
      // mkstemp makes the file private; the result gets the mode a new file would.
      const mode_t mask = umask(0);
      umask(mask);
      fchmod(fd, 0666 & ~mask);
    }
    if (!same) {
      close(fd);
      unlink(temp.c_str());
      fd = -1;
    }
  }
  if (fd >= 0) {
    mode_ = Mode::kReplace;
    temp_path_ = temp;
    RemoveTempOnSignals(temp_path_);
    if (target_fd_ >= 0) close(target_fd_);
    target_fd_ = -1;
    stream_ = fdopen(fd, "wb");
  } else {
    // Written into the file itself at Commit, from an unnamed temporary file.
    mode_ = Mode::kInPlace;
    // target_fd_, opened above, stays open for CommitInPlace.
    stream_ = std::tmpfile();
  }
  if (stream_ == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    FailWith(error);
  }
}

// An output that was never committed is dropped: the temporary is unlinked and the target stays
// untouched.
OutputFile::~OutputFile() {
  Discard();
}

void OutputFile::Discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (target_fd_ >= 0) close(target_fd_);
  target_fd_ = -1;
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
  ForgetTemp();
}

// Discards first, so that the exception Fail throws leaves no temporary or open descriptor behind.
void OutputFile::FailWith(int error) {
  Discard();
  Fail("cannot write " + path_ + ": " + Cause(error));
}

void OutputFile::Abandon(int error) {
  FailWith(error);
}

void OutputFile::CommitInPlace() {
  // The data is whole in the temporary file; its space is reserved in the
  // file before the first byte there changes, so that a full disk leaves the
  // file as it was. Signals wait until the copy is done.
  const int from = fileno(stream_);
  // The end offset of the temporary file is the size of the data.
  const off_t size = lseek(from, 0, SEEK_END);
  if (size < 0) FailWith(errno);
  const int reserved = size > 0 ? posix_fallocate(target_fd_, 0, size) : 0;
  // EOPNOTSUPP and EINVAL mean that space cannot be reserved here; the copy then goes ahead
  // without a reservation.
  if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) FailWith(reserved);
  // Kept in an optional so that the signals can be released before FailWith throws.
  std::optional<EndingSignalsHeld> held(std::in_place);
  char buffer[65536];
  bool copied = true;
  for (off_t at = 0; copied && at < size;) {
    const ssize_t got = pread(from, buffer, sizeof buffer, at);
    // A read of zero or fewer bytes clears copied and ends the loop.
    copied = got > 0 && WriteAll(target_fd_, buffer, static_cast<size_t>(got), at);
    at += got;
  }
  // ftruncate cuts off the tail of a longer old file.
  copied = copied && ftruncate(target_fd_, size) == 0 && fsync(target_fd_) == 0;
  const int error = errno;
  held.reset();
  if (!copied) FailWith(error);
  Discard();
}

void OutputFile::Commit() {
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) FailWith(errno);
  switch (mode_) {
    case Mode::kDirect:
      if (std::fclose(std::exchange(stream_, nullptr)) != 0) FailWith(errno);
      return;
    case Mode::kInPlace:
      CommitInPlace();
      return;
    case Mode::kReplace:
      break;
  }
  // The data is synced before the rename, so the target's name never leads to data not yet on
  // disk. fsync's error is kept unless only fclose failed.
  const bool written = fsync(fileno(stream_)) == 0;
  int error = errno;
  const bool closed = std::fclose(std::exchange(stream_, nullptr)) == 0;
  if (!closed && written) error = errno;
  if (!written || !closed) FailWith(error);
  if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) FailWith(errno);
  // Cleared so that Discard in the destructor does not unlink the file that now has the target's
  // name.
  temp_path_.clear();
  ForgetTemp();
}

}  // namespace velk::tool
