/* Preloaded into the velkio tool by its tests: every ioperm request is
 * appended to the file named by VELKIO_TEST_IOPERM_LOG ("FROM NUM ON", in
 * hexadecimal) and refused with EPERM, as for a process without
 * CAP_SYS_RAWIO. Shows which ports the tool asks for, and that it asks for
 * none before refusing a base. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

int ioperm(unsigned long from, unsigned long num, int turn_on) {
  const char *path = getenv("VELKIO_TEST_IOPERM_LOG");
  FILE *log = path != NULL ? fopen(path, "a") : NULL;
  if (log != NULL) {
    fprintf(log, "%#lx %lu %d\n", from, num, turn_on);
    fclose(log);
  }
  errno = EPERM;
  return -1;
}
