#include "acquisition/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/common.h"

namespace velk::tool {

namespace {

// Samples encoded at a time, and text gathered before it is written: large
// writes, in little memory.
constexpr size_t kSpanSamples = 4096;
constexpr size_t kWriteBytes = size_t{1} << 20;

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g s", seconds);
  return text;
}

}  // namespace

SampleSink::SampleSink(const OutputFormat &format, SampleLayout layout,
                       std::optional<uint64_t> planned_samples, std::FILE *out)
    : format_(format),
      layout_(std::move(layout)),
      planned_(planned_samples),
      encoder_(format.encoder(layout_)),
      out_(out),
      fd_(out == nullptr ? -1 : fileno(out)) {
  // The samples go to the descriptor itself, so that a failed write can be
  // cut back without a stdio buffer still holding part of it.
  if (out_ != nullptr) std::fflush(out_);
  appending_ = fd_ >= 0 && (fcntl(fd_, F_GETFL) & O_APPEND) != 0;
  header_at_ = Position();
  kept_at_ = header_at_;
  // Appended to (the shell's >>), every write lands at the end whatever the
  // offset: a header cannot be written again in its place.
  seekable_ = header_at_ >= 0 && !appending_;
  text_.Reserve(kWriteBytes + kWriteBytes / 2);
}

off_t SampleSink::Position() const {
  if (fd_ < 0) return -1;
  // A descriptor open for appending keeps the offset it had until it writes,
  // which is not where its writes go.
  return lseek(fd_, 0, appending_ ? SEEK_END : SEEK_CUR);
}

void SampleSink::EnablePlot() {
  traces_.resize(layout_.width());
  trace_ = true;
}

void SampleSink::Begin() {
  begun_ = true;
  if (out_ == nullptr) return;
  encoder_->Begin(text_, planned_);
  Write();
  Flush();
}

void SampleSink::Block(const int16_t *codes, uint64_t stored, uint64_t block, double start_s,
                       uint64_t first_tick) {
  const size_t width = layout_.width();
  if (format_.whole_frames && !layout_.long_rows) stored -= stored % width;
  if (trace_) {
    const double period = layout_.period_s.value_or(0);
    for (uint64_t k = 0; k < stored; ++k)
      traces_[(written_ + k) % width].values.push_back(codes[k] * layout_.volts_per_code);
    if (stored > 0) last_time_ = start_s + static_cast<double>((stored - 1) / width) * period;
  }
  if (out_ != nullptr) {
    for (uint64_t k = 0; k < stored && !failed_; k += kSpanSamples) {
      const SampleSpan span{
          codes + k,    static_cast<size_t>(std::min<uint64_t>(kSpanSamples, stored - k)),
          written_ + k, k,
          block,        start_s,
          first_tick};
      encoder_->Write(text_, span);
      if (text_.size() >= kWriteBytes) Write();
    }
    Write();
  }
  written_ += stored;
}

bool SampleSink::Flush() {
  if (out_ == nullptr) {
    kept_ = written_;
    return true;
  }
  if (!failed_) {
    kept_ = written_;
    kept_at_ = kept_at_ >= 0 ? Position() : -1;
    return true;
  }
  // Whatever of the failed block reached the file goes, so the rows end whole.
  failed_ = false;
  written_ = kept_;
  if (kept_at_ >= 0 && (ftruncate(fd_, kept_at_) != 0 || lseek(fd_, kept_at_, SEEK_SET) < 0)) {
    kept_at_ = -1;
    seekable_ = false;
  }
  return false;
}

bool SampleSink::Finish(bool complete) {
  // A run stopped before its first block still ends as a whole document.
  if (!begun_) Begin();
  if (out_ == nullptr) return true;
  encoder_->HeaderRewritten(seekable_);
  encoder_->End(text_, kept_, complete);
  Write();
  if (seekable_) {
    const std::string header = encoder_->Header(kept_);
    if (!header.empty() && pwrite(fd_, header.data(), header.size(), header_at_) !=
                               static_cast<ssize_t>(header.size())) {
      error_ = errno != 0 ? errno : EIO;
      return false;
    }
  }
  return !failed_;
}

void SampleSink::Write() {
  const char *data = text_.data();
  size_t size = text_.size();
  while (size > 0 && !failed_) {
    const ssize_t done = write(fd_, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      failed_ = true;
      error_ = done < 0 ? errno : EIO;
      break;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  text_.clear();
}

std::vector<Series> SampleSink::Charts() const {
  std::vector<Series> charts;
  const size_t width = layout_.width();
  const std::vector<uint16_t> &channels = layout_.channels;
  if (written_ == 0) return charts;
  if (width > 1 && written_ <= width) {
    // One scan: a chart across the list.
    Series series;
    series.title = "channels " + ChannelListText(channels);
    series.unit = "V";
    series.first_x = "ch " + std::to_string(channels.front());
    series.last_x = "ch " + std::to_string(channels[written_ - 1]);
    for (const Series &one : traces_)
      if (!one.values.empty()) series.values.push_back(one.values.front());
    charts.push_back(std::move(series));
    return charts;
  }
  for (size_t i = 0; i < width; ++i) {
    Series series = traces_[i];
    series.title = "channel " + std::to_string(channels[i]);
    series.unit = "V";
    if (layout_.period_s) {
      series.first_x = "0 s";
      series.last_x = Seconds(last_time_);
    } else {
      series.first_x = "sample 0";
      series.last_x = "sample " + std::to_string(series.values.size() - 1);
    }
    if (!series.values.empty()) charts.push_back(std::move(series));
  }
  return charts;
}

}  // namespace velk::tool
