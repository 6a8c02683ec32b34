// Single conversions.
#include "ain/ain.h"
#include "ain/conversion.h"

namespace velk {

VELK_SAMPLE_LOOP int16_t ADVelk() {
  SoftwareTrigger();
  return CollectSample(SinglePollBudget);
}

VELK_SAMPLE_LOOP int16_t ADChanVelk(uint16_t channel) {
  // Selecting first makes the triggered conversion sample channel.
  SelectChannel(channel);
  SoftwareTrigger();
  return CollectSample(SinglePollBudget);
}

// Starts no conversion of its own, and waits up to budget status reads.
VELK_SAMPLE_LOOP int16_t ADWaitReadVelk(uint32_t budget) {
  return CollectSample(budget);
}

}  // namespace velk
