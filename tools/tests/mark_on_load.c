/* Stands in for a library of the user's choosing: loading it creates the file
 * named by VELKIO_TEST_MARK (or /tmp/velkio-test-mark). The tool's tests show
 * that a privileged tool never loads it. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark(void) {
  const char *path = getenv("VELKIO_TEST_MARK");
  const int fd = open(path != NULL ? path : "/tmp/velkio-test-mark", O_WRONLY | O_CREAT, 0666);
  if (fd >= 0) close(fd);
}
