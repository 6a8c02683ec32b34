// Holding a board for one process at a time (POSIX systems): an exclusive
// flock(2) on a file that stands for the board, the simulated board's
// shared-memory file or the real board's lock file. The kernel keeps such a
// lock per open file description and lets it go when the last descriptor of
// that description closes, the process's death included: a holder killed
// leaves no stale hold behind. Who holds a board is found in /proc/locks, its
// command line in /proc/PID/cmdline.
//
// One small internal library, linked into the simulated library and into the
// velkio tool, so that both hold and name holders alike. Compiled as the
// libraries are: no exceptions, no allocation, nothing exported.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace velk::hold {

// The room for a holder's command line, its ending NUL included; a longer one
// is cut, ending in "...".
inline constexpr size_t kCommandSize = 256;

struct Holder {
  bool held = false;
  // The holder's process, as this process's pid namespace numbers it; 0 where
  // it is not known (in another pid namespace, or ended while a process it
  // forked keeps its descriptor).
  pid_t pid = 0;
  // Its command line, arguments joined by spaces, bytes other than printable
  // ASCII and the backslash written \xNN; "" where not known.
  char command[kCommandSize] = {};
};

// Takes the hold of the file fd is open on, for fd's open file description:
// 0, or an errno value: EWOULDBLOCK where another holds it (without wait), or
// an error of flock. With wait, waits for the holder to let go. Holding twice
// through one description is holding once.
int Take(int fd, bool wait);

// Lets go of the hold taken through fd (nothing where none was).
void Release(int fd);

// Takes a hold through take(wait) (0, or an errno value) without waiting,
// or names its holder through find() (something with a held member): 0 held,
// EWOULDBLOCK with holder set where another holds it, or take's error. A
// holder gone by the time it is looked for is tried again, a few times.
template <typename TakeHold, typename FindHolderOf, typename HolderOf>
int TakeOrFindHolder(TakeHold take, FindHolderOf find, HolderOf &holder) {
  constexpr int kLooks = 3;
  int error = take(false);
  for (int looks = 0; error == EWOULDBLOCK; ++looks) {
    holder = find();
    if (holder.held || looks == kLooks) break;
    error = take(false);
  }
  return error;
}

// Who holds the file fd is open on. fd must be a descriptor of this process's
// own open, never one it holds through: where /proc/locks shows no holder the
// hold is tried for a moment, shared, through fd, to tell a holder hidden
// from this process (another pid namespace) from none.
Holder FindHolder(int fd);

}  // namespace velk::hold
