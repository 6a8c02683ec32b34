// Recordings to play back: the samples of any file the tool writes (csv,
// json, wav, npy, npz, raw), and of the plainer files other programs write
// (a WAV, an NPY array, a column of numbers), as volts. Each file is parsed
// whole and checked before a value of it is used; what a file does not say
// (the scale of bare codes) comes from the caller, and a file that states
// its volts is never scaled again.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "files/inputs.h"

namespace velk::tool {

// How bare codes (a raw file, a column of whole numbers, CSV or NPY of
// codes without their scale) become volts.
struct CodeScale {
  enum class Kind { kNone, kAdc, kDac };
  Kind kind = Kind::kNone;
  int gain = 0;  // of A/D codes: the input range is +-10 V / 2^gain

  // Volts of one code; 0 for kNone.
  double VoltsPerCode() const;
};

// The samples of a file: width values a scan, scan after scan.
struct Capture {
  const char *format = "";    // "WAV", "CSV", ... for messages
  size_t width = 1;           // values in a scan
  std::vector<int> channels;  // the A/D channel of each entry of a scan; -1 where unnamed
  std::vector<double> volts;  // a whole number of scans
  double rate_hz = 0;         // of the scans; 0 where the file does not say
};

// True where bytes hold bare little-endian int16 codes: a name that ends in
// .raw, or bytes that begin as none of the files below and hold a byte that
// is the high byte of every code of the converters (-2048 to 2047: 0x00-0x07
// or 0xf8-0xff) and never a byte of text.
bool HoldsRawCodes(std::string_view bytes, std::string_view name);

// The samples of bytes, read as its first bytes say: RIFF WAVE (16-bit PCM
// or 32-bit float; full scale as the tool's comment states it, else 10 V),
// NPY (float volts, or int16 codes with the tool's scale or scale), NPZ (the
// tool's: "volts" or "codes" and "settings"), JSON (the tool's: rows with
// "volts", or "code" and the setting "volts_per_code"), CSV with a header
// row (the tool's one row per scan, "time_s,ch0_V,..." or "..._code", or
// one row per sample with a "volts" column), text of one number a line
// (volts, or codes with scale), or raw codes (HoldsRawCodes; only with
// scale). scale is refused for a file that states its volts. At most
// max_values values in all.
Capture ParseCapture(std::string_view bytes, std::string_view name, const CodeScale &scale,
                     size_t max_values);

// One channel of capture as a recording: channel (the A/D channel as the
// file names it, or the entry of a scan for a file that names none); without
// it the only entry, or where first is true the first.
Recording TakeChannel(const Capture &capture, std::optional<int> channel, bool first);

}  // namespace velk::tool
