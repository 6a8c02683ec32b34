// NPZ: NumPy's archive of named arrays (a ZIP of NPY files, stored), which
// numpy.load opens as a mapping: the samples as "volts" (float32; "codes",
// int16, with --codes), a row per scan, then each setting of the run as a
// zero-dimensional array of its name (rate_hz, start_time, gain, ...), the
// channel list as "channels", the pacer tick of the first scan with the
// ticks from one scan to the next ("first_tick", "ticks_per_scan"; -1 and 0
// where the run keeps no ticks), where each library block began
// ("block_first_scan", "block_start_s") for a run in blocks, whether the run
// took all it planned ("complete"), and the settings whole as JSON
// ("settings"). NumPy's own container: the metadata is reached with the tool
// every reader of an NPY file has, without parsing a comment or a second file.
//
// The samples' member comes first and is streamed: its sizes and checksum
// follow it (a data descriptor) and sit in the central directory at the end,
// which ZIP64 records make good beyond 4 GiB. Where the output can be
// rewound, the NPY header of that member is written again with the true
// shape, and its checksum is worked out for the header written last.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "files/crc32.h"
#include "formats/output_format.h"

namespace velk::tool {

namespace {

// value as size little-endian bytes (1 to 8).
void Le(std::string &bytes, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i)
    bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// UTF-8 as NumPy's '<U' holds it: UTF-32LE code points (a malformed byte as
// U+FFFD).
std::string Utf32(const std::string &text, size_t *points) {
  std::string out;
  *points = 0;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<uint8_t>(text[i]);
    uint32_t point = 0xFFFD;
    size_t length = 1;
    if (byte < 0x80) {
      point = byte;
    } else {
      const size_t need = byte >= 0xF0 && byte < 0xF5 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
      if (need > 0 && byte < 0xF5 && i + need <= text.size()) {
        uint32_t value = byte & (0x7F >> need);
        bool good = true;
        for (size_t k = 1; k < need; ++k) {
          const auto next = static_cast<uint8_t>(text[i + k]);
          good = good && (next & 0xC0) == 0x80;
          value = value << 6 | (next & 0x3F);
        }
        const uint32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
        if (good && value >= least && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
          point = value;
          length = need;
        }
      }
    }
    Le(out, point, 4);
    ++*points;
    i += length;
  }
  return out;
}

// A small NPY array: its header and data.
std::string NpyOf(const std::string &descr, const std::string &shape, const std::string &data) {
  return NpyHeader(descr, shape, "", NpyHeaderLength(descr, "")) + data;
}

std::string ScalarNpy(const Cell &cell) {
  std::string data;
  switch (cell.kind) {
    case Cell::Kind::kInteger:
      Le(data, static_cast<uint64_t>(cell.integer), 8);
      return NpyOf("<i8", "()", data);
    case Cell::Kind::kReal: {
      uint64_t bits = 0;
      std::memcpy(&bits, &cell.real, 8);
      Le(data, bits, 8);
      return NpyOf("<f8", "()", data);
    }
    case Cell::Kind::kText: {
      size_t points = 0;
      data = Utf32(cell.text, &points);
      return NpyOf("<U" + std::to_string(points == 0 ? 1 : points), "()",
                   points == 0 ? std::string(4, '\0') : data);
    }
    case Cell::Kind::kEmpty:
      break;
  }
  return {};
}

std::string IntegersNpy(const std::vector<int64_t> &values) {
  std::string data;
  for (const int64_t v : values)
    Le(data, static_cast<uint64_t>(v), 8);
  return NpyOf("<i8", "(" + std::to_string(values.size()) + ",)", data);
}

std::string RealsNpy(const std::vector<double> &values) {
  std::string data;
  for (const double v : values) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    Le(data, bits, 8);
  }
  return NpyOf("<f8", "(" + std::to_string(values.size()) + ",)", data);
}

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kDataDescriptor = 0x08074b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kZip64End = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kEnd = 0x06054b50;
constexpr uint16_t kVersion = 45;       // ZIP64
constexpr uint16_t kStreamed = 0x0008;  // sizes and checksum after the data
constexpr uint32_t kUnknown32 = 0xFFFFFFFF;

class NpzEncoder : public SampleEncoder {
 public:
  explicit NpzEncoder(const SampleLayout &layout)
      : layout_(layout),
        descr_(layout.codes ? "<i2" : "<f4"),
        name_(layout.codes ? "codes.npy" : "volts.npy"),
        npy_length_(NpyHeaderLength(descr_, "")) {
    // The run's start, as ZIP's MS-DOS time of the members (UTC).
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    dos_time_ = static_cast<uint16_t>(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2);
    dos_date_ = static_cast<uint16_t>(std::max(utc.tm_year - 80, 0) << 9 | (utc.tm_mon + 1) << 5 |
                                      utc.tm_mday);
  }

