#include "formats/output_format.h"

#include <bit>
#include <cctype>
#include <cstring>

#include "formats/json_writer.h"

namespace velk::tool {

// Each format's writers, in formats/NAME.cpp.
std::unique_ptr<SampleEncoder> NewCsvEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewJsonEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewRawEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewWavEncoder(const SampleLayout &layout);
std::unique_ptr<SampleEncoder> NewNpyEncoder(const SampleLayout &layout);
bool WriteCsvReport(const Report &report, std::FILE *out);
bool WriteJsonReport(const Report &report, std::FILE *out);
bool WriteRawReport(const Report &report, std::FILE *out);

namespace {

// clang-format off
const OutputFormat kFormats[] = {
  // name    extension help                                          binary samples_only needs_rate whole_frames needs_length encoder         report
  {"csv",  "csv",  "a header row, then one row per sample",          false, false,       false,     false,       false,       NewCsvEncoder,  WriteCsvReport},
  {"json", "json", "the settings and the rows",                      false, false,       false,     false,       false,       NewJsonEncoder, WriteJsonReport},
  {"raw",  "raw",  "the codes as little-endian int16, nothing else", true,  true,        false,     false,       false,       NewRawEncoder,  WriteRawReport},
  {"wav",  "wav",  "16-bit PCM, a channel per listed channel, at the pacer's rate",
                                                                     true,  true,        true,      true,        false,       NewWavEncoder,  nullptr},
  {"npy",  "npy",  "NumPy, int16",                                   true,  true,        false,     true,        true,        NewNpyEncoder,  nullptr},
};
// clang-format on

}  // namespace

std::span<const OutputFormat> OutputFormats() {
  return kFormats;
}

const OutputFormat &DefaultFormat() {
  return kFormats[0];
}

const OutputFormat *FindFormat(const std::string &name) {
  for (const OutputFormat &format : kFormats)
    if (name == format.name) return &format;
  return nullptr;
}

const OutputFormat *FormatOfExtension(const std::string &path) {
  const size_t dot = path.rfind('.');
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
  return format.report(report, out);
}

bool WriteOut(TextOut &text, std::FILE *out, bool last) {
  constexpr size_t kPiece = 65536;
  if (text.size() >= kPiece || last) {
    std::fwrite(text.data(), 1, text.size(), out);
    text.clear();
  }
  return !last || (std::fflush(out) == 0 && !std::ferror(out));
}

void AppendCodes(TextOut &out, const int16_t *codes, size_t count) {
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

std::string ParametersJson(const SampleLayout &layout) {
  std::vector<Setting> settings = layout.settings;
  settings.push_back({"volts_per_code", Cell::Real(layout.volts_per_code)});
  return JsonObject(settings);
}

}  // namespace velk::tool
