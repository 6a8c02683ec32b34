#include "lock_steps.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

namespace {

enum class Step { kNone, kPauseAfterTaking, kTellWhenFoundTaken, kStopBeforeLettingGo };

// Armed in one process (a forked child), for its one thread.
Step armed = Step::kNone;
int tell_fd = -1;
int go_fd = -1;
// Tells of every lock this process lets go of that it did not hold.
bool tell_wrong_unlocks = false;

using LockFunction = int (*)(pthread_mutex_t *);

// The C library's function called name, looked up at its first use: no
// guarded static, whose guard may itself take a lock.
LockFunction Next(LockFunction &cached, const char *name) {
  LockFunction next = __atomic_load_n(&cached, __ATOMIC_RELAXED);
  if (next == nullptr) {
    next = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(&cached, next, __ATOMIC_RELAXED);
  }
  return next;
}
LockFunction c_trylock = nullptr;
LockFunction c_unlock = nullptr;

// The step armed for this moment, disarmed as it is taken.
bool Take(Step step) {
  if (armed != step) return false;
  armed = Step::kNone;
  return true;
}

void Tell(char what) {
  (void)!write(tell_fd, &what, 1);
}

}  // namespace

namespace velk_test::lock_steps {

void PauseAfterTaking(int tell, int go) {
  tell_fd = tell;
  go_fd = go;
  armed = Step::kPauseAfterTaking;
}

void TellWhenFoundTaken(int tell) {
  tell_fd = tell;
  tell_wrong_unlocks = true;
  armed = Step::kTellWhenFoundTaken;
}

void StopBeforeLettingGo(int tell) {
  tell_fd = tell;
  armed = Step::kStopBeforeLettingGo;
}

}  // namespace velk_test::lock_steps

extern "C" int pthread_mutex_trylock(pthread_mutex_t *mutex) {
  const int result = Next(c_trylock, "pthread_mutex_trylock")(mutex);
  if ((result == 0 || result == EOWNERDEAD) && Take(Step::kPauseAfterTaking)) {
    Tell('L');
    char go = 0;
    (void)!read(go_fd, &go, 1);
  } else if (result == EBUSY && Take(Step::kTellWhenFoundTaken)) {
    Tell('B');
  }
  return result;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t *mutex) {
  if (Take(Step::kStopBeforeLettingGo)) {
    Tell('U');
    for (;;)
      pause();
  }
  const int result = Next(c_unlock, "pthread_mutex_unlock")(mutex);
  if (result != 0 && tell_wrong_unlocks) Tell('E');
  return result;
}
