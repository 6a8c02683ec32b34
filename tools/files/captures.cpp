/*
 * Reads a recording from a file's bytes into a Capture of volts laid out scan after scan, and then
 * picks one channel's samples from it. The formats are raw 16-bit codes, WAV, NPY, NPZ, JSON, CSV
 * and one number a line. ParseCapture chooses the parser from the file name and the leading bytes.
 * Each parser turns codes or samples into volts and gathers the tool's own settings into a Stated,
 * and Scans builds the Capture from them, dropping a scan that was cut short. A CodeScale from the
 * command line is required for bare codes and refused where the file states its volts; TakeChannel
 * then strides through the volts to take one entry of each scan, and every problem is thrown as an
 * InputError naming its place.
 */
#include "files/captures.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/common.h"
#include "files/crc32.h"
#include "files/riff.h"
#include "velkio.h"

namespace velk::tool {

namespace {

// The range messages below give the codes as -2048 to 2047, so this is 2048 codes for the half
// range from 0 V to full scale.
constexpr int kCodesPerRange = -VELKIO_SAMPLE_MIN;  // codes from 0 V to the end of a range
constexpr double kFullRangeVolts = 10.0;            // the A/D range at gain 0, the D/A range
// Full scale of a WAV whose comment gives no full_scale_volts: a 16-bit sample near 32767, or a
// float of 1.0, stands for about 10 V.
constexpr double kForeignWavFullScale = 10.0;       // a WAV without the tool's comment
// Lines of CSV or column text longer than this are refused before they are split or parsed.
constexpr size_t kMaxLineBytes = 4096;
// The most entries a scan may have in any format; it also bounds the channel list a file may
// state.
constexpr size_t kMaxWidth = 4096;  // entries of a scan

std::string Place(const char *what, uint64_t at) {
  return std::string(what) + " " + std::to_string(at);
}

// The settings of the tool's files that playing back needs.
struct Stated {
  // The channel of each scan entry, taken from channels or channel; Scans uses it only when its
  // size equals the scan width.
  std::optional<std::vector<uint16_t>> channels;
  // Volts of one code as a file states them; NPY and JSON codes use this in place of a --codes
  // scale.
  std::optional<double> volts_per_code;
  // The volts that a WAV sample at full scale stands for.
  std::optional<double> full_scale_volts;
  std::optional<double> rate_hz;
  std::optional<double> period_s;

