// What a subcommand hands back: a report of rows and settings (written in an
// output format, see output_format.h), and the series of a chart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::tool {

// One cell: empty, a whole number, a real number or text.
struct Cell {
  enum class Kind { kEmpty, kInteger, kReal, kText } kind = Kind::kEmpty;
  int64_t integer = 0;
  double real = 0;
  std::string text;

  static Cell Empty() { return {}; }
  static Cell Integer(int64_t value) { return {Kind::kInteger, value, 0, {}}; }
  static Cell Real(double value) { return {Kind::kReal, 0, value, {}}; }
  static Cell Text(std::string value) { return {Kind::kText, 0, 0, std::move(value)}; }
};

using CellFunction = std::function<Cell(size_t row)>;

// A column computes its cells from the row index, so a block of samples is
// kept once, as the library stored it.
struct Column {
  std::string name;
  CellFunction cell;
  const char *real_format = "%.6f";  // how its real cells are printed
};

// A setting of the run, printed in the JSON output next to the rows.
struct Setting {
  std::string name;
  Cell value;
};

// The values of a chart, decimated as they come: each bucket keeps the
// minimum, maximum and last of a run of values. Runs start one value long and
// double (neighbours merged) whenever the buckets fill, so a capture of any
// length is held in a bounded number of buckets, and a short one value by value.
class Trace {
 public:
  struct Bucket {
    double min;
    double max;
    double last;
  };
  static constexpr size_t kMaxBuckets = 4096;

  void push_back(double value);
  bool empty() const { return count_ == 0; }
  uint64_t size() const { return count_; }  // the values added
  double front() const { return first_; }   // the first value added
  const std::vector<Bucket> &buckets() const { return buckets_; }

 private:
  std::vector<Bucket> buckets_;
  uint64_t per_bucket_ = 1;  // values in each full bucket
  uint64_t in_last_ = 0;     // values in the last bucket
  uint64_t count_ = 0;
  double first_ = 0;
};

// One line of a terminal chart: the values of one channel in time order.
struct Series {
  std::string title;
  Trace values;
  std::string unit;            // of the values ("V", or "" for codes)
  std::string first_x;         // label of the first value ("0 s", "channel 0")
  std::string last_x;          // label of the last value
  std::optional<size_t> mark;  // a value to point at under the chart
  std::string mark_label;
};

struct Report {
  std::vector<Setting> settings;
  std::vector<Column> columns;
  size_t rows = 0;
  // The column raw output writes as int16; empty when there is none.
  std::string raw_column;
  std::vector<Series> plot;  // empty when the rows are nothing to draw
};

}  // namespace velk::tool
