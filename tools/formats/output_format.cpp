/*
 * Holds the one table of output formats, plus the helpers the formats share. Lookup by name or
 * extension, the help text and the list of names all read kFormats. Each row gives a factory for
 * its SampleEncoder and, where there is one, a report writer. The helpers pack samples as
 * little-endian int16 or float32 and write report text out in large pieces. They also build NPY
 * headers padded to a length fixed in advance, so that a header of the true shape can later be
 * written over one of the planned shape.
 */
#include "formats/output_format.h"

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

#include "formats/json_writer.h"

namespace velk::tool {

// Each format's writers, in formats/NAME.cpp.
std::unique_ptr<SampleEncoder> NewCsvEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewJsonEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewRawEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewWavEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewNpyEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewNpzEncoder(const SampleLayout &layout);
bool WriteCsvReport(const Report &report, std::FILE *out);
bool WriteJsonReport(const Report &report, std::FILE *out);
bool WriteRawReport(const Report &report, std::FILE *out);

namespace {

// clang-format off
const OutputFormat kFormats[] = {
  // name    extension help                                          binary samples_only needs_rate whole_frames needs_length chooses_values encoder       report
  {"csv",  "csv",  "a header row, then a row per scan: time_s and each listed channel's volts "
                   "(codes with --codes), for pandas or a spreadsheet; a row per sample with "
                   "--long",
                                                                     false, false,       false,     true,        false,       true,          NewCsvEncoder,  WriteCsvReport},
  {"json", "json", "the settings and the rows",                      false, false,       false,     false,       false,       false,         NewJsonEncoder, WriteJsonReport},
  {"raw",  "raw",  "the codes as little-endian int16, nothing else", true,  true,        false,     false,       false,       false,         NewRawEncoder,  WriteRawReport},
  {"wav",  "wav",  "16-bit PCM, a channel per listed channel, at the pacer's rate; the converter's "
                   "full scale is the file's (codes * 16), the settings in its INFO comment",
                                                                     true,  true,        true,      true,        false,       false,         NewWavEncoder,  nullptr},
  {"npy",  "npy",  "NumPy, volts as float32 (int16 codes with --codes), a row per scan; the "
                   "settings in a comment of the header",
                                                                     true,  true,        false,     true,        true,        true,          NewNpyEncoder,  nullptr},
  {"npz",  "npz",  "NumPy's archive: the samples as npy (volts, or codes with --codes) and each "
                   "setting as an array of its name, for numpy.load",
                                                                     true,  true,        false,     true,        true,        true,          NewNpzEncoder,  nullptr},
};
// clang-format on

}  // namespace

std::span<const OutputFormat> OutputFormats() {
  return kFormats;
}

const OutputFormat &DefaultFormat() {
  return kFormats[0];
}

// The compare is exact and case-sensitive, and the first row that matches is returned.
const OutputFormat *FindFormat(const std::string &name) {
  for (const OutputFormat &format : kFormats)
    if (name == format.name) return &format;
  return nullptr;
}

const OutputFormat *FormatOfExtension(const std::string &path) {
  const size_t dot = path.rfind('.');
  // Only a dot after the last '/' starts an extension, so "out.d/run" has none. The extension is
  // lowered before the compare, so "RUN.NPZ" chooses npz. "run." leaves an empty extension, which
  // matches no row.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return nullptr;
  std::string extension = path.substr(dot + 1);
  for (char &c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const OutputFormat &format : kFormats)
    if (extension == format.extension) return &format;
  return nullptr;
}

std::string FormatNames(const char *separator) {
  std::string names;
  for (const OutputFormat &format : kFormats)
    names += (names.empty() ? "" : separator) + std::string(format.name);
  return names;
}

std::string FormatHelp() {
  const size_t count = std::size(kFormats);
  std::string help = "Output format: ";
  std::string extensions;
  for (size_t i = 0; i < count; ++i) {
    const OutputFormat &format = kFormats[i];
    // Entries are joined with ", " and with " or " before the last, giving "csv (...), json (...),
    // ... or npz (...)".
    help += std::string(i == 0           ? ""
                        : i + 1 == count ? " or "
                                         : ", ") +
            format.name + " (" + format.help + ")";
    extensions += std::string(i == 0 ? "" : ", ") + "." + format.extension;
  }
  return help + ". Without it, the extension of --output chooses (" + extensions + "), else " +
         DefaultFormat().name;
}

bool WriteReport(const Report &report, const OutputFormat &format, std::FILE *out) {
  // The call goes through the row's pointer as it stands; the wav, npy and npz rows hold nullptr.
  return format.report(report, out);
}

bool WriteOut(TextOut &text, std::FILE *out, bool last) {
  constexpr size_t kPiece = 65536;
  // Text under 64 KiB is kept, so fwrite is called with large pieces. With last, everything goes
  // out and the stream is flushed. Only that final call reports failure, and ferror also covers
  // writes made at earlier calls, because the stream's error flag stays set.
  if (text.size() >= kPiece || last) {
    std::fwrite(text.data(), 1, text.size(), out);
    text.clear();
  }
  return !last || (std::fflush(out) == 0 && !std::ferror(out));
}

void AppendCodes(TextOut &out, const int16_t *codes, size_t count) {
  // On a little-endian machine the int16 array's bytes already are the file's bytes, so they are
  // copied whole; otherwise each code is split, low byte first.
  if constexpr (std::endian::native == std::endian::little) {
    out.Append(std::string_view(reinterpret_cast<const char *>(codes), count * sizeof *codes));
  } else {
    for (size_t i = 0; i < count; ++i) {
      const auto word = static_cast<uint16_t>(codes[i]);
      out += static_cast<char>(word & 0xFF);
      out += static_cast<char>(word >> 8);
    }
  }
}

void AppendVolts(TextOut &out, const int16_t *codes, size_t count, double volts_per_code) {
  static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);
  char *at = out.Room(count * 4);
  for (size_t i = 0; i < count; ++i) {
    // The product is worked out in double and rounded once to float: code 2047 at 0.005 V a code
    // is 10.235, stored as the nearest float.
    const auto value = static_cast<float>(codes[i] * volts_per_code);
    auto word = std::bit_cast<uint32_t>(value);
    if constexpr (std::endian::native != std::endian::little) word = __builtin_bswap32(word);
    std::memcpy(at + 4 * i, &word, 4);
  }
  // Room reserved count * 4 bytes, which were filled in place above; Advance ends the text after
  // them.
  out.Advance(at + count * 4);
}

