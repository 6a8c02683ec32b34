// The pacer of a paced run: --divisor or --rate and --force, resolved against
// the board's timing into the divisor to load and the rate samples come at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/session.h"
#include "engine/stream_pacing.h"

namespace CLI {
class App;
}

namespace velk::tool {

// --divisor or --rate, and --force, for the subcommands that run the pacer.
struct Pacing {
  std::optional<int> divisor;
  std::optional<double> rate_hz;
  bool force = false;
};

void AddPacingOptions(CLI::App &app, Pacing &pacing, int default_divisor);

// The divisor to load (0 stands for 65536), and the period and rate at which
// samples (or scans) arrive: the pacer's, unless --force runs a pacer the
// converter cannot follow, where they are the slower ones it delivers.
struct PacerSetting {
  uint16_t divisor = 0;
  double period_s = 0;
  double rate_hz = 0;
  double pacer_rate_hz = 0;  // the pacer's own rate
  bool forced = false;       // --force runs a pacer the converter cannot follow
  bool slower = false;       // and samples come slower than it ticks
};

// The pacer for channels channels (1: one channel's samples; more: scans of a
// list). Throws UsageError for a rate the pacer cannot reach; for a pacer
// whose ticks the converter cannot all serve on the session's board, naming
// the fastest divisor that works, unless pacing.force (then says once on
// standard error at what rate the samples come); and, where the library's
// own paced waits take the samples (library_waits), for a pacer slower than
// they last, naming the slowest divisor they wait for.
PacerSetting ResolvePacing(const Pacing &pacing, int default_divisor, const Session &session,
                           size_t channels, bool library_waits);

// The pacer of a streamed run: the divisor its ticks come at, and the ticks
// averaged into each sample (or scan) written.
using engine::StreamPacer;

// The streamed pacer for channels channels: --divisor or --rate, and
// --average (where given). A rate below the pacer's slowest tick averages the
// fewest whole runs of ticks that reach it. Throws UsageError before the
// board is touched for a rate out of reach, and for a pacer whose every tick
// the engine cannot serve (a scan that does not fit in one period), naming
// the fastest rate that fits.
StreamPacer ResolveStreamPacing(const Pacing &pacing, std::optional<uint32_t> average,
                                int default_divisor, const Session &session, size_t channels);

// The settings of a streamed run: its pacer, and where the entries of a scan
// are converted after its tick.
void AddStreamPacerSettings(std::vector<Setting> &settings, const StreamPacer &pacer,
                            const BoardTiming &timing, size_t channels);

// The settings of a paced report: the divisor and rates of pacer.
void AddPacerSettings(std::vector<Setting> &settings, const PacerSetting &pacer);

}  // namespace velk::tool
