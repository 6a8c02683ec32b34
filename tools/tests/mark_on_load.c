/* Stands in for a library of the user's choosing: loading it creates the file
 * named by VELKIO_TEST_MARK (or /tmp/velkio-test-mark). The tool's tests show
 * that a privileged tool never loads it, and, where it stands in for the
 * tool's own library, that it ran with the caller's privilege only: the file
 * holds the effective user and group and the capabilities held at load,
 * "euid E egid G effective X permitted Y" (capability sets in hexadecimal). */
#define _GNU_SOURCE /* syscall */
#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark(void) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {{0, 0, 0}};
  char text[128];
  int length = 0;
  if (syscall(SYS_capget, &header, held) == 0)
    length = snprintf(text, sizeof text, "euid %u egid %u effective %08x%08x permitted %08x%08x\n",
                      (unsigned)geteuid(), (unsigned)getegid(), held[1].effective,
                      held[0].effective, held[1].permitted, held[0].permitted);
  const char *path = getenv("VELKIO_TEST_MARK");
  const int fd =
      open(path != NULL ? path : "/tmp/velkio-test-mark", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return;
  if (length > 0 && write(fd, text, (size_t)length) != length) length = 0;
  close(fd);
}
