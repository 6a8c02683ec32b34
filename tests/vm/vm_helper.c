/* The emulated PC's helper, run by its init as root:
 *   vm_helper mark KIND ID      writes one 32-bit word to the marker port,
 *                               (KIND << 28) | ID, to bracket a run in the
 *                               port trace (KIND 1 begins, 2 ends)
 *   vm_helper run UID GID GIDS -- PROGRAM ARGS...
 *                               runs PROGRAM as UID:GID with the supplementary
 *                               groups GIDS (comma-separated, or '-' for none)
 *   vm_helper setcap-rawio FILE gives FILE the file capability
 *                               cap_sys_rawio+ep, as setcap would */
#define _GNU_SOURCE /* ioperm, sigsetjmp, setgroups */
#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "vm_marker.h"

static int Usage(void) {
  fprintf(stderr,
          "usage: vm_helper mark KIND ID | run UID GID GIDS -- PROGRAM [ARGS...] | "
          "setcap-rawio FILE\n");
  return 2;
}

static int Mark(unsigned kind, unsigned id) {
  if (ioperm(VM_MARKER_PORT, 4, 1) != 0) {
    perror("vm_helper: ioperm of the marker port");
    return 1;
  }
  outl(VM_MARKER_WORD(kind, id), VM_MARKER_PORT);
  return 0;
}

static int Run(char **argv) {
  const uid_t uid = (uid_t)strtoul(argv[0], NULL, 10);
  const gid_t gid = (gid_t)strtoul(argv[1], NULL, 10);
  gid_t groups[16];
  size_t count = 0;
  if (strcmp(argv[2], "-") != 0) {
    for (char *text = argv[2]; *text != '\0' && count < 16;) {
      char *end = NULL;
      groups[count++] = (gid_t)strtoul(text, &end, 10);
      text = *end == ',' ? end + 1 : end;
    }
  }
  if (strcmp(argv[3], "--") != 0 || argv[4] == NULL) return Usage();
  if (setgroups(count, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    perror("vm_helper: cannot take the user's identity");
    return 1;
  }
  execv(argv[4], argv + 4);
  fprintf(stderr, "vm_helper: cannot run %s: %s\n", argv[4], strerror(errno));
  return errno == EACCES ? 126 : 127;
}

static int SetCapRawio(const char *file) {
  struct vfs_cap_data data;
  memset(&data, 0, sizeof data);
  data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  data.data[CAP_TO_INDEX(CAP_SYS_RAWIO)].permitted = CAP_TO_MASK(CAP_SYS_RAWIO);
  if (setxattr(file, "security.capability", &data, XATTR_CAPS_SZ_2, 0) != 0) {
    fprintf(stderr, "vm_helper: cannot give %s its capability: %s\n", file, strerror(errno));
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "mark") == 0)
    return Mark((unsigned)strtoul(argv[2], NULL, 10), (unsigned)strtoul(argv[3], NULL, 10));
  if (argc >= 7 && strcmp(argv[1], "run") == 0) return Run(argv + 2);
  if (argc == 3 && strcmp(argv[1], "setcap-rawio") == 0) return SetCapRawio(argv[2]);
  return Usage();
}
