#include "acquisition/stream.h"

#include <sys/types.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "cli/common.h"
#include "formats/plot.h"

namespace velk::tool {

namespace {

// --- stopping ---------------------------------------------------------------

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

// --- little-endian words ----------------------------------------------------

void Put16(std::string &bytes, uint16_t value) {
  bytes += static_cast<char>(value & 0xFF);
  bytes += static_cast<char>(value >> 8);
}

void Put32(std::string &bytes, uint32_t value) {
  Put16(bytes, static_cast<uint16_t>(value & 0xFFFF));
  Put16(bytes, static_cast<uint16_t>(value >> 16));
}

std::string Real(const char *format, double value) {
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// --- the writers ------------------------------------------------------------

// Writes the samples in one format as blocks arrive. Header fields that depend
// on the length (WAV sizes, the NPY shape) are written for the planned length
// and rewritten with the true one at the end, where the output can be rewound.
class SampleWriter {
 public:
  SampleWriter(Format format, const StreamPlan &plan, double volts_per_code, std::FILE *out)
      : format_(format),
        plan_(plan),
        volts_per_code_(volts_per_code),
        out_(out),
        fd_(out == nullptr ? -1 : fileno(out)) {
    // The samples go to the descriptor itself, so that a failed write can be
    // cut back without a stdio buffer still holding part of it.
    if (out_ != nullptr) std::fflush(out_);
    header_at_ = fd_ < 0 ? -1 : lseek(fd_, 0, SEEK_CUR);
    seekable_ = header_at_ >= 0;
  }

  bool seekable() const { return seekable_; }

  void Begin() {
    if (out_ == nullptr) return;
    const uint64_t planned = plan_.scans ? *plan_.scans * width() : 0;
    std::string text;
    switch (format_) {
      case Format::kCsv:
        text = "index,time_s,channel,code,volts,block\n";
        break;
      case Format::kJson:
        text = "{\n";
        for (const Setting &setting : plan_.settings)
          text += "  " + JsonString(setting.name) + ": " + JsonValue(setting.value) + ",\n";
        text +=
            "  \"columns\": [\"index\", \"time_s\", \"channel\", \"code\", \"volts\", "
            "\"block\"],\n  \"rows\": [";
        break;
      case Format::kRaw:
        break;
      case Format::kWav:
        text = WavHeader(plan_.scans ? planned : UINT32_MAX);
        break;
      case Format::kNpy:
        text = NpyHeader(plan_.scans ? *plan_.scans : 0);
        break;
    }
    Write(text);
    Flush();
  }

  // Writes the stored samples of a block whose first scan was at start_s.
  void Block(const int16_t *codes, uint64_t stored, uint64_t block, double start_s) {
    if (format_ == Format::kWav || format_ == Format::kNpy)
      stored -= stored % width();  // whole frames only
    for (uint64_t k = 0; k < stored; ++k) {
      const uint64_t index = written_ + k;
      if (trace_) AddToPlot(codes[k], index, start_s + static_cast<double>(k / width()) * period());
      if (out_ != nullptr) Row(codes[k], index, k, block, start_s);
    }
    if (out_ != nullptr && !line_.empty()) Write(line_);
    line_.clear();
    written_ += stored;
  }

  // Pushes the written samples out. False, with the output cut back to the
  // samples of the blocks before, when writing failed.
  bool Flush() {
    if (out_ == nullptr) {
      kept_ = written_;
      return true;
    }
    if (!failed_) {
      kept_ = written_;
      kept_at_ = seekable_ ? lseek(fd_, 0, SEEK_CUR) : -1;
      return true;
    }
    // Whatever of the failed block reached the file goes, so the rows end whole.
    failed_ = false;
    written_ = kept_;
    if (seekable_ && kept_at_ >= 0 &&
        (ftruncate(fd_, kept_at_) != 0 || lseek(fd_, kept_at_, SEEK_SET) < 0))
      seekable_ = false;
    return false;
  }
  int error() const { return error_; }

  // Closes the data: the JSON object, and the true length in the header.
  bool Finish(bool complete) {
    if (out_ == nullptr) return true;
    if (format_ == Format::kJson) {
      Write(std::string(rows_ ? "\n  ]" : "]") + ",\n  \"samples\": " + std::to_string(kept_) +
            ",\n  \"complete\": " + (complete ? "true" : "false") + "\n}\n");
    } else if ((format_ == Format::kWav || format_ == Format::kNpy) && seekable_) {
      const std::string header =
          format_ == Format::kWav ? WavHeader(kept_) : NpyHeader(kept_ / width());
      if (pwrite(fd_, header.data(), header.size(), header_at_) !=
          static_cast<ssize_t>(header.size()))
        return false;
    }
    return !failed_;
  }

  uint64_t kept() const { return kept_; }

  // Draws the samples too: one chart per list position.
  void EnablePlot() {
    traces_.resize(width());
    trace_ = true;
  }
  std::vector<Series> Charts() const {
    std::vector<Series> charts;
    if (written_ == 0) return charts;
    if (width() > 1 && written_ <= width()) {
      // One scan: a chart across the list.
      Series series;
      series.title = "channels " + ChannelListText(plan_.channels);
      series.unit = "V";
      series.first_x = "ch " + std::to_string(plan_.channels.front());
      series.last_x = "ch " + std::to_string(plan_.channels[written_ - 1]);
      for (const Series &one : traces_)
        if (!one.values.empty()) series.values.push_back(one.values.front());
      charts.push_back(std::move(series));
      return charts;
    }
    for (size_t i = 0; i < width(); ++i) {
      Series series = traces_[i];
      series.title = "channel " + std::to_string(plan_.channels[i]);
      series.unit = "V";
      if (plan_.period_s) {
        series.first_x = "0 s";
        series.last_x = Real("%.4g s", last_time_);
      } else {
        series.first_x = "sample 0";
        series.last_x = "sample " + std::to_string(series.values.size() - 1);
      }
      if (!series.values.empty()) charts.push_back(std::move(series));
    }
    return charts;
  }

 private:
  size_t width() const { return plan_.channels.size(); }
  double period() const { return plan_.period_s.value_or(0); }

  void Write(const std::string &text) {
    const char *data = text.data();
    size_t size = text.size();
    while (size > 0 && !failed_) {
      const ssize_t done = write(fd_, data, size);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        failed_ = true;
        error_ = done < 0 ? errno : EIO;
        return;
      }
      data += done;
      size -= static_cast<size_t>(done);
    }
  }

  void AddToPlot(int16_t code, uint64_t index, double time_s) {
    traces_[index % width()].values.push_back(code * volts_per_code_);
    last_time_ = time_s;
  }

  void Row(int16_t code, uint64_t index, uint64_t k, uint64_t block, double start_s) {
    const uint16_t channel = plan_.channels[index % width()];
    const double volts = code * volts_per_code_;
    char text[256];
    switch (format_) {
      case Format::kCsv: {
        const std::string time =
            plan_.period_s ? Real("%.10g", start_s + static_cast<double>(k / width()) * period())
                           : "";
        std::snprintf(text, sizeof text, "%llu,%s,%u,%d,%.6f,%llu\n",
                      static_cast<unsigned long long>(index), time.c_str(), channel, code, volts,
                      static_cast<unsigned long long>(block));
        line_ += text;
        break;
      }
      case Format::kJson: {
        const std::string time =
            plan_.period_s ? Real("%.10g", start_s + static_cast<double>(k / width()) * period())
                           : "null";
        std::snprintf(text, sizeof text,
                      "%s{\"index\": %llu, \"time_s\": %s, \"channel\": %u, \"code\": %d, "
                      "\"volts\": %.6f, \"block\": %llu}",
                      rows_ ? ",\n    " : "\n    ", static_cast<unsigned long long>(index),
                      time.c_str(), channel, code, volts, static_cast<unsigned long long>(block));
        line_ += text;
        ++rows_;
        break;
      }
      case Format::kRaw:
      case Format::kWav:
      case Format::kNpy:
        Put16(line_, static_cast<uint16_t>(code));
        break;
    }
    if (line_.size() >= 65536) {
      Write(line_);
      line_.clear();
    }
  }

  // The acquisition's parameters, as one JSON object.
  std::string Parameters() const {
    std::vector<Setting> settings = plan_.settings;
    settings.push_back({"volts_per_code", Cell::Real(volts_per_code_)});
    return JsonObject(settings);
  }

  // RIFF WAVE, 16-bit PCM, a channel per list entry; the parameters in a
  // LIST INFO comment. Sizes beyond 4 GiB stay at the largest value, as
  // streaming writers do.
  std::string WavHeader(uint64_t samples) const {
    std::string comment = Parameters();
    comment += '\0';
    if (comment.size() % 2) comment += '\0';
    const uint32_t list_size = static_cast<uint32_t>(4 + 8 + comment.size());
    const uint64_t data = samples * 2;
    const uint64_t fixed = 4 + (8 + 16) + (8 + list_size) + 8;
    const auto data_size = static_cast<uint32_t>(std::min<uint64_t>(data, UINT32_MAX - fixed));
    const auto rate = static_cast<uint32_t>(std::lround(1 / period()));
    const auto channels = static_cast<uint16_t>(width());
    std::string bytes = "RIFF";
    Put32(bytes, static_cast<uint32_t>(fixed + data_size));
    bytes += "WAVEfmt ";
    Put32(bytes, 16);
    Put16(bytes, 1);  // PCM
    Put16(bytes, channels);
    Put32(bytes, rate);
    Put32(bytes, rate * 2u * channels);
    Put16(bytes, static_cast<uint16_t>(2 * channels));
    Put16(bytes, 16);
    bytes += "LIST";
    Put32(bytes, list_size);
    bytes += "INFOICMT";
    Put32(bytes, static_cast<uint32_t>(comment.size()));
    bytes += comment;
    bytes += "data";
    Put32(bytes, data_size);
    return bytes;
  }

  // NumPy format 1.0: the dictionary NumPy reads, then the parameters as a
  // comment of the same line (NumPy accepts no other keys). The header is as
  // long whatever the shape, so the true shape can be written over it.
  std::string NpyHeader(uint64_t scans) const {
    auto text = [&](const std::string &shape) {
      return "{'descr': '<i2', 'fortran_order': False, 'shape': " + shape + ", }  # " +
             Parameters();
    };
    const std::string widest = text("(99999999999999999999, 99999)");
    const size_t total = (10 + widest.size() + 1 + 63) / 64 * 64;
    std::string shape = "(" + std::to_string(scans) + ",)";
    if (width() > 1) shape = "(" + std::to_string(scans) + ", " + std::to_string(width()) + ")";
    std::string dict = text(shape);
    dict.append(total - 10 - dict.size() - 1, ' ');
    dict += '\n';
    std::string bytes = "\x93NUMPY";
    bytes += '\x01';
    bytes += '\x00';
    Put16(bytes, static_cast<uint16_t>(dict.size()));
    return bytes + dict;
  }

  Format format_;
  const StreamPlan &plan_;
  double volts_per_code_;
  std::FILE *out_;
  int fd_;
  bool failed_ = false;
  bool seekable_ = false;
  off_t header_at_ = 0;
  std::string line_;
  uint64_t rows_ = 0;
  uint64_t written_ = 0;  // samples written
  uint64_t kept_ = 0;     // samples that reached the output whole
  off_t kept_at_ = -1;
  int error_ = 0;
  bool trace_ = false;
  std::vector<Series> traces_;
  double last_time_ = 0;
};

// --- progress -----------------------------------------------------------------

std::string Clock(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

// 1234, 12.3 k, 1.23 M.
std::string Quantity(double value) {
  if (value < 1e4) return Real("%.0f", value);
  if (value < 1e7) return Real("%.1f k", value / 1e3);
  return Real("%.2f M", value / 1e6);
}

// A line on a terminal's standard error, once the run has taken a second,
// redrawn a few times a second.
class Progress {
 public:
  Progress(bool enabled, std::optional<uint64_t> planned, std::optional<double> period_s,
           size_t width)
      : enabled_(enabled),
        planned_(planned),
        period_s_(period_s),
        width_(static_cast<double>(width)),
        start_(std::chrono::steady_clock::now()) {}

  void Update(uint64_t samples, bool last = false) {
    if (!enabled_) return;
    const double elapsed = Since(start_);
    if (elapsed < 1 || (!last && shown_ && Since(drawn_) < 0.2)) return;
    if (last && !shown_) return;
    drawn_ = std::chrono::steady_clock::now();
    shown_ = true;
    const double rate = samples / elapsed;
    std::string line = std::to_string(samples) + " samples";
    if (planned_ && *planned_ > 0)
      line += Real(" (%.1f%%)", 100.0 * static_cast<double>(samples) / *planned_);
    if (period_s_)
      line += Real(", %.4g s of signal", static_cast<double>(samples) / width_ * *period_s_);
    line += ", " + Quantity(rate) + " samples/s, elapsed " + Clock(elapsed);
    if (planned_ && rate > 0 && !last)
      line += ", remaining " + Clock(static_cast<double>(*planned_ - samples) / rate);
    std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
    std::fflush(stderr);
  }

 private:
  static double Since(std::chrono::steady_clock::time_point when) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - when).count();
  }

