/*
 * Draws each non-empty Series as a braille chart. Chart finds the value range from the series'
 * Trace buckets, sizes a Canvas from the width left after the label gutter, and Draw maps each dot
 * column to a run of buckets and sets the dots between their extremes. Trace::push_back decimates
 * incoming values into a bounded number of buckets, so Chart and Draw only ever read buckets. Plot
 * clamps the width before charting, and TerminalWidth supplies a width from COLUMNS, then the
 * terminal, then 80.
 */
#include "formats/plot.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/common.h"

namespace velk::tool {

namespace {

// Plot clamps every width into kMinWidth..kMaxWidth, and Chart keeps at least kMinWidth / 2
// braille columns.
constexpr int kMinWidth = 24;
constexpr int kMaxWidth = 1000;
constexpr int kDotsAcross = 2;
constexpr int kDotsDown = 4;

// The braille bit of the dot in column dx (0-1) and row dy (0-3) of a cell.
uint8_t DotBit(int dx, int dy) {
  static constexpr uint8_t kBits[kDotsAcross][kDotsDown] = {{0x01, 0x02, 0x04, 0x40},
                                                            {0x08, 0x10, 0x20, 0x80}};
  return kBits[dx][dy];
}

std::string Braille(uint8_t bits) {
  // UTF-8 of U+2800 + bits, always three bytes: bits 0x01 gives U+2801, encoded as E2 A0 81.
  const unsigned code = 0x2800u + bits;
  return {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
          static_cast<char>(0x80 | (code & 0x3F))};
}

std::string Label(double value, const std::string &unit) {
  char text[32];
  // "%.4g" keeps labels short, so 3.14159 prints as "3.142".
  std::snprintf(text, sizeof text, "%.4g", value);
  return unit.empty() ? text : std::string(text) + " " + unit;
}

std::string Repeat(const std::string &piece, int times) {
  std::string line;
  for (int i = 0; i < times; ++i)
    line += piece;
  return line;
}

std::string Pad(const std::string &text, size_t width) {
  // Right-aligns text in width; text already at least width long comes back unchanged.
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

class Canvas {
 public:
  // One byte of dot bits per character cell, row by row.
  Canvas(int columns, int rows) : columns_(columns), rows_(rows), cells_(columns * rows, 0) {}

  int dots_across() const { return columns_ * kDotsAcross; }
  int dots_down() const { return rows_ * kDotsDown; }

  // Sets the dots of column x from row top down to row bottom.
  void Line(int x, int top, int bottom) {
    // No bounds are checked, so x must be below dots_across() and top..bottom within dots_down();
    // top greater than bottom sets nothing.
    for (int y = top; y <= bottom; ++y)
      cells_[(y / kDotsDown) * columns_ + x / kDotsAcross] |=
          DotBit(x % kDotsAcross, y % kDotsDown);
  }

  std::string Row(int row) const {
    std::string text;
    for (int c = 0; c < columns_; ++c)
      text += Braille(cells_[row * columns_ + c]);
    return text;
  }

 private:
  int columns_;
  int rows_;
  std::vector<uint8_t> cells_;
};

// Each dot column covers a run of buckets (at least one) and draws a line from
// their minimum to their maximum, joined to the column before it.
void Draw(Canvas &canvas, const Trace &trace, double low, double high) {
  const std::vector<Trace::Bucket> &buckets = trace.buckets();
  const size_t n = buckets.size();
  const int across = canvas.dots_across();
  const int down = canvas.dots_down();
  // Maps high to row 0 and low to the bottom row: with 32 dot rows, the midpoint gives 15.5, which
  // rounds to 16.
  auto row_of = [&](double value) {
    const double from_top = (high - value) / (high - low) * (down - 1);
    return std::clamp(static_cast<int>(std::lround(from_top)), 0, down - 1);
  };
  // Row of the previous column's last value; -1 before the first column.
  int previous = -1;
  for (int x = 0; x < across; ++x) {
    // In 64 bits: a long block times a wide terminal overflows a 32-bit size_t.
    const auto first = static_cast<size_t>(uint64_t{static_cast<unsigned>(x)} * n / across);
    // The bucket range for column x is never empty: with 10 buckets over 40 columns, columns 0 to
    // 3 all draw bucket 0.
    const auto end = std::max(
        static_cast<size_t>(uint64_t{static_cast<unsigned>(x) + 1} * n / across), first + 1);
    double min = buckets[first].min;
    double max = buckets[first].max;
    for (size_t b = first + 1; b < end; ++b) {
      min = std::min(min, buckets[b].min);
      max = std::max(max, buckets[b].max);
    }
    int top = row_of(max);
    int bottom = row_of(min);
    // Stretching to the previous column's last row joins a steep step into one unbroken line.
    if (previous >= 0) {
      top = std::min(top, previous);
      bottom = std::max(bottom, previous);
    }
    canvas.Line(x, top, bottom);
    previous = row_of(buckets[end - 1].last);
  }
}

std::string Chart(const Series &series, int width, int rows) {
  // front() needs at least one bucket, which Plot ensures by skipping empty series.
  double low = series.values.buckets().front().min;
  double high = series.values.buckets().front().max;
  for (const Trace::Bucket &bucket : series.values.buckets()) {
    low = std::min(low, bucket.min);
    high = std::max(high, bucket.max);
  }
  // A flat series gets a range of 2, so row_of never divides by zero and the line sits mid-chart.
  if (high - low < 1e-12) {
    low -= 1;
    high += 1;
  }
  const std::string top = Label(high, series.unit);
  const std::string bottom = Label(low, series.unit);
  const size_t gutter = std::max(top.size(), bottom.size()) + 1;
  // Leaves room for the gutter and the axis character: width 80 with a 6-character gutter gives 73
  // columns, but long labels can push the chart past width.
  const int columns = std::max(width - static_cast<int>(gutter) - 1, kMinWidth / 2);

  Canvas canvas(columns, rows);
  Draw(canvas, series.values, low, high);

  std::string chart = series.title.empty() ? "" : series.title + "\n";
  for (int row = 0; row < rows; ++row) {
    // Only the first and last rows get labels; with one row, the top label wins.
    const std::string label = row == 0 ? top : row == rows - 1 ? bottom : "";
    chart += Pad(label, gutter) + (label.empty() ? "│" : "┤") + canvas.Row(row) + "\n";
  }
  chart += std::string(gutter, ' ') + "└" + Repeat("─", columns) + "\n";

  // The axis line spans the corner plus columns characters, and last_x is right-aligned to its end
  // when first_x leaves room.
  const size_t span = static_cast<size_t>(columns) + 1;
  std::string axis = series.first_x;
  axis += Pad(series.last_x, span > axis.size() ? span - axis.size() : 1);
  chart += std::string(gutter, ' ') + axis + "\n";

  if (series.mark) {
    // Scales the value index to a column: mark 500 of 1000 values over 60 columns gives column 30,
    // clamped to the last column.
    const auto column = static_cast<size_t>(
        std::min<uint64_t>(uint64_t{*series.mark} * columns / series.values.size(), columns - 1));
    // gutter + 1 skips the axis character, so the arrow sits under the marked braille column.
    chart += std::string(gutter + 1 + column, ' ') + "↑ " + series.mark_label + "\n";
  }
  return chart;
}

}  // namespace

void Trace::push_back(double value) {
  // count_ and first_ track every value added, whatever the decimation.
  if (count_++ == 0) first_ = value;
  // While the last bucket holds fewer than per_bucket_ values, the new value is folded into it.
  if (in_last_ > 0 && in_last_ < per_bucket_) {
    Bucket &last = buckets_.back();
    last.min = std::min(last.min, value);
    last.max = std::max(last.max, value);
    last.last = value;
    ++in_last_;
    return;
  }
  if (buckets_.size() == kMaxBuckets) {
    // Full: each pair of neighbours becomes one bucket twice as long.
    for (size_t i = 0; i < kMaxBuckets / 2; ++i) {
      const Bucket &a = buckets_[2 * i];
      const Bucket &b = buckets_[2 * i + 1];
      // The merged bucket's last value is that of the later neighbour.
      buckets_[i] = {std::min(a.min, b.min), std::max(a.max, b.max), b.last};
    }
    buckets_.resize(kMaxBuckets / 2);
    per_bucket_ *= 2;
    // The last bucket was full, so every merged bucket is too.
  }
  // A new bucket starts holding only this value.
  buckets_.push_back({value, value, value});
  in_last_ = 1;
}

std::string Plot(const std::vector<Series> &series, int width, int rows) {
  std::string text;
  for (const Series &one : series)
    if (!one.values.empty()) text += Chart(one, std::clamp(width, kMinWidth, kMaxWidth), rows);
  return text;
}

int TerminalWidth() {
  if (const char *columns = std::getenv("COLUMNS")) {
    const std::optional<int64_t> value = ParseInteger(columns);
    // A value that does not parse, or is not positive, falls through to the terminal query.
    if (value && *value > 0) return static_cast<int>(std::min<int64_t>(*value, kMaxWidth));
  }
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    winsize size{};
    // The ioctl fails, and the next descriptor is tried, when the descriptor is not a terminal.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  }
  return 80;
}

}  // namespace velk::tool
