// Acquisitions: samples taken in library blocks and written as each block
// arrives, in bounded memory, with a progress line on a terminal; and samples
// taken before any is written (read, scan), handed on as one block. Either way
// they go through the sample sink (sink.h), so every format has the same
// columns and shape whichever subcommand took them. A run that is stopped (a
// signal, a time-out, a full disk) keeps every complete sample in a valid file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/blocks.h"
#include "board/session.h"
#include "engine/stream.h"
#include "files/output_file.h"
#include "formats/report.h"

namespace CLI {
class App;
}

namespace velk::tool {

// A streamed run that a signal ended after keeping its samples: main prints the
// message and exits with status (128 + the signal's number).
class Stopped : public std::runtime_error {
 public:
  Stopped(const std::string &message, int status) : std::runtime_error(message), status(status) {}
  int status;
};

// Samples a streamed run may take in all.
inline constexpr uint64_t kMaxStreamSamples = 1'000'000'000'000'000;

// How long a streamed run goes on: -n, --duration or --continuous.
struct StreamLength {
  uint64_t count = 0;
  std::optional<double> duration_s;
  bool continuous = false;
  bool quiet = false;
};

// Adds -n, --duration (with paced) and --continuous, and --quiet.
void AddStreamOptions(CLI::App &app, StreamLength &length, uint64_t default_count, bool paced,
                      const char *what);

// The scans to take: nullopt for --continuous. Throws UsageError.
std::optional<uint64_t> PlannedScans(const StreamLength &length, std::optional<double> period_s,
                                     size_t channels);

// One library block: stores scans scans from block number block into codes
// (filled beforehand with the time-out sample) and returns the library's
// status (0 or VELKIO_TIMEOUT_STATUS).
using BlockReader = std::function<uint16_t(int16_t *codes, uint32_t scans, uint64_t block)>;

struct StreamPlan {
  std::vector<Setting> settings;
  std::vector<uint16_t> channels;  // sample i is channels[i % channels.size()]
  std::optional<double> period_s;  // between scans, when the pacer runs
  std::optional<uint64_t> scans;   // nullopt: until a signal stops the run
  uint32_t block_scans = 1;
  BlockReader read;
  // The sentence for a block that timed out after stored samples of the block.
  std::function<std::string(uint64_t block, uint64_t stored)> timeout;
  // When the run started (UtcNow); empty: when the stream starts.
  std::string start_time;
  // Pacer ticks from one scan to the next, for a run whose every scan's tick
  // is known (a streamed run); 0 for none.
  uint32_t ticks_per_scan = 0;
};

// A run of the streaming engine: the pacer started once, every tick taken.
struct EnginePlan {
  engine::StreamSettings setup;
  double tick_period_s = 0;
  // The sentence of a time-out at entry entry of scan scan, without its full stop.
  std::function<std::string(uint64_t scan, size_t entry)> timeout;
  // The sentence of a trigger search that ended without a crossing.
  std::function<std::string(uint64_t searched)> no_crossing;
};

// Runs plan through the streaming engine, writing as RunStream does. A missed
// tick ends a run in a format without a time column (its file keeps the
// samples before it), and otherwise is counted, shown in the tick column (in
// the times of CSV's row per scan) and stated at the end; either way the run
// fails (status 1) once its samples are kept. Throws Failure or Stopped as
// RunStream.
void RunEngineStream(Session &session, StreamPlan plan, EnginePlan engine_plan,
                     const GlobalOptions &global, OutputFile *file, bool quiet);

// The time now as the start_time setting gives it: 2024-01-31T12:00:00Z.
std::string UtcNow();

// Runs the acquisition and writes it in global.format to file, else to
// standard output (or draws it only, with --plot and no --output). Throws
// Failure (time-out, full disk: the samples taken are kept) or Stopped.
void RunStream(Session &session, StreamPlan plan, const GlobalOptions &global, OutputFile *file,
               bool quiet);

// Writes samples already taken (read, scan) as block 0 of a run planned as
// plan (its read unused): the codes the library stored, stored of them. Where
// it stored fewer than codes holds, the run timed out: throws Failure with
// timeout (a sentence without its full stop), after keeping the samples
// stored. Throws Failure when writing fails.
void WriteTakenBlock(const Session &session, StreamPlan plan, const std::vector<int16_t> &codes,
                     uint64_t stored, const std::string &timeout, const GlobalOptions &global,
                     OutputFile *file);

}  // namespace velk::tool
