#include "lock_steps.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Step { kNone, kPauseAfterTaking, kTellWhenFoundTaken, kStopBeforeLettingGo };

// Armed in one process (a forked child), for its one thread.
Step armed = Step::kNone;
int tell_fd = -1;
int go_fd = -1;
// Tells of every lock this process lets go of that it did not hold.
bool tell_wrong_unlocks = false;

// Where the board's file is mapped in this process, read when a step is
// armed: the steps act on a lock there only, never on another mutex.
struct Range {
  uintptr_t begin, end;
};
Range board_maps[8];
int board_map_count = 0;

void FindBoard(const char *board) {
  char object[128];
  std::snprintf(object, sizeof object, "/dev/shm/velkio-sim-%s", board);
  board_map_count = 0;
  FILE *maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) std::abort();
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr && board_map_count < 8) {
    char *path = std::strchr(line, '/');
    if (path == nullptr) continue;
    path[std::strcspn(path, "\n")] = '\0';
    if (std::strcmp(path, object) != 0) continue;
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line, "%lx-%lx", &begin, &end) == 2)
      board_maps[board_map_count++] = {begin, end};
  }
  std::fclose(maps);
  if (board_map_count == 0) std::abort();  // armed before attaching: a broken test
}

bool OnTheBoard(const pthread_mutex_t *mutex) {
  const auto at = reinterpret_cast<uintptr_t>(mutex);
  for (int i = 0; i < board_map_count; ++i)
    if (at >= board_maps[i].begin && at < board_maps[i].end) return true;
  return false;
}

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

// The step armed for this moment on the board's lock, disarmed as it is
// taken.
bool Take(Step step, const pthread_mutex_t *mutex) {
  if (armed != step || !OnTheBoard(mutex)) return false;
  armed = Step::kNone;
  return true;
}

void Tell(char what) {
  (void)!write(tell_fd, &what, 1);
}

}  // namespace

namespace velk_test::lock_steps {

void PauseAfterTaking(const char *board, int tell, int go) {
  FindBoard(board);
  tell_fd = tell;
  go_fd = go;
  armed = Step::kPauseAfterTaking;
}

void TellWhenFoundTaken(const char *board, int tell) {
  FindBoard(board);
  tell_fd = tell;
  tell_wrong_unlocks = true;
  armed = Step::kTellWhenFoundTaken;
}

void StopBeforeLettingGo(const char *board, int tell) {
  FindBoard(board);
  tell_fd = tell;
  armed = Step::kStopBeforeLettingGo;
}

}  // namespace velk_test::lock_steps

extern "C" int pthread_mutex_trylock(pthread_mutex_t *mutex) {
  const int result = Next(c_trylock, "pthread_mutex_trylock")(mutex);
  if ((result == 0 || result == EOWNERDEAD) && Take(Step::kPauseAfterTaking, mutex)) {
    Tell('L');
    char go = 0;
    (void)!read(go_fd, &go, 1);
  } else if (result == EBUSY && Take(Step::kTellWhenFoundTaken, mutex)) {
    Tell('B');
  }
  return result;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t *mutex) {
  if (Take(Step::kStopBeforeLettingGo, mutex)) {
    Tell('U');
    for (;;)
      pause();
  }
  const int result = Next(c_unlock, "pthread_mutex_unlock")(mutex);
  if (result != 0 && tell_wrong_unlocks && OnTheBoard(mutex)) Tell('E');
  return result;
}
