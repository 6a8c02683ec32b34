#include "files/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "cli/common.h"
#include "files/riff.h"
#include "files/trusted.h"

namespace velk::tool {

namespace {

constexpr double kWavFullScaleVolts = 10.0;  // a full-scale WAV sample is 10 V
constexpr size_t kMaxLineBytes = 4096;

std::string Bytes(uint64_t count) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (count >= kMiB && count % kMiB == 0) return std::to_string(count / kMiB) + " MiB";
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string Place(const char *what, uint64_t at) {
  return std::string(what) + " " + std::to_string(at);
}

}  // namespace

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == max) return out + "...";
    const auto c = static_cast<unsigned char>(text[i]);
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
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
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
  if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > limit)
    RefuseInput(too_long);
  std::string bytes;
  if (S_ISREG(status.st_mode)) bytes.reserve(static_cast<size_t>(status.st_size));
  if (ReadAtMost(fd.get(), limit, bytes)) return bytes;
  if (errno == EFBIG) RefuseInput(too_long);
  RefuseInput("cannot read " + named + ": " + std::strerror(errno));
}

Recording ParseWav(std::string_view bytes) {
  if (bytes.size() < kRiffHeaderBytes || bytes.substr(0, 4) != "RIFF" ||
      bytes.substr(8, 4) != "WAVE")
    throw InputError("", "not a WAV file (no RIFF WAVE header)");
  std::optional<WavFormat> format;
  // Every offset stays at most bytes.size(): each chunk's size is compared
  // with what is left, never added to an offset first.
  std::optional<RiffChunk> chunk;
  for (size_t at = kRiffHeaderBytes; (chunk = ChunkAt(bytes, at)); at = NextChunk(bytes, *chunk)) {
    const size_t body = chunk->body;
    const uint32_t size = chunk->size;
    if (size > bytes.size() - body)
      throw InputError(Place("byte", at), "the chunk '" + Printable(chunk->id) + "' of " +
                                              Bytes(size) + " runs past the end of the file (" +
                                              Bytes(bytes.size()) + ")");
    if (chunk->id == "fmt ") {
      if (size < kWavFormatBytes)
        throw InputError(Place("byte", at), "the fmt chunk is shorter than 16 bytes");
      format = GetWavFormat(bytes.substr(body, size));
      const bool pcm16 = format->format == kWavPcm && format->bits == 16;
      const bool float32 = format->format == kWavFloat && format->bits == 32;
      if (!pcm16 && !float32)
        throw InputError(Place("byte", at), "format " + std::to_string(format->format) + " with " +
                                                std::to_string(format->bits) +
                                                "-bit samples: only 16-bit PCM (format 1) and "
                                                "32-bit float (format 3) can be played");
      if (format->channels == 0)
        throw InputError(Place("byte", at), "the fmt chunk gives 0 channels");
      if (format->rate_hz == 0)
        throw InputError(Place("byte", at), "the fmt chunk gives a sample rate of 0");
    } else if (chunk->id == "data") {
      if (!format) throw InputError(Place("byte", at), "the data chunk comes before any fmt chunk");
      const size_t sample_bytes = format->bits / 8u;
      const size_t frame = size_t{format->channels} * sample_bytes;
      const size_t frames = size / frame;
      if (frames == 0) throw InputError(Place("byte", at), "the data chunk holds no whole frame");
      if (frames > VELK_SIM_RECORDING_MAX)
        throw InputError(Place("byte", at), "the data chunk holds " + std::to_string(frames) +
                                                " frames, more than the " +
                                                std::to_string(VELK_SIM_RECORDING_MAX) +
                                                " a recording may hold");
      Recording recording;
      recording.rate_hz = format->rate_hz;
      recording.volts.reserve(frames);
      for (size_t f = 0; f < frames; ++f) {
        const uint32_t raw = GetLe(bytes, body + f * frame, sample_bytes);
        if (format->bits == 16) {
          recording.volts.push_back(static_cast<int16_t>(raw) / 32768.0 * kWavFullScaleVolts);
          continue;
        }
        float sample;
        std::memcpy(&sample, &raw, sizeof sample);
        if (!std::isfinite(sample))
          throw InputError(Place("byte", body + f * frame), "a sample that is not a number");
        recording.volts.push_back(double{sample} * kWavFullScaleVolts);
      }
      return recording;
    }
  }
  throw InputError("", "no data chunk");
}

std::vector<int16_t> ParseInt16(std::string_view bytes, size_t max) {
  if (bytes.size() % 2 != 0)
    throw InputError("", "an odd number of bytes (" + std::to_string(bytes.size()) +
                             ") for little-endian 16-bit values");
  if (bytes.size() / 2 > max)
    throw InputError(
        "", std::to_string(bytes.size() / 2) + " values, more than " + std::to_string(max));
  std::vector<int16_t> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<int16_t>(GetLe(bytes, 2 * i, 2));
  return values;
}

std::vector<int16_t> ParseCodeLines(std::string_view text, int min, int max, size_t max_count) {
  std::vector<int16_t> values;
  ForEachLine(text, [&](size_t number, std::string_view line) {
    if (line.size() > kMaxLineBytes)
      throw InputError(Place("line", number),
                       "longer than " + std::to_string(kMaxLineBytes) + " bytes");
    line = line.substr(0, line.find('#'));
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    const std::optional<int64_t> code = ParseInteger(line);
    if (!code || *code < min || *code > max)
      throw InputError(Place("line", number), "'" + Printable(line) + "' is not a code " +
                                                  std::to_string(min) + " to " +
                                                  std::to_string(max));
    if (values.size() == max_count)
      throw InputError(Place("line", number), "more than " + std::to_string(max_count) + " codes");
    values.push_back(static_cast<int16_t>(*code));
  });
  return values;
}

}  // namespace velk::tool
