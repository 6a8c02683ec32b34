/*
 * Reads a file named on the command line whole, under a byte limit, and refuses a file that cannot
 * be opened, is a directory, is too long or fails to read, as bad input. Printable escapes bytes
 * as \xNN so paths can go into messages, and Bytes phrases a limit in MiB where it divides evenly.
 * ParseInt16 turns a whole byte string into 16-bit values, up to a count.
 */
#include "files/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/common.h"
#include "files/riff.h"
#include "files/trusted.h"

namespace velk::tool {

namespace {

// For example, 3145728 gives "3 MiB", 1000 gives "1000 bytes" and 1 gives "1 byte".
std::string Bytes(uint64_t count) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (count >= kMiB && count % kMiB == 0) return std::to_string(count / kMiB) + " MiB";
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Checked only when a further character exists, so text of exactly max characters gets no
    // "...".
    if (i == max) return out + "...";
    const auto c = static_cast<unsigned char>(text[i]);
    // Backslash is escaped too, so an escaped byte can never be confused with a literal backslash
    // in the text.
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ReadAtMost(int fd, uint64_t limit, std::string &out) {
  char buffer[65536];
  for (;;) {
    // One byte past the bound tells a file that is too long.
    const size_t room =
        static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit + 1 - out.size()));
    const ssize_t got = read(fd, buffer, room);
    // A read interrupted by a signal is retried rather than treated as failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // More than limit bytes sets EFBIG so the caller can tell a too-long file from a failed read.
    if (out.size() + static_cast<size_t>(got) > limit) {
      errno = EFBIG;
      return false;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

namespace {

// The caller named the file: one that cannot be read is an input of the
// command line at fault, found before the board is touched.
[[noreturn]] void RefuseInput(const std::string &why) {
  FailAs(ExitKind::kBadInput, why);
}

}  // namespace

std::string ReadInputFile(const std::string &path, uint64_t limit, const std::string &what) {
  const std::string named = what + " " + Printable(path, std::string::npos);
  const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) RefuseInput("cannot read " + named + ": " + std::strerror(errno));
  struct stat status {};
  if (fstat(fd.get(), &status) != 0)
    RefuseInput("cannot read " + named + ": " + std::strerror(errno));
  if (S_ISDIR(status.st_mode))
    RefuseInput("cannot read " + named + ": it is a directory, not a file");
  const std::string too_long =
      named + " is longer than the " + Bytes(limit) + " the tool reads of such a file";
  // A regular file's size is refused before reading; pipes and other streams are bounded only by
  // ReadAtMost.
  if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > limit)
    RefuseInput(too_long);
  std::string bytes;
  if (S_ISREG(status.st_mode)) bytes.reserve(static_cast<size_t>(status.st_size));
  if (ReadAtMost(fd.get(), limit, bytes)) return bytes;
  if (errno == EFBIG) RefuseInput(too_long);
  // RefuseInput never returns, so no value is needed after it.
  RefuseInput("cannot read " + named + ": " + std::strerror(errno));
}

std::vector<int16_t> ParseInt16(std::string_view bytes, size_t max) {
  // An odd length is refused rather than dropping its last byte.
  if (bytes.size() % 2 != 0)
    throw InputError("", "an odd number of bytes (" + std::to_string(bytes.size()) +
                             ") for little-endian 16-bit values");
  // max counts values, not bytes: 10 bytes with max 4 gives "5 values, more than 4".
  if (bytes.size() / 2 > max)
    throw InputError(
        "", std::to_string(bytes.size() / 2) + " values, more than " + std::to_string(max));
  std::vector<int16_t> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<int16_t>(GetLe(bytes, 2 * i, 2));
  return values;
}

}  // namespace velk::tool
