// The sample sink: where every sample of every subcommand goes, whatever the
// format. It writes each block as it arrives through the format's encoder,
// keeps the output whole (a failed write is cut back to the blocks before),
// writes the true length into a header that holds it, and keeps the values
// of the charts --plot draws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/output_format.h"
#include "formats/report.h"

namespace velk::tool {

class SampleSink {
 public:
  // Samples laid out as layout says, planned_samples of them (nullopt: until
  // the run is stopped), written in format to out; with out nullptr, kept
  // for the charts only.
  SampleSink(const OutputFormat &format, SampleLayout layout,
             std::optional<uint64_t> planned_samples, std::FILE *out);
  SampleSink(const SampleSink &) = delete;
  SampleSink &operator=(const SampleSink &) = delete;

  // The output can be rewound: a header can be written again.
  bool seekable() const { return seekable_; }
  // Keeps the values of one chart per list entry, for Charts.
  void EnablePlot();

  // Writes what comes before the first sample.
  void Begin();
  // Writes the stored samples of block number block, whose first scan came at
  // start_s (from the run's first) at pacer tick first_tick (where the layout
  // keeps ticks); for a format of whole frames, the whole scans among them.
  void Block(const int16_t *codes, uint64_t stored, uint64_t block, double start_s,
             uint64_t first_tick = 0);
  // Pushes the written samples out. False, with the output cut back to the
  // samples of the blocks before, when writing failed (error() says why).
  bool Flush();
  // Closes the data: what ends it (after what begins it, where Begin was not
  // called), and the true length in a header that holds it. False when
  // writing failed.
  bool Finish(bool complete);

  uint64_t kept() const { return kept_; }  // samples that reached the output whole
  int error() const { return error_; }
  const SampleLayout &layout() const { return layout_; }

  // The charts of the samples: one per list entry, or one across the list
  // for a run of a single scan.
  std::vector<Series> Charts() const;

 private:
  void Write();
  // Where the next write goes in the output; -1 where that cannot be told.
  off_t Position() const;

  const OutputFormat &format_;
  const SampleLayout layout_;
  std::optional<uint64_t> planned_;
  std::unique_ptr<SampleEncoder> encoder_;
  std::FILE *out_;
  int fd_;
  bool begun_ = false;
  bool failed_ = false;
  bool appending_ = false;  // every write goes to the end (O_APPEND)
  bool seekable_ = false;
  off_t header_at_ = 0;
  TextOut text_;          // encoded, not yet written
  uint64_t written_ = 0;  // samples encoded
  uint64_t kept_ = 0;
  off_t kept_at_ = -1;  // where the kept samples end: a failed block is cut back there
  int error_ = 0;
  bool trace_ = false;
  std::vector<Series> traces_;
  double last_time_ = 0;
};

}  // namespace velk::tool