  bool enabled_;
  std::optional<uint64_t> planned_;
  std::optional<double> period_s_;
  double width_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
  bool shown_ = false;
};

}  // namespace

void AddStreamOptions(CLI::App &app, StreamLength &length, uint64_t default_count, bool paced,
                      const char *what) {
  length.count = default_count;
  auto *count =
      app.add_option("-n,--count", length.count,
                     std::string(what) + ", 1-10^15 (default " + std::to_string(default_count) +
                         "); written as they come, in library blocks")
          ->transform(IntegerIn(1, static_cast<int64_t>(kMaxStreamSamples)));
  if (paced) {
    auto *duration = app.add_option("--duration", length.duration_s,
                                    "Seconds to acquire, at the pacer's rate, in place of -n")
                         ->transform(PositiveReal())
                         ->type_name("SECONDS")
                         ->excludes(count);
    app.add_flag("--continuous", length.continuous,
                 "Acquire until Ctrl-C (SIGINT) or SIGTERM, in place of -n")
        ->excludes(count)
        ->excludes(duration);
  }
  app.add_flag("-q,--quiet", length.quiet,
               "No progress line (one is shown on a terminal once a run takes over a second)");
}

std::optional<uint64_t> PlannedScans(const StreamLength &length, std::optional<double> period_s,
                                     size_t channels) {
  if (length.continuous) return std::nullopt;
  uint64_t scans = length.count;
  if (length.duration_s) {
    const double exact = *length.duration_s / *period_s;
    if (exact >= static_cast<double>(kMaxStreamSamples / channels))
      Misuse("--duration " + Real("%g", *length.duration_s) + " s is too long");
    scans = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(exact)));
  }
  if (scans > kMaxStreamSamples / channels)
    Misuse(std::to_string(scans) + " scans of " + std::to_string(channels) + " channels exceed " +
           std::to_string(kMaxStreamSamples) + " samples");
  return scans;
}