  // Prefers a stated rate; otherwise it takes the inverse of a positive period, so period_s 0.001
  // gives 1000 Hz; otherwise it returns 0, meaning no rate is known.
  double Rate() const {
    if (rate_hz) return *rate_hz;
    return period_s && *period_s > 0 ? 1 / *period_s : 0;
  }
};

// Takes the settings above from one JSON member (name, value).
void TakeSetting(Stated &stated, const std::string &name, const nlohmann::json &value,
                 const std::string &where) {
  // Stores the value only if it is a finite number above 0; the test !(x > 0) also refuses NaN.
  // volts_per_code and full_scale_volts are refused when null, while a null rate_hz or period_s is
  // skipped.
  const auto positive = [&](std::optional<double> &into) {
    if (!value.is_number() || !(value.get<double>() > 0) || !std::isfinite(value.get<double>()))
      throw InputError(where, name + " is not a positive number");
    into = value.get<double>();
  };
  if (name == "volts_per_code") positive(stated.volts_per_code);
  if (name == "full_scale_volts") positive(stated.full_scale_volts);
  if (name == "rate_hz" && !value.is_null()) positive(stated.rate_hz);
  if (name == "period_s" && !value.is_null()) positive(stated.period_s);
  // A single channel sets the list only if none is set yet, so "channels" wins over "channel"
  // whichever comes first in the object.
  if (name == "channel" && !value.is_null()) {
    if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
        value.get<int64_t>() >= VELKIO_CHANNELS)
      throw InputError(where, "channel is not a channel 0-" + std::to_string(VELKIO_CHANNELS - 1));
    if (!stated.channels) stated.channels = {{static_cast<uint16_t>(value.get<int64_t>())}};
  }
  // The list must be a string that ParseChannelList accepts, with 1 to kMaxWidth channels, and any
  // other type is refused; names not matched above are ignored.
  if (name == "channels" && !value.is_null()) {
    std::string why;
    const auto list =
        value.is_string() ? ParseChannelList(value.get<std::string>(), &why) : std::nullopt;
    if (!list || list->empty() || list->size() > kMaxWidth)
      throw InputError(where, "channels is not a list of channels" +
                                  (why.empty() ? "" : ": " + Printable(why, 80)));
    stated.channels = list;
  }
}

// The settings of a JSON object of them (a comment of the tool's files).
Stated SettingsOf(std::string_view text, const std::string &where) {
  // Parses without exceptions: a syntax error gives a discarded value, refused with the same
  // message as a value that is not an object.
  const nlohmann::json settings = nlohmann::json::parse(text, nullptr, false);
  if (settings.is_discarded() || !settings.is_object())
    throw InputError(where, "the settings are not a JSON object");
  Stated stated;
  for (const auto &[name, value] : settings.items())
    TakeSetting(stated, name, value, where);
  return stated;
}

// A capture of width entries named by stated (or unnamed), of values.
Capture Scans(const char *format, size_t width, const Stated &stated, std::vector<double> volts) {
  // The channels come from stated only when their count equals width; otherwise every entry gets
  // -1, which TakeChannel reads as unnamed.
  Capture capture;
  capture.format = format;
  capture.width = width;
  if (stated.channels && stated.channels->size() == width)
    capture.channels.assign(stated.channels->begin(), stated.channels->end());
  else
    capture.channels.assign(width, -1);
  // For example, 7 values at width 3 keep 7 / 3 * 3 = 6 values, two whole scans.
  volts.resize(volts.size() / width * width);  // a scan cut short is left out
  capture.volts = std::move(volts);
  capture.rate_hz = stated.Rate();
  return capture;
}

// Formats whose samples are already volts refuse a --codes scale, so a scale is never applied
// twice or left unused.
void RefuseScale(const CodeScale &scale, const char *format) {
  if (scale.kind != CodeScale::Kind::kNone)
    throw InputError("", std::string("a ") + format +
                             " file states its volts: --codes applies to a file of bare codes");
}

// Callers pass the count the values would reach before they store them, so a file beyond
// max_values fails without holding more than max_values.
void CheckCount(size_t count, size_t max_values) {
  if (count > max_values)
    throw InputError("", "it holds " + std::to_string(count) + " values, more than the " +
                             std::to_string(max_values) + " played at most");
}

// A code of a converter, to volts at scale.
double CodeVolts(int64_t code, const CodeScale &scale, const std::string &where) {
  // Codes outside the converter's range are refused rather than scaled; a code in range becomes
  // the code times the scale's volts per code.
  if (code < VELKIO_SAMPLE_MIN || code > VELKIO_SAMPLE_MAX)
    throw InputError(where, std::to_string(code) + " is not a code " +
                                std::to_string(VELKIO_SAMPLE_MIN) + " to " +
                                std::to_string(VELKIO_SAMPLE_MAX));
  return static_cast<double>(code) * scale.VoltsPerCode();
}

// Without a --codes scale, VoltsPerCode would give 0, so the formats of bare codes require one.
void NeedScale(const CodeScale &scale, const std::string &what) {
  if (scale.kind == CodeScale::Kind::kNone)
    throw InputError("", what +
                             " without their scale: say which converter gave them with "
                             "--codes adc (at --gain) or --codes dac");
}

// --- WAV ------------------------------------------------------------------

// The tool's comment in a LIST INFO chunk: settings where it is JSON.
std::optional<Stated> WavComment(std::string_view list, const std::string &where) {
  // A LIST chunk starts with its four-byte list type, and only INFO lists are searched.
  if (list.size() < 4 || list.substr(0, 4) != "INFO") return std::nullopt;
  const std::string_view info = list.substr(4);
  std::optional<RiffChunk> chunk;
  // The first ICMT entry decides. Its text ends at the first NUL, and only text starting with '{'
  // is read as the tool's settings, so another program's comment yields no settings rather than an
  // error.
  for (size_t at = 0; (chunk = ChunkAt(info, at)); at = NextChunk(info, *chunk)) {
    // Each entry's size is checked against what is left of the INFO data before its body is taken.
    if (chunk->size > info.size() - chunk->body)
      throw InputError(where, "a LIST INFO entry runs past its chunk");
    if (chunk->id != "ICMT") continue;
    std::string_view text = info.substr(chunk->body, chunk->size);
    text = text.substr(0, text.find('\0'));
    if (text.empty() || text.front() != '{') return std::nullopt;  // another program's words
    return SettingsOf(text, where + ": the comment");
  }
  return std::nullopt;
}

// Reads the chunks in order, keeping the format and any settings comment, and returns at the first
// data chunk. A LIST after the data is therefore not read, and neither is a second data chunk.
Capture ParseWavCapture(std::string_view bytes, const CodeScale &scale, size_t max_values) {
  RefuseScale(scale, "WAV");
  // A RIFF file must hold WAVE at offset 8, the form type that follows the four-byte id and the
  // four-byte size.
  if (bytes.size() < kRiffHeaderBytes || bytes.substr(8, 4) != "WAVE")
    throw InputError("", "not a WAV file (no RIFF WAVE header)");
  std::optional<WavFormat> format;
  Stated stated;
  std::optional<RiffChunk> chunk;
  // Every offset stays at most bytes.size(): each chunk's size is compared
  // with what is left, never added to an offset first.
  for (size_t at = kRiffHeaderBytes; (chunk = ChunkAt(bytes, at)); at = NextChunk(bytes, *chunk)) {
    const size_t body = chunk->body;
    const uint32_t size = chunk->size;
    const std::string where = Place("byte", at);
    if (size > bytes.size() - body)
      throw InputError(where, "the chunk '" + Printable(chunk->id) + "' of " +
                                  std::to_string(size) + " bytes runs past the end of the file (" +
                                  std::to_string(bytes.size()) + " bytes)");
    if (chunk->id == "fmt ") {
      // A shorter fmt body cannot hold the fields that GetWavFormat reads.
      if (size < kWavFormatBytes) throw InputError(where, "the fmt chunk is shorter than 16 bytes");
      format = GetWavFormat(bytes.substr(body, size));
      const bool pcm16 = format->format == kWavPcm && format->bits == 16;
      const bool float32 = format->format == kWavFloat && format->bits == 32;
      // Only these two encodings are decoded below: the 16-bit path divides by 32768, and the
      // float path reads four bytes as a float.
      if (!pcm16 && !float32)
        throw InputError(where, "format " + std::to_string(format->format) + " with " +
                                    std::to_string(format->bits) +
                                    "-bit samples: only 16-bit PCM (format 1) and 32-bit float "
                                    "(format 3) can be played");
      // A channel count of 0 would make the scan width 0, and a rate of 0 would give no playing
      // rate.
      if (format->channels == 0) throw InputError(where, "the fmt chunk gives 0 channels");
      if (format->rate_hz == 0) throw InputError(where, "the fmt chunk gives a sample rate of 0");
    } else if (chunk->id == "LIST") {
      // A later LIST with the tool's comment replaces the settings of an earlier one.
      if (std::optional<Stated> comment = WavComment(bytes.substr(body, size), where))
        stated = *comment;
    } else if (chunk->id == "data") {
      if (!format) throw InputError(where, "the data chunk comes before any fmt chunk");
      // For example, 1000 bytes of 16-bit stereo give 500 values at width 2, which is 250 frames;
      // a trailing odd byte or a half frame is not read.
      const size_t sample_bytes = format->bits / 8u;
      const size_t values = size / sample_bytes;
      const size_t width = format->channels;
      // A data chunk with fewer values than one frame holds no scan at all.
      if (values < width) throw InputError(where, "the data chunk holds no whole frame");
      CheckCount(values, max_values);
      // The tool's comment states the volts of full scale; another program's
      // WAV is taken at 10 V.
      const double full_scale = stated.full_scale_volts.value_or(kForeignWavFullScale);
      std::vector<double> volts;
      volts.reserve(values / width * width);
      for (size_t i = 0; i < values / width * width; ++i) {
        const uint32_t raw = GetLe(bytes, body + i * sample_bytes, sample_bytes);
        if (format->bits == 16) {
          // A 16-bit sample becomes its fraction of 32768 times full scale; for example, 16384 at
          // a 10 V full scale gives 5 V.
          volts.push_back(static_cast<int16_t>(raw) / 32768.0 * full_scale);
          continue;
        }
        float sample;
        // memcpy reinterprets the little-endian bits as a float.
        std::memcpy(&sample, &raw, sizeof sample);
        if (!std::isfinite(sample))
          throw InputError(Place("byte", body + i * sample_bytes), "a sample that is not a number");
        volts.push_back(double{sample} * full_scale);
      }
      // The header's whole hertz are all a WAV holds: the comment has the true rate.
      if (stated.Rate() <= 0) stated.rate_hz = format->rate_hz;
      return Scans("WAV", width, stated, std::move(volts));
    }
  }
  throw InputError("", "no data chunk");
}

// --- NPY ------------------------------------------------------------------

// The Python literal of an NPY header: {'descr': '<f4', 'fortran_order':
// False, 'shape': (n, w), } and what follows it on its line.
struct NpyHeaderFields {
  // The dtype string, such as '<f4'; NpyCapture accepts only some of them.
  std::string descr;
  bool fortran_order = false;
  // Tuple refuses a third dimension, so this holds at most two; empty means a zero-dimensional
  // array.
  std::vector<uint64_t> shape;
  // Kept apart from shape because an empty shape is a valid zero-dimensional value.
  bool has_shape = false;
  std::string_view rest;  // after the closing brace
};

// A small cursor parser over the header text: at_ only moves forward, Peek skips spaces and tabs
// before each token, and every error is thrown as an InputError placed in the NPY header.
class Literal {
 public:
  explicit Literal(std::string_view text) : text_(text) {}

