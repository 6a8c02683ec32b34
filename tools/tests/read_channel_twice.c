/* A program running on the simulated board: prints a sample of channel 3,
 * waits for a line on standard input, prints another. The tool's tests
 * change the board in between. */
#include <stdio.h>

#include "velkio.h"

int main(void) {
  char line[16];
  printf("%d\n", ADChanVelk(3));
  fflush(stdout);
  if (fgets(line, sizeof line, stdin) == NULL) return 1;
  printf("%d\n", ADChanVelk(3));
  return 0;
}
