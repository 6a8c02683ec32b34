// What the analog-input subcommands (read, scan, acquire, trigger, burst)
// share: the default pacer, the help on blocks, and their settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/stream.h"
#include "board/pacing.h"
#include "board/session.h"

namespace CLI {
class App;
}

namespace velk::tool {

inline constexpr int kDefaultPacerDivisor = 500;  // 5 kHz at 10 MHz
inline constexpr double kDefaultPeriodS =
    VELKIO_PACER_PRESCALE * kDefaultPacerDivisor / kDefaultClockHz;
inline constexpr uint32_t kTriggerSearchLimit = VELKIO_TRIGGER_SEARCH_BUDGET;

// How a streamed run takes its samples in blocks, for the --help of each.
extern const std::string kBlocksHelp;

// How a streamed run takes every tick, for the --help of acquire and trigger.
extern const std::string kStreamHelp;

// The options of the streaming road: --blocks takes the library's blocks
// instead; --sim-fast runs the simulated board as fast as the host goes
// (its default: the environment variable VELKIO_SIM_FAST=1).
struct RoadOptions {
  bool blocks = false;
  bool sim_fast = false;
};
void AddRoadOptions(CLI::App &app, RoadOptions &road, const std::string &blocks_help);

// The engine's plan for a streamed run of channels from pacer on session.
EnginePlan StreamEnginePlan(const Session &session, const RoadOptions &road,
                            const std::vector<uint16_t> &channels, const StreamPacer &pacer,
                            std::optional<uint64_t> scans);

// A number as %g writes it.
std::string CompactNumber(double value);

// The run's settings with the pacer's.
std::vector<Setting> PacedSettings(const Session &session, const std::string &command,
                                   const PacerSetting &pacer);

// "N of M samples stored", for a time-out's sentence.
std::string Count(size_t stored, size_t total);

}  // namespace velk::tool
