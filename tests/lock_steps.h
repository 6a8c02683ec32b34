// Stops a process at a chosen moment of an access to a shared board, for the
// tests that must find it there for certain rather than by chance: the test
// program's own definitions of the lock functions come before the C
// library's, so the library's calls pass through them. Each forwards to the C
// library's and, where this process armed it, acts at the next call on the
// lock of the board named (attached already): the moment comes from the
// code, never from the machine's load.
#pragma once

namespace velk_test::lock_steps {

// The next lock taken: writes 'L' to tell, then waits for a byte on go
// before the access goes on.
void PauseAfterTaking(const char *board, int tell, int go);
// The next lock found taken by another: writes 'B' to tell, then waits for
// it as it would. From now on, a lock let go of that this process did not
// hold (the unlock fails) writes 'E'.
void TellWhenFoundTaken(const char *board, int tell);
// The next lock let go of: writes 'U' to tell and stays there, the lock held,
// until the process is killed.
void StopBeforeLettingGo(const char *board, int tell);

}  // namespace velk_test::lock_steps
