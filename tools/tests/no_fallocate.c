/* Preloaded into the velkio tool by its tests: a file system that cannot
 * reserve space, as many FUSE file systems cannot. fallocate fails with
 * EOPNOTSUPP, and so does posix_fallocate, which would otherwise fall back
 * to writing into the file. */
#define _GNU_SOURCE
/* Both names are defined here: neither may stand for the other. */
#undef _FILE_OFFSET_BITS
#include <errno.h>
#include <fcntl.h>

int fallocate(int fd, int mode, off_t offset, off_t length) {
  (void)fd, (void)mode, (void)offset, (void)length;
  errno = EOPNOTSUPP;
  return -1;
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  (void)fd, (void)mode, (void)offset, (void)length;
  errno = EOPNOTSUPP;
  return -1;
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  (void)fd, (void)offset, (void)length;
  return EOPNOTSUPP;
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  (void)fd, (void)offset, (void)length;
  return EOPNOTSUPP;
}