  void Begin(TextOut &out, std::optional<uint64_t> planned) override {
    planned_ = planned.value_or(0);
    const std::string header = Header(planned_);
    out += header;
    offset_ = header.size();
  }

  // The samples' member's local header, then its NPY header for samples.
  std::string Header(uint64_t samples) const override {
    std::string bytes;
    // Checksum and sizes after the data; the ZIP64 sizes there too.
    LocalHeader(bytes, kVersion, kStreamed, 0, kUnknown32, name_);
    Le(bytes, 0x0001, 2);
    Le(bytes, 16, 2);
    bytes.append(16, '\0');
    return bytes + NpyHeader(descr_, NpyShape(samples, layout_.width()), "", npy_length_);
  }

  void Write(TextOut &out, const SampleSpan &span) override {
    if (span.index == 0) first_tick_ = span.first_tick;
    if (span.in_block == 0) {
      // A block begins: what the file holds without it, should it be cut off.
      before_block_ = {crc_, data_bytes_, samples_};
      if (layout_.ticks_per_scan == 0) {
        block_first_scan_.push_back(static_cast<int64_t>(span.index / layout_.width()));
        block_start_s_.push_back(span.block_start_s);
      }
    }
    const size_t at = out.size();
    if (layout_.codes)
      AppendCodes(out, span.codes, span.count);
    else
      AppendVolts(out, span.codes, span.count, layout_.volts_per_code);
    const size_t added = out.size() - at;
    crc_ = Crc32::Update(crc_, out.data() + at, added);
    data_bytes_ += added;
    samples_ += span.count;
  }

  void End(TextOut &out, uint64_t samples, bool complete) override {
    if (samples != samples_ && samples == before_block_.samples) {
      // The last block was cut off the file: so are its data and its blocks.
      crc_ = before_block_.crc;
      data_bytes_ = before_block_.data_bytes;
      samples_ = before_block_.samples;
      while (!block_first_scan_.empty() &&
             static_cast<uint64_t>(block_first_scan_.back()) * layout_.width() >= samples_) {
        block_first_scan_.pop_back();
        block_start_s_.pop_back();
      }
    }
    // The checksum covers the NPY header that stays: the true shape, or, where
    // the output cannot be rewound, the planned one Begin wrote.
    const uint64_t shape = header_rewritten_ ? samples_ : planned_;
    const std::string npy = NpyHeader(descr_, NpyShape(shape, layout_.width()), "", npy_length_);
    const uint32_t crc =
        Crc32::Combine(Crc32::Update(0, npy.data(), npy.size()), crc_, data_bytes_);
    const uint64_t size = npy.size() + data_bytes_;
    offset_ += data_bytes_;
    std::string bytes;
    Le(bytes, kDataDescriptor, 4);
    Le(bytes, crc, 4);
    Le(bytes, size, 8);
    Le(bytes, size, 8);
    offset_ += bytes.size();
    members_.push_back({name_, crc, size, 0, true});

    for (const auto &[name, npy_member] : MetadataMembers(complete))
      Member(bytes, name + ".npy", npy_member);

    const uint64_t directory_at = offset_;
    for (const Entry &entry : members_)
      CentralEntry(bytes, entry);
    const uint64_t directory_size = offset_ - directory_at;
    const uint64_t zip64_end_at = offset_;
    Le(bytes, kZip64End, 4);
    Le(bytes, 44, 8);
    Le(bytes, kVersion, 2);
    Le(bytes, kVersion, 2);
    Le(bytes, 0, 8);  // this disk, the directory's disk
    Le(bytes, members_.size(), 8);
    Le(bytes, members_.size(), 8);
    Le(bytes, directory_size, 8);
    Le(bytes, directory_at, 8);
    Le(bytes, kZip64Locator, 4);
    Le(bytes, 0, 4);
    Le(bytes, zip64_end_at, 8);
    Le(bytes, 1, 4);
    Le(bytes, kEnd, 4);
    Le(bytes, 0, 4);
    Le(bytes, 0xFFFF, 2);
    Le(bytes, 0xFFFF, 2);
    Le(bytes, kUnknown32, 4);
    Le(bytes, kUnknown32, 4);
    Le(bytes, 0, 2);
    out += bytes;
  }

 private:
  struct Entry {
    std::string name;
    uint32_t crc;
    uint64_t size;
    uint64_t at;  // of its local header
    bool streamed;
  };
  struct Mark {
    uint32_t crc = 0;
    uint64_t data_bytes = 0;
    uint64_t samples = 0;
  };