  // Reads one dictionary with the three known keys in any order and refuses any other key. A
  // trailing comma before the brace is accepted because the loop checks for '}' after each comma,
  // and a repeated key keeps its last value.
  NpyHeaderFields Dictionary() {
    NpyHeaderFields fields;
    bool descr = false, order = false;
    Expect('{');
    while (Peek() != '}') {
      const std::string key = Quoted();
      Expect(':');
      if (key == "descr") {
        fields.descr = Quoted();
        descr = true;
      } else if (key == "fortran_order") {
        fields.fortran_order = Word();
        order = true;
      } else if (key == "shape") {
        fields.shape = Tuple();
        fields.has_shape = true;
      } else {
        throw InputError("the NPY header", "an unknown key '" + Printable(key) + "'");
      }
      if (Peek() != ',') break;
      ++at_;
    }
    Expect('}');
    if (!descr || !order || !fields.has_shape)
      throw InputError("the NPY header", "it lacks descr, fortran_order or shape");
    fields.rest = text_.substr(at_);
    return fields;
  }

 private:
  char Peek() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t'))
      ++at_;
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  void Expect(char c) {
    if (Peek() != c) throw InputError("the NPY header", std::string("'") + c + "' expected");
    ++at_;
  }
  // Takes the text up to the next matching quote, with no escapes, so a name that contains its own
  // quote character cannot be read.
  std::string Quoted() {
    const char quote = Peek();
    if (quote != '\'' && quote != '"') throw InputError("the NPY header", "a quoted name expected");
    const size_t end = text_.find(quote, ++at_);
    if (end == std::string_view::npos) throw InputError("the NPY header", "an unclosed quote");
    std::string value(text_.substr(at_, end - at_));
    at_ = end + 1;
    return value;
  }
  // Skips blanks, then matches True or False as a prefix at the cursor.
  bool Word() {
    Peek();
    for (const auto &[word, value] : {std::pair{"True", true}, std::pair{"False", false}}) {
      if (text_.substr(at_, std::strlen(word)) == word) {
        at_ += std::strlen(word);
        return value;
      }
    }
    throw InputError("the NPY header", "True or False expected");
  }
  // Reads up to two non-negative integers. A trailing comma or an empty tuple ends the loop at
  // ')', so (n,) gives one dimension and () gives none.
  std::vector<uint64_t> Tuple() {
    std::vector<uint64_t> values;
    Expect('(');
    while (Peek() != ')') {
      const size_t start = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
        ++at_;
      const std::optional<int64_t> n = ParseInteger(text_.substr(start, at_ - start));
      if (!n || *n < 0 || values.size() == 2)
        throw InputError("the NPY header", "a shape of more than two dimensions or not numbers");
      values.push_back(static_cast<uint64_t>(*n));
      if (Peek() != ',') break;
      ++at_;
    }
    Expect(')');
    return values;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// An NPY array: its header's fields and its data.
struct NpyArray {
  NpyHeaderFields header;
  std::string_view data;
};

// Version 1 stores a 2-byte header length at offset 8 with its header at 10; versions 2 and 3
// store a 4-byte length with the header at 12.
NpyArray SplitNpy(std::string_view bytes) {
  constexpr std::string_view kMagic = "\x93NUMPY";
  if (bytes.size() < 10 || bytes.substr(0, 6) != kMagic)
    throw InputError("", "not an NPY file (no \\x93NUMPY)");
  const auto major = static_cast<uint8_t>(bytes[6]);
  if (major < 1 || major > 3)
    throw InputError("", "NPY version " + std::to_string(major) + ", not 1 to 3");
  const size_t prefix = major == 1 ? 10 : 12;
  if (bytes.size() < prefix) throw InputError("", "the NPY header is cut short");
  const size_t length = GetLe(bytes, 8, major == 1 ? 2 : 4);
  // The length is compared with what is left after the prefix rather than added to it, so a huge
  // stored length cannot overflow.
  if (length > bytes.size() - prefix)
    throw InputError("", "the NPY header runs past the end of the file");
  const std::string_view text = bytes.substr(prefix, length);
  // The header line must end in a newline, which is dropped before the dictionary is parsed; any
  // text after the dictionary stays in rest.
  if (text.empty() || text.back() != '\n')
    throw InputError("the NPY header", "it does not end its line");
  NpyArray array;
  array.header = Literal(text.substr(0, text.size() - 1)).Dictionary();
  // The data is everything after the header, and it may be shorter than the shape states.
  array.data = bytes.substr(prefix + length);
  return array;
}

// The values of an NPY array of samples: float volts, or int16 codes at the
// tool's scale (volts_per_code) or at scale.
Capture NpyCapture(const char *format, const NpyArray &array, Stated stated, const CodeScale &scale,
                   size_t max_values) {
  const NpyHeaderFields &header = array.header;
  size_t item = 0;
  if (header.descr == "<f4" || header.descr == "<i4") item = 4;
  if (header.descr == "<f8") item = 8;
  if (header.descr == "<i2") item = 2;
  // '<i4' gets a size only to be refused along with every unknown type; only float32, float64 and
  // int16 are decoded.
  if (item == 0 || header.descr == "<i4")
    throw InputError("the NPY header", "values of type '" + Printable(header.descr) +
                                           "': only float32, float64 (volts) and int16 (codes) "
                                           "can be played");
  if (header.shape.empty())
    throw InputError("the NPY header", "a single value (shape ()) is not a recording");
  // A one-dimensional array is a single channel; a two-dimensional one has shape[1] entries in
  // each scan.
  const uint64_t width = header.shape.size() == 2 ? header.shape[1] : 1;
  if (width == 0 || width > kMaxWidth)
    throw InputError("the NPY header", "a row of " + std::to_string(width) + " values");
  // Fortran order matters only when both dimensions exceed 1, since a single row or column has the
  // same bytes in either order.
  if (header.fortran_order && header.shape.size() == 2 && header.shape[0] > 1 && width > 1)
    throw InputError("the NPY header", "a two-dimensional array in Fortran order");
  // A run stopped early keeps fewer scans than its header planned: those
  // are played; more bytes than the shape holds are a fault.
  const uint64_t present = array.data.size() / item / width;
  const uint64_t scans = header.shape[0];
  // For example, shape (100, 2) of float32 needs 800 bytes. 700 bytes play 87 scans; 804 bytes
  // give 100 whole scans but not exactly 800 bytes and are refused; 808 bytes give 101 scans and
  // are refused.
  if (present > scans || (present == scans && array.data.size() != scans * width * item))
    throw InputError("", "it holds " + std::to_string(array.data.size()) +
                             " bytes of data, more than its shape (" + std::to_string(scans) +
                             " x " + std::to_string(width) + ") holds");
  const uint64_t values = present * width;
  // The count is clamped to SIZE_MAX before it is narrowed, so a narrower size_t cannot truncate
  // it below the cap.
  CheckCount(static_cast<size_t>(std::min<uint64_t>(values, SIZE_MAX)), max_values);
  const bool codes = item == 2;
  double volts_per_code = 0;
  // Codes take the file's own volts_per_code when it is stated, and --codes is then refused;
  // without it, --codes must be given and CodeVolts range-checks each code.
  if (codes) {
    if (stated.volts_per_code) {
      RefuseScale(scale, "NPY of codes with their scale");
      volts_per_code = *stated.volts_per_code;
    } else {
      NeedScale(scale, "int16 values");
    }
  } else {
    RefuseScale(scale, format);
  }
  std::vector<double> volts;
  volts.reserve(static_cast<size_t>(values));
  for (size_t i = 0; i < values; ++i) {
    // Each value is read from its own item-sized slice in little-endian order.
    const std::string_view at = array.data.substr(i * item, item);
    if (codes) {
      const auto code = static_cast<int16_t>(GetLe(at, 0, 2));
      volts.push_back(volts_per_code > 0 ? code * volts_per_code
                                         : CodeVolts(code, scale, Place("value", i)));
      continue;
    }
    double value;
    if (item == 4) {
      const uint32_t raw = GetLe(at, 0, 4);
      float single;
      std::memcpy(&single, &raw, sizeof single);
      value = single;
    } else {
      // A float64 is assembled from two little-endian 32-bit halves, low half first, and then
      // reinterpreted as a double.
      const uint64_t raw = GetLe(at, 0, 4) | uint64_t{GetLe(at, 4, 4)} << 32;
      std::memcpy(&value, &raw, sizeof value);
    }
    if (!std::isfinite(value)) throw InputError(Place("value", i), "not a finite number");
    volts.push_back(value);
  }
  stated.volts_per_code.reset();
  return Scans(format, static_cast<size_t>(width), stated, std::move(volts));
}

Capture ParseNpyCapture(std::string_view bytes, const CodeScale &scale, size_t max_values) {
  const NpyArray array = SplitNpy(bytes);
  // The tool's settings follow the dictionary as a comment on its line.
  std::string_view rest = array.header.rest;
  Stated stated;
  // Everything after the first '#' is the comment. It is trimmed of spaces only, and only text
  // beginning with '{' is read as settings.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string_view comment = rest.substr(hash + 1);
    while (!comment.empty() && (comment.front() == ' '))
      comment.remove_prefix(1);
    while (!comment.empty() && (comment.back() == ' '))
      comment.remove_suffix(1);
    if (!comment.empty() && comment.front() == '{')
      stated = SettingsOf(comment, "the NPY header's comment");
  }
  return NpyCapture("NPY", array, stated, scale, max_values);
}

// --- NPZ ------------------------------------------------------------------

uint64_t Le64(std::string_view bytes, size_t at) {
  // Two 32-bit little-endian reads, the second shifted into the high half, give the 8 bytes
  // starting at at.
  return GetLe(bytes, at, 4) | uint64_t{GetLe(bytes, at + 4, 4)} << 32;
}

// The members of a ZIP archive, by its central directory: name and data.
struct ZipMember {
  // Both views point into the archive's bytes, so they stay valid only as long as those bytes do.
  std::string_view name;
  std::string_view data;
};

// Lists every member from the central directory, checking each one against its local header and
// its CRC; members must be stored uncompressed.
std::vector<ZipMember> ZipMembers(std::string_view bytes) {
  constexpr uint32_t kEnd = 0x06054b50, kZip64End = 0x06064b50, kZip64Locator = 0x07064b50,
                     kCentral = 0x02014b50, kLocal = 0x04034b50;
  constexpr size_t kEndBytes = 22;
  if (bytes.size() < kEndBytes) throw InputError("", "an archive cut short");
  // The end record: the last one, within the 64 KiB comment's reach.
  size_t end = std::string_view::npos;
  // The end record is 22 bytes plus a comment of up to 65535 bytes, so it starts within 65557
  // bytes of the end. The search runs backward from the last place it fits and takes the first
  // match, the one nearest the end.
  for (size_t at = bytes.size() - kEndBytes + 1; at-- > 0 && bytes.size() - at <= 65557;)
    if (GetLe(bytes, at, 4) == kEnd) {
      end = at;
      break;
    }
  if (end == std::string_view::npos)
    throw InputError("", "an archive without its end record (cut short?)");
  // The entry count, directory size and directory offset sit at offsets 10, 12 and 16 of the end
  // record; a ZIP64 record replaces them below.
  uint64_t count = GetLe(bytes, end + 10, 2);
  uint64_t directory_size = GetLe(bytes, end + 12, 4);
  uint64_t directory_at = GetLe(bytes, end + 16, 4);
  // A ZIP64 locator sits 20 bytes before the end record and holds, at its own offset 8, the place
  // of the ZIP64 end record, which must start at least 56 bytes before the locator.
  if (end >= 20 && GetLe(bytes, end - 20, 4) == kZip64Locator) {
    const uint64_t record = Le64(bytes, end - 12);
    if (record > end - 20 || end - 20 - record < 56 || GetLe(bytes, record, 4) != kZip64End)
      throw InputError("", "the archive's ZIP64 end record is not where it says");
    count = Le64(bytes, record + 32);
    directory_size = Le64(bytes, record + 40);
    directory_at = Le64(bytes, record + 48);
  }
  // Checked by subtraction, so the sum of offset and size cannot overflow.
  if (directory_at > bytes.size() || directory_size > bytes.size() - directory_at)
    throw InputError("", "the archive's directory lies past the end of the file");
  std::vector<ZipMember> members;
  size_t at = static_cast<size_t>(directory_at);
  const size_t directory_end = static_cast<size_t>(directory_at + directory_size);
  for (uint64_t n = 0; n < count; ++n) {
    const std::string where = Place("archive member", n + 1);
    // at never passes directory_end, because each entry's full length is checked against what
    // remains before at moves on.
    if (directory_end - at < 46 || GetLe(bytes, at, 4) != kCentral)
      throw InputError(where, "not a directory entry");
    const uint32_t method = GetLe(bytes, at + 10, 2);
    const uint32_t crc = GetLe(bytes, at + 16, 4);
    uint64_t size = GetLe(bytes, at + 20, 4);
    const uint64_t plain_size = GetLe(bytes, at + 24, 4);
    const size_t name_bytes = GetLe(bytes, at + 28, 2);
    const size_t extra_bytes = GetLe(bytes, at + 30, 2);
    const size_t comment_bytes = GetLe(bytes, at + 32, 2);
    uint64_t local = GetLe(bytes, at + 42, 4);
    // A central entry is 46 fixed bytes followed by the name, the extra field and the comment.
    const size_t entry = 46 + name_bytes + extra_bytes + comment_bytes;
    if (directory_end - at < entry) throw InputError(where, "a directory entry cut short");
    const std::string_view name = bytes.substr(at + 46, name_bytes);
    // The ZIP64 field holds, in order, the sizes and the offset marked 0xFFFFFFFF.
    std::string_view extra = bytes.substr(at + 46 + name_bytes, extra_bytes);
    while (extra.size() >= 4) {
      const uint32_t id = GetLe(extra, 0, 2);
      const size_t length = GetLe(extra, 2, 2);
      if (length > extra.size() - 4) throw InputError(where, "an extra field cut short");
      std::string_view field = extra.substr(4, length);
      if (id == 0x0001) {
        size_t k = 0;
        const auto next = [&]() {
          if (field.size() < k + 8) throw InputError(where, "a ZIP64 field cut short");
          const uint64_t v = Le64(field, k);
          k += 8;
          return v;
        };
        // The ZIP64 extra field holds only the fields set to 0xFFFFFFFF, in the order uncompressed
        // size, compressed size, local offset, so the uncompressed size is read only to step past
        // it.
        if (plain_size == 0xFFFFFFFF) next();
        if (size == 0xFFFFFFFF) size = next();
        if (local == 0xFFFFFFFF) local = next();
      }
      extra.remove_prefix(4 + length);
    }
    at += entry;
    // The local header is 30 fixed bytes. Its own name and extra lengths, at offsets 26 and 28,
    // may differ from the directory's, so the start of the data is taken from them.
    if (local > bytes.size() || bytes.size() - local < 30 || GetLe(bytes, local, 4) != kLocal)
      throw InputError(where, "its local header is not where the directory says");
    const size_t data_at =
        static_cast<size_t>(local) + 30 + GetLe(bytes, local + 26, 2) + GetLe(bytes, local + 28, 2);
    if (data_at > bytes.size() || size > bytes.size() - data_at)
      throw InputError(where, "its data runs past the end of the file");
    if (method != 0)
      throw InputError(where, "'" + Printable(name) +
                                  "' is compressed: only an archive of stored members (as "
                                  "numpy.savez and the tool write) can be played");
    const std::string_view data = bytes.substr(data_at, static_cast<size_t>(size));
    // The CRC-32 of the stored bytes must equal the directory's, so a member whose bytes were
    // changed or cut is refused.
    if (Crc32::Update(0, data.data(), data.size()) != crc)
      throw InputError(where, "'" + Printable(name) + "' does not match its checksum");
    members.push_back({name, data});
  }
  return members;
}

// The text of a zero-dimensional NumPy '<U' array, as UTF-8.
std::string NpyText(const NpyArray &array, const std::string &where) {
  const std::string &descr = array.header.descr;
  if (descr.size() < 3 || descr.compare(0, 2, "<U") != 0 || !array.header.shape.empty())
    throw InputError(where, "not a text");
  std::string text;
  for (size_t i = 0; i + 4 <= array.data.size(); i += 4) {
    const uint32_t point = GetLe(array.data, i, 4);
    if (point == 0) break;
    if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      throw InputError(where, "a character that is not Unicode");
    if (point < 0x80) {
      text += static_cast<char>(point);
    } else if (point < 0x800) {
      text += static_cast<char>(0xC0 | point >> 6);
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      text += static_cast<char>(0xE0 | point >> 12);
      text += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | point >> 18);
      text += static_cast<char>(0x80 | (point >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return text;
}

// Takes the single member named volts.npy or codes.npy, along with the settings text of
// settings.npy, where the last copy wins; an archive holding both arrays is refused. The array's
// type, not the member's name, decides whether the values are codes, and any error inside the
// array is placed under the member's name.
Capture ParseNpzCapture(std::string_view bytes, const CodeScale &scale, size_t max_values) {
  const std::vector<ZipMember> members = ZipMembers(bytes);
  const ZipMember *samples = nullptr;
  Stated stated;
  for (const ZipMember &member : members) {
    if (member.name == "volts.npy" || member.name == "codes.npy") {
      if (samples != nullptr) throw InputError("", "it holds both volts and codes");
      samples = &member;
    } else if (member.name == "settings.npy") {
      const std::string where = "the archive's settings";
      stated = SettingsOf(NpyText(SplitNpy(member.data), where), where);
    }
  }
  if (samples == nullptr) throw InputError("", "the archive holds no array named volts or codes");
  try {
    return NpyCapture("NPZ", SplitNpy(samples->data), stated, scale, max_values);
  } catch (const InputError &error) {
    throw InputError(std::string(samples->name), error.what());
  }
}

// --- rows of samples (JSON, CSV) -------------------------------------------

// Samples one by one, each with its channel where the file names it, into
// scans: the width is the channel list the settings state, else the shortest
// run of channels that repeats through the file.
class Rows {
 public:
  // CheckCount runs before the push, so max_values is never exceeded; a channel is appended only
  // when given, which lets Done spot a mix of named and unnamed samples.
  void Add(double volts, std::optional<int64_t> channel, size_t max_values) {
    CheckCount(volts_.size() + 1, max_values);
    volts_.push_back(volts);
    if (channel) channels_.push_back(static_cast<int>(*channel));
    named_ = named_ || channel.has_value();
  }

  // The width is 1 when no sample names a channel. It is the stated list's length when the
  // settings give one, and each sample must then match entry i mod width; otherwise ScanWidth
  // finds it, and the first width channels become the list.
  Capture Done(const char *format, Stated stated) {
    if (named_ && channels_.size() != volts_.size())
      throw InputError("", "some samples name their channel and some do not");
    size_t width = 1;
    if (named_) {
      if (stated.channels) {
        width = stated.channels->size();
        for (size_t i = 0; i < channels_.size(); ++i)
          if (channels_[i] != (*stated.channels)[i % width])
            throw InputError(Place("sample", i + 1),
                             "channel " + std::to_string(channels_[i]) +
                                 " where the channel list has " +
                                 std::to_string((*stated.channels)[i % width]));
      } else {
        width = ScanWidth();
        stated.channels = std::vector<uint16_t>(channels_.begin(), channels_.begin() + width);
      }
    }
    return Scans(format, width, stated, std::move(volts_));
  }

 private:
  // The shortest run of channels that repeats through the samples (the last
  // scan may be cut short): the length less the longest run that both
  // begins and ends them (found as the prefix function does, in one pass).
  size_t ScanWidth() const {
    // n is at least 1 here, because Done calls this only when named_ is set, and only Add sets it
    // after storing a channel. For example, channels 0,1,2,0,1,2,0 end with a border of 4, giving
    // a width of 7 - 4 = 3, while 4,4,4 gives a width of 1.
    const size_t n = channels_.size();
    std::vector<uint32_t> border(n, 0);
    for (size_t i = 1; i < n; ++i) {
      // border[i] is the length of the longest proper prefix of channels_[0..i] that is also a
      // suffix of it; on a mismatch, k falls back through shorter borders.
      uint32_t k = border[i - 1];
      while (k > 0 && channels_[i] != channels_[k])
        k = border[k - 1];
      border[i] = k + (channels_[i] == channels_[k] ? 1 : 0);
    }
    const size_t width = n - border[n - 1];
    if (width > kMaxWidth)
      throw InputError("", "its channels repeat in no scan of at most " +
                               std::to_string(kMaxWidth) + " samples");
    return width;
  }

  std::vector<double> volts_;
  std::vector<int> channels_;
  // True once any sample has named a channel.
  bool named_ = false;
};

// JSON: read as a stream of events (the rows of a long run would not fit in
// a document tree), holding the tool's shape: an object of settings whose
// "rows" is an array of flat objects.
class JsonRows : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The cap on values, passed to each Rows::Add.
  JsonRows(size_t max_values) : max_values_(max_values) {}

  // Every scalar goes through Scalar, which places it by depth_ and key_.
  bool null() override { return Scalar(nullptr); }
  bool boolean(bool value) override { return Scalar(value); }
  bool number_integer(number_integer_t value) override { return Scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return Scalar(value); }
  bool number_float(number_float_t value, const string_t &) override { return Scalar(value); }
  bool string(string_t &value) override { return Scalar(value); }
  // Returning false ends the parse, and Fault records why.
  bool binary(binary_t &) override { return Fault("binary data"); }

  // depth_ counts levels: 0 outside, 1 in the settings object, 2 in the rows or columns array, 3
  // in one row. Objects are accepted only at the top level or as elements of rows, and each row
  // starts with an empty Row.
  bool start_object(std::size_t) override {
    if (depth_ == 0 || (depth_ == 2 && in_rows_)) {
      ++depth_;
      row_ = {};
      return true;
    }
    return Fault("an object nested where a value belongs");
  }
  // Leaving a row, which brings depth_ back to 2, turns the gathered Row into a sample.
  bool end_object() override {
    --depth_;
    if (depth_ == 2) EndRow();
    return true;
  }
  // Only the top-level members rows and columns may be arrays; Scalar ignores the elements of
  // columns, since in_rows_ stays false for it.
  bool start_array(std::size_t) override {
    if (depth_ == 1 && (key_ == "rows" || key_ == "columns")) {
      in_rows_ = key_ == "rows";
      ++depth_;
      return true;
    }
    return Fault("an array where a value belongs");
  }
  // Clears in_rows_, so an object that comes after the rows array is refused.
  bool end_array() override {
    --depth_;
    in_rows_ = false;
    return true;
  }
  bool key(string_t &value) override {
    key_ = value;
    return true;
  }
  // Records the byte position of a syntax error; returning false stops sax_parse.
  bool parse_error(std::size_t position, const std::string &,
                   const nlohmann::detail::exception &) override {
    error_ = "not JSON at byte " + std::to_string(position);
    return false;
  }

  // The first error recorded during the parse is reported before anything else. Codes seen before
  // volts_per_code was stated are refused here, so the settings must come before any rows of
  // codes.
  Capture Done(const CodeScale &scale) {
    if (!error_.empty()) throw InputError("", error_);
    RefuseScale(scale, "JSON");
    if (!rows_seen_) throw InputError("", "no \"rows\" of samples");
    if (pending_codes_) throw InputError("", "rows give codes but the settings no volts_per_code");
    return rows_.Done("JSON", stated_);
  }

 private:
  // The members of one row; a null value leaves its member empty.
  struct Row {
    std::optional<double> volts;
    std::optional<int64_t> code;
    std::optional<int64_t> channel;
  };

  template <typename Value>
  bool Scalar(const Value &value) {
    try {
      const nlohmann::json json(value);
      // A top-level scalar is a setting and goes to TakeSetting under its key, which ignores keys
      // it does not know.
      if (depth_ == 1) {
        TakeSetting(stated_, key_, json, "the setting " + Printable(key_));
      } else if (depth_ == 3) {
        if (key_ == "volts" && !json.is_null()) {
          if (!json.is_number()) return Fault("a volts that is not a number");
          row_.volts = json.get<double>();
        } else if (key_ == "code" && !json.is_null()) {
          if (!json.is_number_integer()) return Fault("a code that is not a whole number");
          row_.code = json.get<int64_t>();
        } else if (key_ == "channel" && !json.is_null()) {
          if (!json.is_number_integer() || json.get<int64_t>() < 0 ||
              json.get<int64_t>() >= VELKIO_CHANNELS)
            return Fault("a channel that is not one of 0-15");
          row_.channel = json.get<int64_t>();
        }
      } else if (depth_ == 2 && in_rows_) {
        return Fault("a row that is not an object");
      }
      return true;
    } catch (const InputError &error) {
      return Fault(error.what());
    }
  }

  void EndRow() {
    rows_seen_ = true;
    ++row_number_;
    try {
      // volts takes precedence when a row has both volts and code.
      if (row_.volts) {
        if (!std::isfinite(*row_.volts)) throw InputError("", "volts that are not finite");
        rows_.Add(*row_.volts, row_.channel, max_values_);
      } else if (row_.code) {
        // A code is scaled by the volts_per_code stated so far. Without one it is stored as 0
        // volts, and pending_codes_ makes Done refuse the file.
        if (!stated_.volts_per_code) pending_codes_ = true;
        const double scale = stated_.volts_per_code.value_or(0);
        if (*row_.code < VELKIO_SAMPLE_MIN || *row_.code > VELKIO_SAMPLE_MAX)
          throw InputError("", "a code outside -2048 to 2047");
        rows_.Add(static_cast<double>(*row_.code) * scale, row_.channel, max_values_);
      } else {
        throw InputError("", "neither volts nor code");
      }
    } catch (const InputError &error) {
      // Row errors are recorded but do not stop the parse; only the first is kept, and Done
      // reports it.
      if (error_.empty()) error_ = Place("row", row_number_) + ": " + error.what();
    }
  }

  bool Fault(const std::string &why) {
    // Inside a row, the row being read is row_number_ + 1, because EndRow has not counted it yet.
    if (error_.empty()) error_ = (depth_ == 3 ? Place("row", row_number_ + 1) + ": " : "") + why;
    return false;
  }

  size_t max_values_;
  size_t depth_ = 0;
  bool in_rows_ = false;
  bool rows_seen_ = false;
  bool pending_codes_ = false;
  size_t row_number_ = 0;
  std::string key_;
  Row row_;
  Rows rows_;
  Stated stated_;
  std::string error_;
};

// Feeds the bytes to the SAX parser with strict checking of the end of input; the result can be
// ignored because Done reports any recorded error.
Capture ParseJsonCapture(std::string_view bytes, const CodeScale &scale, size_t max_values) {
  JsonRows rows(max_values);
  nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &rows, nlohmann::json::input_format_t::json,
                            true);
  return rows.Done(scale);
}

// --- text -----------------------------------------------------------------

// The cells of one line of CSV, unquoted (the tool quotes no cell of samples).
std::vector<std::string_view> Cells(std::string_view line, const std::string &where) {
  // A cell holding a quote is refused rather than misread, because the splitting below ignores
  // quoting.
  if (line.find('"') != std::string_view::npos) throw InputError(where, "a quoted cell");
  std::vector<std::string_view> cells;
  for (size_t start = 0;;) {
    const size_t comma = line.find(',', start);
    // When no comma remains, comma is npos and the last cell runs to the end. 'a,,b' gives three
    // cells with an empty middle one, and an empty line gives one empty cell.
    cells.push_back(line.substr(start, comma - start));
    if (comma == std::string_view::npos) return cells;
    start = comma + 1;
  }
}

// Spaces, tabs and carriage returns are trimmed from both ends; text made only of them gives an
// empty view.
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

double RealCell(std::string_view cell, const std::string &where) {
  const std::optional<double> value = ParseReal(Trimmed(cell));
  if (!value) throw InputError(where, "'" + Printable(cell) + "' is not a number");
  return *value;
}

// CSV with a header row: the tool's one row per scan (time_s, then a column
// per channel of volts, chN_V, or of codes, chN_code), or one row per sample
// with a volts column (and a channel column where there are several).
Capture ParseCsvCapture(std::string_view text, const CodeScale &scale, size_t max_values) {
  std::vector<std::string_view> header;
  enum class Layout { kScans, kSamples } layout = Layout::kScans;
  bool codes = false;
  // SIZE_MAX means the column is absent.
  size_t time_column = SIZE_MAX, volts_column = SIZE_MAX, channel_column = SIZE_MAX;
  std::vector<uint16_t> columns;  // the channel of each column after the time, scan by scan
  Stated stated;
  std::vector<double> times;                        // of the first two scans
  std::vector<std::optional<double>> sample_times;  // of the first samples, one a row
  std::vector<double> scan_volts;
  Rows rows;
  // The first line is always the header, even if it is blank; every later line is a sample row or
  // a scan row.
  ForEachLine(text, [&](size_t number, std::string_view line) {
    const std::string where = Place("line", number);
    if (line.size() > kMaxLineBytes)
      throw InputError(where, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
    // The carriage return is dropped, so files with CRLF endings split the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header.empty()) {
      header = Cells(line, where);
      for (size_t c = 0; c < header.size(); ++c) {
        const std::string_view name = header[c];
        if (name == "time_s") time_column = c;
        if (name == "volts") volts_column = c;
        if (name == "channel") channel_column = c;
      }
      // A volts column selects one row per sample; those rows hold volts, so --codes is refused.
      if (volts_column != SIZE_MAX) {
        RefuseScale(scale, "CSV");
        layout = Layout::kSamples;
        return;
      }
      // Otherwise time_s must be the first column, followed by 1 to kMaxWidth channel columns.
      if (time_column != 0 || header.size() < 2 || header.size() - 1 > kMaxWidth)
        throw InputError(where,
                         "a header that names neither a volts column nor time_s and a "
                         "column per channel (ch0_V, ...)");
      for (size_t c = 1; c < header.size(); ++c) {
        const std::string_view name = header[c];
        const size_t underscore = name.rfind('_');
        const std::string_view unit =
            underscore == std::string_view::npos ? "" : name.substr(underscore + 1);
        // A name like ch3_V gives channel 3 and unit V: the channel is the digits between "ch" and
        // the last underscore, the unit what follows it.
        const std::optional<int64_t> channel =
            name.size() > 2 && name.substr(0, 2) == "ch" && underscore != std::string_view::npos
                ? ParseInteger(name.substr(2, underscore - 2))
                : std::nullopt;
        const bool column_codes = unit == "code";
        // The first channel column fixes the unit for all of them, so a file is either all volts
        // or all codes.
        if (!channel || *channel < 0 || *channel >= VELKIO_CHANNELS ||
            (unit != "V" && !column_codes) || (c > 1 && column_codes != codes))
          throw InputError(where, "the column '" + Printable(name) +
                                      "' is not a channel's volts (chN_V) or codes (chN_code)");
        codes = column_codes;
        columns.push_back(static_cast<uint16_t>(*channel));
      }
      if (codes)
        NeedScale(scale, "CSV columns of codes");
      else
        RefuseScale(scale, "CSV");
      // The header's channels become the capture's list, and Scans uses them because the width is
      // their count.
      stated.channels = columns;
      return;
    }
    // Blank lines after the header are skipped.
    if (Trimmed(line).empty()) return;
    const std::vector<std::string_view> cells = Cells(line, where);
    if (cells.size() != header.size())
      throw InputError(where, std::to_string(cells.size()) + " cells under a header of " +
                                  std::to_string(header.size()));
    if (layout == Layout::kSamples) {
      std::optional<int64_t> channel;
      if (channel_column != SIZE_MAX) {
        channel = ParseInteger(cells[channel_column]);
        if (!channel || *channel < 0 || *channel >= VELKIO_CHANNELS)
          throw InputError(where, "'" + Printable(cells[channel_column]) + "' is not a channel");
      }
      rows.Add(RealCell(cells[volts_column], where), channel, max_values);
      // Times are kept only until there are enough to reach the first sample of the second scan,
      // which the rate below needs; an empty time cell is stored as unknown.
      if (time_column != SIZE_MAX && sample_times.size() <= kMaxWidth + 1)
        sample_times.push_back(cells[time_column].empty()
                                   ? std::nullopt
                                   : std::optional(RealCell(cells[time_column], where)));
      return;
    }
    // Checked before a scan's values are appended, with the total they would reach.
    CheckCount(scan_volts.size() + columns.size(), max_values);
    for (size_t c = 1; c < cells.size(); ++c) {
      if (!codes) {
        scan_volts.push_back(RealCell(cells[c], where));
        continue;
      }
      const std::optional<int64_t> code = ParseInteger(Trimmed(cells[c]));
      if (!code) throw InputError(where, "'" + Printable(cells[c]) + "' is not a code");
      scan_volts.push_back(CodeVolts(*code, scale, where));
    }
    // The first two rows that have a time give the period; rows with an empty time cell are passed
    // over.
    if (times.size() < 2 && !cells[0].empty()) times.push_back(RealCell(cells[0], where));
  });
  if (header.empty()) throw InputError("", "no header row");
  if (layout == Layout::kSamples) {
    Capture capture = rows.Done("CSV", stated);
    // The period: from the first scan's time to the second's.
    const size_t width = capture.width;
    // Index width is the first sample of the second scan. With width 2 and times 0, 0, 0.001,
    // 0.001, the rate is 1 / 0.001 = 1000 Hz; a missing or non-increasing time leaves the rate at
    // 0.
    if (sample_times.size() > width && sample_times[0] && sample_times[width] &&
        *sample_times[width] > *sample_times[0])
      capture.rate_hz = 1 / (*sample_times[width] - *sample_times[0]);
    return capture;
  }
  // For example, times 0 and 0.0005 give a period of 0.0005 s, which Rate turns into 2000 Hz.
  if (times.size() == 2 && times[1] > times[0]) stated.period_s = times[1] - times[0];
  return Scans("CSV", columns.size(), stated, std::move(scan_volts));
}

// One number a line (blank lines and everything from # on skipped): volts,
// or codes at scale.
Capture ParseColumn(std::string_view text, const CodeScale &scale, size_t max_values) {
  std::vector<double> volts;
  ForEachLine(text, [&](size_t number, std::string_view line) {
    const std::string where = Place("line", number);
    if (line.size() > kMaxLineBytes)
      throw InputError(where, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
    // Everything from '#' on is cut before trimming, so a comment may follow a number.
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.empty()) return;
    CheckCount(volts.size() + 1, max_values);
    // Without --codes each line is volts; with it, each line must be a whole code, which is
    // range-checked and scaled.
    if (scale.kind == CodeScale::Kind::kNone) {
      volts.push_back(RealCell(line, where));
      return;
    }
    const std::optional<int64_t> code = ParseInteger(line);
    if (!code) throw InputError(where, "'" + Printable(line) + "' is not a code");
    volts.push_back(CodeVolts(*code, scale, where));
  });
  // With no settings, the capture has one unnamed channel and a rate of 0.
  return Scans("text", 1, {}, std::move(volts));
}

Capture ParseRawCapture(std::string_view bytes, const CodeScale &scale, size_t max_values) {
  NeedScale(scale, "raw codes");
  // Codes are two little-endian bytes each, so an odd length cannot hold whole codes.
  if (bytes.size() % 2 != 0)
    throw InputError("", "an odd number of bytes (" + std::to_string(bytes.size()) +
                             ") for little-endian 16-bit codes");
  CheckCount(bytes.size() / 2, max_values);
  std::vector<double> volts;
  volts.reserve(bytes.size() / 2);
  // Each 16-bit value is read as signed and then range-checked, so a code outside the converter's
  // range stops the read, naming its position counted from 1.
  for (size_t i = 0; i < bytes.size() / 2; ++i)
    volts.push_back(
        CodeVolts(static_cast<int16_t>(GetLe(bytes, 2 * i, 2)), scale, Place("code", i + 1)));
  return Scans("raw", 1, {}, std::move(volts));
}

// A byte that is the high byte of a code (0x00-0x07 or 0xf8-0xff, for -2048
// to 2047) and never a byte of UTF-8 text.
bool HasCodeByte(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x07 || byte >= 0xF8) return true;
  }
  return false;
}

bool Begins(std::string_view bytes, std::string_view mark) {
  return bytes.substr(0, mark.size()) == mark;
}

bool EndsWith(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

// ADC volts per code halve with each gain step: the full range over 2^gain over the codes of a
// half range, so gain 1 gives 10 / 2 / 2048, about 0.00244 V. The DAC has no gain and gives 10 /
// 2048, about 0.00488 V; kNone gives 0.
double CodeScale::VoltsPerCode() const {
  switch (kind) {
    case Kind::kAdc:
      return kFullRangeVolts / (1 << gain) / kCodesPerRange;
    case Kind::kDac:
      return kFullRangeVolts / kCodesPerRange;
    case Kind::kNone:
      break;
  }
  return 0;
}

// A name ending in .raw decides on its own. Otherwise a RIFF, NPY or ZIP start means the file is
// not raw, and any other bytes count as raw if one of them is a code's high byte.
bool HoldsRawCodes(std::string_view bytes, std::string_view name) {
  if (EndsWith(name, ".raw") || EndsWith(name, ".RAW")) return true;
  for (std::string_view mark : {"RIFF", "\x93NUMPY", "PK\x03\x04", "PK\x05\x06"})
    if (Begins(bytes, mark)) return false;
  return HasCodeByte(bytes);
}

Capture ParseCapture(std::string_view bytes, std::string_view name, const CodeScale &scale,
                     size_t max_values) {
  Capture capture;
  // Raw is tested first, so a .raw name is read as codes whatever its bytes begin with.
  if (HoldsRawCodes(bytes, name)) {
    capture = ParseRawCapture(bytes, scale, max_values);
  } else if (Begins(bytes, "RIFF")) {
    capture = ParseWavCapture(bytes, scale, max_values);
  } else if (Begins(bytes, "\x93NUMPY")) {
    capture = ParseNpyCapture(bytes, scale, max_values);
  } else if (Begins(bytes, "PK")) {
    capture = ParseNpzCapture(bytes, scale, max_values);
  } else {
    // Text formats are told apart by their first non-blank character: '{' for JSON, a letter for a
    // CSV header, anything else for a column of numbers. Empty input reaches ParseColumn and then
    // fails as having no samples.
    const size_t first = bytes.find_first_not_of(" \t\r\n");
    const char lead = first == std::string_view::npos ? '\0' : bytes[first];
    if (lead == '{')
      capture = ParseJsonCapture(bytes, scale, max_values);
    else if ((lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z'))
      capture = ParseCsvCapture(bytes, scale, max_values);
    else
      capture = ParseColumn(bytes, scale, max_values);
  }
  if (capture.volts.empty()) throw InputError("", "no samples");
  return capture;
}

// Picks one entry of each scan: the one whose channel equals channel, or whose column index does
// when the capture names no channels. With no channel it takes the first entry, which is refused
// for a capture of several entries unless first is set.
Recording TakeChannel(const Capture &capture, std::optional<int> channel, bool first) {
  size_t entry = 0;
  // Scans sets every channel or none, so the first entry tells whether the capture names them;
  // each parser here gives a width of at least 1.
  const bool named = capture.channels.front() >= 0;
  const auto listed = [&] {
    std::vector<uint16_t> list;
    for (size_t i = 0; i < capture.width; ++i)
      list.push_back(static_cast<uint16_t>(named ? capture.channels[i] : static_cast<int>(i)));
    return ChannelListText(list);
  };
  if (channel) {
    size_t found = capture.width;
    for (size_t i = 0; i < capture.width; ++i) {
      const int listed = named ? capture.channels[i] : static_cast<int>(i);
      if (listed == *channel) {
        // A channel listed twice in a scan is ambiguous and is refused.
        if (found != capture.width)
          throw InputError(
              "", "channel " + std::to_string(*channel) + " is listed more than once in a scan");
        found = i;
      }
    }
    if (found == capture.width)
      throw InputError("", std::string(named ? "it holds channels " : "it holds columns ") +
                               listed() + ", not " + std::to_string(*channel));
    entry = found;
  } else if (capture.width > 1 && !first) {
    throw InputError("", std::string("it holds ") + std::to_string(capture.width) +
                             (named ? " channels (" : " columns (") + listed() +
                             "): choose one with --file-channel");
  }
  Recording recording;
  recording.rate_hz = capture.rate_hz;
  recording.volts.reserve(capture.volts.size() / capture.width);
  // Steps by the width from the chosen entry; for example, width 3 and entry 1 take values 1, 4, 7
  // and so on.
  for (size_t i = entry; i < capture.volts.size(); i += capture.width)
    recording.volts.push_back(capture.volts[i]);
  return recording;
}

}  // namespace velk::tool
