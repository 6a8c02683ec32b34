/* An application linked against velkio.dll. Run where velkio-sim.dll stands
 * in under the name velkio.dll, it must run, unmodified, on the simulated
 * board. */
#include <stdio.h>
#include <windows.h>

#include "velkio.h"

int main(void) {
  InitVelk();
  const int16_t sample = ADChanVelk(8); /* -3.5 V at +-5 V */
  /* Only the simulated library has the test bench. */
  const int simulated = GetProcAddress(GetModuleHandleA("velkio.dll"), "velk_sim_reset") != NULL;
  printf("ADChanVelk=%d simulated=%s\n", sample, simulated ? "yes" : "no");
  return sample == -1434 && simulated ? 0 : 1;
}