  std::vector<std::pair<std::string, std::string>> MetadataMembers(bool complete) const {
    std::vector<std::pair<std::string, std::string>> members;
    for (const Setting &setting : layout_.settings) {
      if (setting.name == "channels") continue;  // the list itself, below
      std::string npy = ScalarNpy(setting.value);
      if (!npy.empty()) members.emplace_back(setting.name, std::move(npy));
    }
    members.emplace_back("volts_per_code", ScalarNpy(Cell::Real(layout_.volts_per_code)));
    members.emplace_back("channels",
                         IntegersNpy({layout_.channels.begin(), layout_.channels.end()}));
    const bool ticks = layout_.ticks_per_scan != 0;
    members.emplace_back("first_tick",
                         ScalarNpy(Cell::Integer(ticks ? static_cast<int64_t>(first_tick_) : -1)));
    members.emplace_back("ticks_per_scan", ScalarNpy(Cell::Integer(layout_.ticks_per_scan)));
    if (!ticks && layout_.period_s) {
      members.emplace_back("block_first_scan", IntegersNpy(block_first_scan_));
      members.emplace_back("block_start_s", RealsNpy(block_start_s_));
    }
    members.emplace_back("complete", NpyOf("|b1", "()", std::string(1, complete ? 1 : 0)));
    members.emplace_back(
        "settings", ScalarNpy(Cell::Text(ParametersJson(
                        layout_, {{"values", Cell::Text(layout_.codes ? "codes" : "volts")}}))));
    return members;
  }

  // A member's local header, stored, of size bytes (both sizes), with the
  // ZIP64 field the caller appends where version is kVersion.
  void LocalHeader(std::string &bytes, uint16_t version, uint16_t flags, uint32_t crc,
                   uint32_t size, const std::string &name) const {
    Le(bytes, kLocalHeader, 4);
    Le(bytes, version, 2);
    Le(bytes, flags, 2);
    Le(bytes, 0, 2);  // stored
    Le(bytes, dos_time_, 2);
    Le(bytes, dos_date_, 2);
    Le(bytes, crc, 4);
    Le(bytes, size, 4);
    Le(bytes, size, 4);
    Le(bytes, name.size(), 2);
    Le(bytes, version == kVersion ? 20 : 0, 2);
    bytes += name;
  }

  // A member whose size and checksum are known: local header and data.
  void Member(std::string &bytes, const std::string &name, const std::string &data) {
    const uint32_t crc = Crc32::Update(0, data.data(), data.size());
    const uint64_t at = offset_;
    const size_t start = bytes.size();
    LocalHeader(bytes, 20, 0, crc, static_cast<uint32_t>(data.size()), name);
    bytes += data;
    offset_ += bytes.size() - start;
    members_.push_back({name, crc, data.size(), at, false});
  }

  void CentralEntry(std::string &bytes, const Entry &entry) {
    const size_t start = bytes.size();
    Le(bytes, kCentralHeader, 4);
    Le(bytes, kVersion, 2);
    Le(bytes, entry.streamed ? kVersion : 20, 2);
    Le(bytes, entry.streamed ? kStreamed : 0, 2);
    Le(bytes, 0, 2);
    Le(bytes, dos_time_, 2);
    Le(bytes, dos_date_, 2);
    Le(bytes, entry.crc, 4);
    Le(bytes, kUnknown32, 4);  // in the ZIP64 field
    Le(bytes, kUnknown32, 4);
    Le(bytes, entry.name.size(), 2);
    Le(bytes, 28, 2);
    Le(bytes, 0, 2);  // comment
    Le(bytes, 0, 2);  // disk
    Le(bytes, 0, 2);  // internal attributes
    Le(bytes, 0, 4);  // external attributes
    Le(bytes, kUnknown32, 4);
    bytes += entry.name;
    Le(bytes, 0x0001, 2);
    Le(bytes, 24, 2);
    Le(bytes, entry.size, 8);
    Le(bytes, entry.size, 8);
    Le(bytes, entry.at, 8);
    offset_ += bytes.size() - start;
  }

  const SampleLayout &layout_;
  const std::string descr_;
  const std::string name_;
  const size_t npy_length_;
  uint16_t dos_time_ = 0;
  uint16_t dos_date_ = 0;
  uint64_t planned_ = 0;  // samples the header Begin wrote holds
  uint64_t offset_ = 0;   // bytes of the archive so far, but for the samples' data
  uint32_t crc_ = 0;      // of the samples' data
  uint64_t data_bytes_ = 0;
  uint64_t samples_ = 0;
  Mark before_block_;
  uint64_t first_tick_ = 0;
  std::vector<int64_t> block_first_scan_;
  std::vector<double> block_start_s_;
  std::vector<Entry> members_;
};

}  // namespace

std::unique_ptr<SampleEncoder> NewNpzEncoder(const SampleLayout &layout) {
  return std::make_unique<NpzEncoder>(layout);
}

}  // namespace velk::tool
