/* Preloaded into the velkio tool by its tests: the first time the tool creates
 * one of its temporary output files (an exclusive create of a name holding
 * ".velkio-"), the signal numbered by VELKIO_TEST_SIGNAL_ON_CREATE is sent to
 * the process the moment openat returns. Puts a signal in the one window a
 * test cannot otherwise hit: between the file's creation and the tool's
 * knowing its name. */
#define _GNU_SOURCE
/* Both names are defined here: neither may stand for the other. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

typedef int (*OpenAt)(int, const char *, int, ...);

static int sent;

static int Forward(const char *symbol, int dir, const char *name, int flags, mode_t mode) {
  void *found = dlsym(RTLD_NEXT, symbol);
  OpenAt next;
  memcpy(&next, &found, sizeof next); /* ISO C has no cast between the two */
  const int fd = next(dir, name, flags, mode);
  const char *number = getenv("VELKIO_TEST_SIGNAL_ON_CREATE");
  if (fd >= 0 && !sent && number != NULL && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0 &&
      strstr(name, ".velkio-") != NULL) {
    sent = 1;
    raise(atoi(number));
  }
  return fd;
}

static mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

int openat(int dir, const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return Forward("openat", dir, name, flags, mode);
}

int openat64(int dir, const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return Forward("openat64", dir, name, flags, mode);
}
