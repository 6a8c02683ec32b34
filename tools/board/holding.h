// Holding the board for as long as a run drives it, so that two runs (or a
// run and an application) never drive one board at once: the simulated board
// through its library (velk_sim_hold), the real board through a lock file per
// base address. A board another process holds is refused with one sentence
// naming the holder, or waited for (--wait-board).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "files/trusted.h"

namespace velk::tool {

// Where the lock files of the real boards live: fixed when the tool is built,
// never taken from the environment.
inline constexpr const char *kLockDirectory = "/run/lock";

// The lock file of the real board at base: /run/lock/velkio-0xBASE, the base
// in lower-case hex as the tool writes bases.
std::string HardwareLockFile(uint16_t base);

// A board's holder, as far as this process can tell.
struct BoardHolder {
  bool held = false;
  pid_t pid = 0;        // 0: a process this one cannot see
  std::string command;  // escaped and bounded; "" where not known
};

// "process 4242 (velkio acquire -n 10)", or "another process".
std::string HolderText(const BoardHolder &holder);

// How to hold one board, for HoldBoard.
struct BoardHold {
  std::string board;   // "the simulated board NAME", "the board at 0x300"
  std::string remedy;  // what else to do than wait, ending the refusal; may be ""
  // Tries the hold, waiting with true: 0, EWOULDBLOCK where another holds
  // it, or another errno value.
  std::function<int(bool wait)> take;
  std::function<BoardHolder()> find;
};

// Holds the board, or throws Failure with one sentence naming the holder
// (pid and command line) and the remedy. With wait, says once on standard
// error that it waits, and for whom, and waits.
void HoldBoard(const BoardHold &hold, bool wait);

// Holds the real board at base for as long as the descriptor returned stays
// open: an exclusive flock(2) on its lock file, which is opened as the user
// who runs the tool (not with the privilege it may have been given), never
// through a symbolic link nor blocking on a FIFO, and made, readable by all,
// where missing. Throws Failure with one sentence for a lock file that is
// not a regular file or cannot be opened, a missing lock directory, or a
// board held by another process (see HoldBoard).
Descriptor HoldHardwareBoard(uint16_t base, bool wait);

}  // namespace velk::tool
