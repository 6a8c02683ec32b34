// The output formats: what each is (its name, extension and needs) in one
// table, and the small interface through which each writes samples. A format
// is one source file, formats/NAME.cpp, and one row of the table in
// formats/output_format.cpp; the option parser, --help, main's checks and the
// sample sink all read the table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/report.h"
#include "formats/text_out.h"

namespace velk::tool {

// What the samples of a run are: the same for each of its blocks.
struct SampleLayout {
  std::vector<Setting> settings;   // of the run, ending with its start_time and block_scans
  std::vector<uint16_t> channels;  // sample i is channels[i % channels.size()]
  std::optional<double> period_s;  // between scans, when the pacer runs
  double volts_per_code = 0;
  // Pacer ticks from one scan to the next, where the run keeps every scan's
  // tick (a streamed run, whose pacer runs unbroken); 0 where it does not.
  uint32_t ticks_per_scan = 0;
  // The converter's codes rather than volts, in a format that holds either
  // (OutputFormat::chooses_values).
  bool codes = false;
  // CSV's long layout (--long): a row per sample, of kSampleColumns, rather
  // than a row per scan. It holds a scan cut short as far as it goes.
  bool long_rows = false;

  size_t width() const { return channels.size(); }
};

// Samples of one block handed on together: codes[j] is sample index + j of
// the run and entry in_block + j of block number block, whose first scan came
// block_start_s after the run's.
struct SampleSpan {
  const int16_t *codes = nullptr;
  size_t count = 0;
  uint64_t index = 0;
  uint64_t in_block = 0;
  uint64_t block = 0;
  double block_start_s = 0;
  uint64_t first_tick = 0;  // the pacer tick of the block's first scan (ticks_per_scan)
};

// The columns of a row per sample (JSON, and CSV's long layout), in this order.
inline constexpr const char *kSampleColumns[] = {"index", "time_s", "channel", "code",
                                                 "volts", "block",  "tick"};

// Writes the samples of one run in one format, appending to one text (the
// same at every call) that the caller writes out and empties between calls.
class SampleEncoder {
 public:
  virtual ~SampleEncoder() = default;
  // What comes before the first sample; planned: the samples the run will
  // take, nullopt for a run that goes on until it is stopped.
  virtual void Begin(TextOut &out, std::optional<uint64_t> planned) = 0;
  // The samples of span (whole frames for a format that needs them).
  virtual void Write(TextOut &out, const SampleSpan &span) = 0;
  // What closes the data once samples samples are written; complete: the run
  // took all it planned.
  virtual void End(TextOut &out, uint64_t samples, bool complete) {
    static_cast<void>(out), static_cast<void>(samples), static_cast<void>(complete);
  }
  // A header of the length Begin wrote, with the true count samples, to write
  // over the first where the output can be rewound; empty for a format whose
  // header does not hold the length.
  virtual std::string Header(uint64_t samples) const {
    static_cast<void>(samples);
    return {};
  }
  // Told before End: whether Header's will be written over Begin's (false
  // where the output cannot be rewound), for a format whose ending depends
  // on the header that stays.
  void HeaderRewritten(bool rewritten) { header_rewritten_ = rewritten; }

 protected:
  bool header_rewritten_ = true;
};

struct OutputFormat {
  const char *name;       // --format NAME
  const char *extension;  // of an --output file that chooses this format
  const char *help;       // what it holds, for --help
  bool binary;            // bytes rather than lines of text
  // Holds nothing but sample codes: refused where a subcommand has no samples.
  bool samples_only;
  // Plays the samples at their rate: refused for a run that is not paced.
  bool needs_rate;
  // Holds whole scans (frames) only: a scan cut short is left out (but for
  // a layout of a row per sample, SampleLayout::long_rows).
  bool whole_frames;
  // Its header holds the length, which cannot be left open: a run of no
  // planned length needs an output that can be rewound to write it.
  bool needs_length;
  // Holds volts, or the converter's codes on request (--codes).
  bool chooses_values;
  // Writes the samples of a run.
  std::unique_ptr<SampleEncoder> (*encoder)(const SampleLayout &layout);
  // Writes a report of other rows; nullptr for a format of sample runs only.
  // False when writing failed.
  bool (*report)(const Report &report, std::FILE *out);
};

// What the binary formats hold: codes as little-endian int16.
void AppendCodes(TextOut &out, const int16_t *codes, size_t count);
// Volts as little-endian IEEE float32: code * volts_per_code, each.
void AppendVolts(TextOut &out, const int16_t *codes, size_t count, double volts_per_code);

// The header of an NPY file (format 1.0) holding an array of descr (NumPy's
// type string, "<f4") and shape (as Python writes it, "(3, 2)"), with comment
// after the dictionary on its line where not empty, padded to length bytes
// in all (a multiple of 64, long enough), so that a header of another shape
// can be written over it. Empty where length is too short.
std::string NpyHeader(const std::string &descr, const std::string &shape,
                      const std::string &comment, size_t length);
// The length of the header of descr with comment that holds any shape of up
// to two dimensions.
size_t NpyHeaderLength(const std::string &descr, const std::string &comment);
// The NPY shape of samples samples of width entries a scan: "(n,)" for one
// entry, else "(n, width)".
std::string NpyShape(uint64_t samples, size_t width);

// The encoder of a binary format: the codes as they come, after whatever
// header its Begin writes.
class CodeEncoder : public SampleEncoder {
 public:
  void Write(TextOut &out, const SampleSpan &span) override {
    AppendCodes(out, span.codes, span.count);
  }
};

// A report writer gathers its text and writes it out in large pieces:
// WriteOut writes text to out and empties it once it holds a piece (with
// last, whatever it holds, then pushes out out's buffer too). With last,
// false when any write to out failed.
bool WriteOut(TextOut &text, std::FILE *out, bool last = false);
// The run's settings, volts_per_code and extra as one line of JSON, for the
// binary formats whose headers carry a comment.
std::string ParametersJson(const SampleLayout &layout, const std::vector<Setting> &extra = {});

// Every format, the default (csv) first.
std::span<const OutputFormat> OutputFormats();
const OutputFormat &DefaultFormat();
// The format named name, or nullptr.
const OutputFormat *FindFormat(const std::string &name);
// The format the extension of path names (in any case), or nullptr.
const OutputFormat *FormatOfExtension(const std::string &path);
// "csv|json|..." for usage lines.
std::string FormatNames(const char *separator);
// The --format option's help.
std::string FormatHelp();

// Writes report in format (one with a report writer). False when writing failed.
bool WriteReport(const Report &report, const OutputFormat &format, std::FILE *out);

}  // namespace velk::tool
