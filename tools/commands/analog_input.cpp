#include "commands/analog_input.h"

#include <cstdio>

namespace velk::tool {

std::string CompactNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

const std::string kBlocksHelp =
    "The samples are taken in library blocks of at most " + std::to_string(kBlockSamples) +
    " samples and " + CompactNumber(kBlockSeconds) + " s at the pacer's rate (" +
    std::to_string(BlockScans(kDefaultPeriodS, 1)) +
    " samples at the default 5 kHz; the block_scans setting), each written as soon as it "
    "is in, so memory stays the same whatever the count. Each block starts the pacer again: "
    "its first sample comes one pacer period after the library loads the counters, so the "
    "gap between the blocks is one period plus the library's closing and opening of the "
    "block (some 16 bus cycles, 16 us on the simulated board) plus the tool's writing of the "
    "block; the data word the converter holds when a block opens is discarded (it is never "
    "a sample of the capture), and no sample is lost, but the sampling grid shifts by that "
    "extra time at each block. The time column is exact within a block (index in the block "
    "* 4 * divisor / clock) and each block's start is measured (from when the library "
    "returned; on the simulated board in its own time); the block column numbers the blocks. "
    "Ctrl-C (SIGINT), SIGTERM and SIGHUP stop the run after the block in progress and keep "
    "every sample taken, in a valid file (exit status 130, 143, 129); so do a time-out and "
    "a full disk (status 1). On a terminal a progress line shows on standard error once a "
    "run takes over a second";

std::vector<Setting> PacedSettings(const Session &session, const std::string &command,
                                   const PacerSetting &pacer) {
  std::vector<Setting> settings = session.Settings(command);
  AddPacerSettings(settings, pacer);
  return settings;
}

std::string Count(size_t stored, size_t total) {
  return std::to_string(stored) + " of " + std::to_string(total) + " samples stored";
}

}  // namespace velk::tool
