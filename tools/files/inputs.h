// Input files: each read under a stated bound, parsed whole into a value and
// checked before anything is applied. The parsers take the file's bytes and
// nothing else (no board, no command line), so that they can be fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velkio_sim.h"

namespace velk::tool {

// What a parser finds wrong: where in the file, and the rule it breaks. The
// caller names the file: "FILE: PLACE: RULE".
class InputError : public std::runtime_error {
 public:
  InputError(const std::string &place, const std::string &rule)
      : std::runtime_error(place.empty() ? rule : place + ": " + rule) {}
};

// The bounds of every file the tool reads, in bytes, and of what they hold.
inline constexpr uint64_t kMaxBoardConfigBytes = uint64_t{512} << 20;  // sim --load
inline constexpr uint64_t kMaxPlayBytes = uint64_t{64} << 20;          // sim --play
inline constexpr uint64_t kMaxOutputFileBytes = uint64_t{128} << 20;   // ao --file

// Text from a file for a message: control bytes, bytes past ASCII and
// backslashes as \xNN escapes, cut after max characters ("...").
std::string Printable(std::string_view text, size_t max = 40);

// Appends to out all that fd holds, reading no further than one byte past
// limit bytes in all. False, with errno set, where a read fails or out would
// hold more than limit bytes (EFBIG).
bool ReadAtMost(int fd, uint64_t limit, std::string &out);

// The whole of the file at path, of at most limit bytes, as its caller may
// read it (opened through the kernel, following links as any program would).
// A file that cannot be opened or read, a directory, or one that holds more
// than limit bytes stops the run with a sentence naming it (ExitKind::kBadInput);
// a regular file's size is checked before a byte of it is read, anything
// else (a pipe, a device) is read no further than limit + 1 bytes. A named
// pipe waits for its writer, as for any program that reads one.
std::string ReadInputFile(const std::string &path, uint64_t limit, const std::string &what);

// Calls each(number, line) for each line of text, numbered from 1, without
// its newline (a last line without one included).
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string_view::npos ? text.size() : newline;
    each(++number, text.substr(start, end - start));
    start = end + 1;
  }
}

// A recording to play: values in volts and the rate they were taken at
// (0 where the file does not say).
struct Recording {
  std::vector<double> volts;
  double rate_hz = 0;
};

// Little-endian int16 values (as --format raw writes codes), at most max of
// them.
std::vector<int16_t> ParseInt16(std::string_view bytes, size_t max);

}  // namespace velk::tool