std::string NpyHeader(const std::string &descr, const std::string &shape,
                      const std::string &comment, size_t length) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  if (!comment.empty()) dict += "  # " + comment;
  constexpr size_t kPrefix = 10;  // magic, version, header length
  // The prefix (magic, version 1.0, the dictionary's length as two little-endian bytes) plus the
  // dictionary, its padding and its '\n' must come to exactly length. For length 128 and a 70-byte
  // dictionary: 47 spaces and a newline make it 118 bytes, written as 0x76, 0x00. The result is
  // empty if the dictionary does not fit, or if its length needs more than two bytes.
  if (kPrefix + dict.size() + 1 > length || length - kPrefix > UINT16_MAX) return {};
  dict.append(length - kPrefix - dict.size() - 1, ' ');
  dict += '\n';
  std::string bytes = "\x93NUMPY";
  bytes += '\x01';
  bytes += '\x00';
  bytes += static_cast<char>(dict.size() & 0xFF);
  bytes += static_cast<char>(dict.size() >> 8);
  return bytes + dict;
}

size_t NpyHeaderLength(const std::string &descr, const std::string &comment) {
  // The dictionary is measured with the widest shape written: a 20-digit scan count (as many
  // digits as a uint64_t can have) and a 5-digit width. Any shorter shape is then padded to the
  // same length.
  std::string dict = "{'descr': '" + descr +
                     "', 'fortran_order': False, 'shape': (99999999999999999999, 99999), }";
  if (!comment.empty()) dict += "  # " + comment;
  // Prefix, dictionary and newline are rounded up to a multiple of 64: an 84-byte dictionary gives
  // (10 + 84 + 1 + 63) / 64 * 64 = 128.
  return (10 + dict.size() + 1 + 63) / 64 * 64;
}

std::string NpyShape(uint64_t samples, size_t width) {
  // Samples past the last whole scan are left out of the count: 7 samples of width 2 give "(3,
  // 2)".
  const uint64_t scans = samples / width;
  if (width == 1) return "(" + std::to_string(scans) + ",)";
  return "(" + std::to_string(scans) + ", " + std::to_string(width) + ")";
}

std::string ParametersJson(const SampleLayout &layout, const std::vector<Setting> &extra) {
  // volts_per_code and then extra follow the run's own settings, so extra's names come last in the
  // object, and JsonObject prints every real in "%.10g".
  std::vector<Setting> settings = layout.settings;
  settings.push_back({"volts_per_code", Cell::Real(layout.volts_per_code)});
  settings.insert(settings.end(), extra.begin(), extra.end());
  return JsonObject(settings);
}

}  // namespace velk::tool
