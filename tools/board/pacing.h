// The pacer of a paced run: --divisor or --rate and --force, resolved against
// the board's timing into the divisor to load and the rate samples come at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/session.h"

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

// The settings of a paced report: the divisor and rates of pacer.
void AddPacerSettings(std::vector<Setting> &settings, const PacerSetting &pacer);

}  // namespace velk::tool