uint32_t BlockScans(std::optional<double> period_s, size_t channels) {
  uint64_t scans = std::max<uint64_t>(1, kBlockSamples / channels);
  // A hair over the quotient, so that a period whose division lands just
  // under a whole number (x87 arithmetic on i386 gives 1249.99... scans of
  // 0.2 ms in 0.25 s) still counts that scan.
  if (period_s)
    scans = std::min(scans, static_cast<uint64_t>(kBlockSeconds / *period_s * (1 + 1e-9)));
  return static_cast<uint32_t>(std::max<uint64_t>(scans, 1));
}

void RunStream(Session &session, StreamPlan plan, const GlobalOptions &global, OutputFile *file,
               bool quiet) {
  const size_t width = plan.channels.size();
  std::FILE *out = file != nullptr                          ? file->stream()
                   : (global.output == "-" || !global.plot) ? stdout
                                                            : nullptr;
  const std::string where = file != nullptr ? global.output : "standard output";
  plan.settings.push_back({"start_time", Cell::Text(UtcNow())});
  plan.settings.push_back({"block_scans", Cell::Integer(plan.block_scans)});

  SampleWriter writer(global.format, plan, session.VoltsPerCode(), out);
  if (global.plot) writer.EnablePlot();
  if (out != nullptr && !plan.scans && global.format == Format::kNpy && !writer.seekable())
    Misuse("--format npy --continuous needs an output that can be rewound to write its length");

  // Time of the board: the simulated board's own, else the host's.
  const SimApi *sim = session.sim();
  auto now = [sim] {
    if (sim != nullptr) return static_cast<double>(sim->velk_sim_time_ns()) * 1e-9;
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };

  const uint64_t samples_per_block = uint64_t{plan.block_scans} * width;
  std::vector<int16_t> codes(static_cast<size_t>(samples_per_block));
  Progress progress(!quiet && isatty(STDERR_FILENO) != 0,
                    plan.scans ? std::optional<uint64_t>(*plan.scans * width) : std::nullopt,
                    plan.period_s, width);
  // SIGINT, SIGTERM and SIGHUP end the run after the block in progress, keeping
  // the samples. They are held back while the run lasts and taken between
  // blocks: no handler interrupts the library's waits or a write, and none runs
  // on top of the arithmetic in progress.
  EndingSignalsHeld stops;
  int signal = 0;

  auto finish = [&](bool complete) {
    if (!writer.Finish(complete)) {
      if (file != nullptr) file->Abandon(errno);
      Fail("cannot write to standard output");
    }
    if (file != nullptr) file->Commit();
    progress.Update(writer.kept(), true);
  };
  auto kept_text = [&] {
    if (out == nullptr) return std::to_string(writer.kept()) + " samples drawn";
    return std::to_string(writer.kept()) + " samples kept in " + where;
  };

  double origin = 0;         // start of the first block's first scan
  double previous_lead = 0;  // from the call to the first scan, in the block before
  uint64_t remaining = plan.scans.value_or(UINT64_MAX);
  for (uint64_t block = 0; remaining > 0 && (signal = stops.Take()) == 0; ++block) {
    const auto scans = static_cast<uint32_t>(std::min<uint64_t>(remaining, plan.block_scans));
    const size_t samples = size_t{scans} * width;
    std::fill(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(samples), kTimeoutSample);
    const double called = now();
    const uint16_t status = plan.read(codes.data(), scans, block);
    const double returned = now();
    const uint64_t stored =
        status == 0 ? samples
                    : static_cast<uint64_t>(
                          std::find(codes.begin(), codes.begin() + samples, kTimeoutSample) -
                          codes.begin());
    // The last scan was read just before the library returned: the block's
    // first scan lies (scans - 1) periods before it. A block cut short by a
    // time-out is placed as far after its call as the block before it was.
    double first_scan = called + previous_lead;
    if (status == 0 && plan.period_s) {
      first_scan = returned - (scans - 1) * *plan.period_s;
      previous_lead = first_scan - called;
    }
    if (block == 0) {
      // Nothing is written before the first samples: a run that takes none
      // leaves no file, and an old file as it was.
      if (stored == 0 && status != 0) Fail(plan.timeout(block, stored) + " (no sample stored).");
      origin = first_scan;
      writer.Begin();
    }
    writer.Block(codes.data(), stored, block, first_scan - origin);
    if (!writer.Flush()) {
      const int error = writer.error();
      finish(false);
      Fail("cannot write " + where + ": " + Cause(error) + "; " + kept_text() + ".");
    }
    progress.Update(writer.kept());
    if (status != 0) {
      finish(false);
      Fail(plan.timeout(block, stored) + "; " + kept_text() + ".");
    }
    if (plan.scans) remaining -= scans;
  }
  finish(signal == 0);
  if (global.plot) {
    std::fputs(Plot(writer.Charts(), TerminalWidth()).c_str(), stdout);
    if (std::fflush(stdout) != 0) Fail("cannot write to standard output");
  }
  if (signal != 0)
    throw Stopped("stopped by " + SignalName(signal) + ": " + kept_text() + ".",
                  SignalStatus(signal));
}

}  // namespace velk::tool
