// Level-triggered acquisition: a paced block that starts at a level crossing.
#include "ain/ain.h"
#include "ain/paced.h"

namespace velk {

namespace {

// Samples the search may examine, the first included.
constexpr uint32_t TriggerSearchBudget = VELKIO_TRIGGER_SEARCH_BUDGET;

// Keeps the level strictly inside the 12-bit range, so that both a rising and a
// falling crossing stay possible.
int16_t ClampLevel(int16_t level) {
  if (level >= VELKIO_SAMPLE_MAX) return VELKIO_SAMPLE_MAX - 1;
  if (level <= VELKIO_SAMPLE_MIN) return VELKIO_SAMPLE_MIN + 1;
  return level;
}

template <bool Rising>
bool Crosses(int16_t previous, int16_t current, int16_t level) {
  return Rising ? previous < level && current > level : previous > level && current < level;
}

// Finds the sample that completes the first crossing; false on a time-out. One
// loop for each direction: the direction is no value the loop carries.
template <bool Rising>
bool SearchCrossing(int16_t level, int16_t &crossing) {
  const AdPorts ports;
  int16_t previous = 0;
  if (!TakePacedSample(previous, ports)) return false;
  for (uint32_t left = TriggerSearchBudget; --left != 0;) {
    int16_t current = 0;
    if (!TakePacedSample(current, ports)) return false;
    if (Crosses<Rising>(previous, current, level)) {
      crossing = current;
      return true;
    }
    previous = current;
  }
  return false;
}

uint16_t ReadTriggeredBlock(int16_t *buffer, uint32_t count, bool rising, int16_t level) {
  const bool found =
      rising ? SearchCrossing<true>(level, buffer[0]) : SearchCrossing<false>(level, buffer[0]);
  if (!found) return TimeoutStatus;
  return ReadPacedBlock(buffer + 1, count - 1);
}

}  // namespace

VELK_SAMPLE_LOOP uint16_t ADChanMultiSyncVelk(int16_t *buffer, uint32_t count, uint16_t channel,
                                              uint16_t divisor, uint16_t rising, int16_t level) {
  if (count == 0) return kSuccess;
  const int16_t trigger_level = ClampLevel(level);
  OpenPacedBlock(channel, divisor);
  return ClosePacedBlock(ReadTriggeredBlock(buffer, count, rising != 0, trigger_level));
}

}  // namespace velk
