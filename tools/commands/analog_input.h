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

namespace velk::tool {

inline constexpr int kDefaultPacerDivisor = 500;  // 5 kHz at 10 MHz
inline constexpr double kDefaultPeriodS =
    VELKIO_PACER_PRESCALE * kDefaultPacerDivisor / kDefaultClockHz;
inline constexpr uint32_t kTriggerSearchLimit = VELKIO_TRIGGER_SEARCH_BUDGET;

// How a streamed run takes its samples in blocks, for the --help of each.
extern const std::string kBlocksHelp;

// A number as %g writes it.
std::string CompactNumber(double value);

// The run's settings with the pacer's.
std::vector<Setting> PacedSettings(const Session &session, const std::string &command,
                                   const PacerSetting &pacer);

// "N of M samples stored", for a time-out's sentence.
std::string Count(size_t stored, size_t total);

}  // namespace velk::tool
