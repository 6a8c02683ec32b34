// Shared boards on POSIX systems: a board's state in a named shared-memory
// object (/dev/shm/velkio-sim-NAME on Linux), guarded by a process-shared,
// robust mutex that every access and setting takes, unless the board is lent.
//
// Lending: taking the mutex costs a process alone on the board several times
// the access itself. So a process that takes it many times in a row is lent
// the board: it then enters each access inline with two plain stores and two
// loads (busy, check that nobody asks the board back, ..., not busy), no
// atomic instruction (EnterLoan in board.h). Another process that wants the board takes the mutex,
// asks for it back (recall), and makes every thread of the system pass a memory barrier
// (membarrier(2), a few microseconds): from then on the owner's next access sees the request and
// takes the mutex like anyone, and one it was already making shows as busy until it ends. So
// ownership moves only when another process asks, and every access stays whole. Each process that
// may be lent the board holds a lock on one byte of the board's file, its token: the kernel lets go
// of it when the process dies, so that a dead owner is told from a busy one. Each token has a busy
// word of its own: a process held up between its look at the loan and its mark, which finds on
// its second look that the board moved on, clears only its own mark, never a later owner's. Where
// the system has no such barrier or byte locks, no process is lent the board, and every access
// takes the mutex.
//
// A process made for another layout (i386 and x86-64 lay out the state
// differently) refuses the board rather than misread it. Any process of the
// user can write into the object, so a board is checked whole before it is
// used, and what the board's code reads from it is bounded where it is used.
// A lock whose holder makes no progress ends the wait with one sentence
// rather than a hang.
//
// The board's file stays open while the process is attached: a process that
// drives the board holds it through that descriptor (core/hold.h), so that
// two never drive one board at once unknowingly.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/membarrier.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/export.h"
#include "core/hold.h"
#include "sim/board.h"
#include "sim/shared_layout.h"
#include "sim/signals.h"
#include "velkio_sim.h"

namespace velk::sim {

namespace {

using shared::Header;
using shared::kBoardOffset;
using shared::kLayoutVersion;
using shared::kMappingSize;
using shared::kOwners;
using shared::kPage;
using shared::kReadyMark;
using shared::kRecalled;
using shared::kRecordingsOffset;
using shared::kTokenMask;

static_assert(std::is_trivially_copyable_v<Board>, "the board's state must be plain data");
static_assert(std::atomic<uint32_t>::is_always_lock_free);

constexpr size_t kNameMax = 64;
constexpr int64_t kNsPerSecond = 1000000000;
// A creator sizes and fills a new board within microseconds: one left
// unfinished for this long (since it last changed) was not being made.
constexpr int64_t kCreationNs = 2 * kNsPerSecond;
// A holder of the lock that lets nobody else take it for this long, its
// board's work standing still, makes no progress: stopped, or a lock word
// naming a thread that never lets go.
constexpr int64_t kStuckNs = 3 * kNsPerSecond;
constexpr int64_t kWaitSliceNs = kNsPerSecond / 10;
// Locks a process takes in a row, nobody else taking one between, before it
// is lent the board.
constexpr uint32_t kRunToLend = 64;
// Looks at a busy owner before the recall starts to sleep between looks.
constexpr unsigned kRecallSpins = 4096;
// The token of a process that has none: no value Header::lent takes.
constexpr uint32_t kNoToken = 0xFFFFFFFF;

bool SameLayout(const Header &h) {
  return h.version == kLayoutVersion && h.board_size == sizeof(Board) &&
         h.pointer_size == sizeof(void *) && h.recording_capacity == Recordings::kSharedCapacity;
}

// The mapping this process is attached to, if any, the board's file, kept
// open for the hold, and the board's name.
void *mapping = nullptr;
Header *header = nullptr;
int board_fd = -1;
char board_name[kNameMax + 1];

// Words for the loan to point at while no shared board is attached.
std::atomic<uint32_t> no_board_lent{0};
std::atomic<uint32_t> no_owner_busy{0};

// This process's part in the lending of the board it is attached to, besides
// its token (loan.token).
struct Lending {
  int may_own = 0;  // 1: it may be lent the board; -1: never; 0: not yet known
  // A forked child shares its parent's descriptors, and so its token's lock:
  // it is never lent the board and cannot tell whether an owner died.
  bool tells_death = true;
  bool owned_access = false;  // the setting under way entered as the board's owner
};
Lending lending;

}  // namespace

constinit Loan loan{&no_board_lent, &no_owner_busy, kNoToken};

namespace {

Board &BoardAt(Header &h) {
  return *std::launder(reinterpret_cast<Board *>(reinterpret_cast<char *>(&h) + kBoardOffset));
}

int64_t NowNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

timespec Timespec(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  t.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return t;
}

// Takes the lock, waiting at most until deadline_ns (on the clock the lock
// waits by).
int LockBy(pthread_mutex_t &lock, int64_t deadline_ns) {
  const timespec deadline = Timespec(deadline_ns);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
  return pthread_mutex_clocklock(&lock, CLOCK_MONOTONIC, &deadline);
#else
  return pthread_mutex_timedlock(&lock, &deadline);
#endif
}

int64_t LockClockNs() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
  return NowNs(CLOCK_MONOTONIC);
#else
  return NowNs(CLOCK_REALTIME);
#endif
}

// The wait for a shared board's lock held by another: in slices, watching the
// count of acquisitions and the board's work. Returns what taking the lock returned (0 or
// EOWNERDEAD with the lock held, or the error of a damaged lock), or EDEADLK
// once the lock has stayed held for kStuckNs with nobody else taking it.
int WaitForSharedLock(Header &h) {
  const auto &board =
      *std::launder(reinterpret_cast<const Board *>(reinterpret_cast<char *>(&h) + kBoardOffset));
  // Another taking the lock, or its holder working through a long access.
  const auto progress = [&h, &board] {
    return std::pair(h.acquisitions.load(std::memory_order_relaxed), board.Work());
  };
  auto seen = progress();
  int64_t progress_ns = LockClockNs();
  for (;;) {
    const int result = LockBy(h.lock, LockClockNs() + kWaitSliceNs);
    if (result != ETIMEDOUT) return result;
    const auto now = progress();
    const int64_t now_ns = LockClockNs();
    if (now != seen) {
      seen = now;
      progress_ns = now_ns;
    } else if (now_ns - progress_ns >= kStuckNs) {
      return EDEADLK;
    }
  }
}

// Takes the lock of the board at h: 0 with it held, else EDEADLK (a holder
// that makes no progress) or the error of a damaged lock. A holder that died
// leaves the board as its last access left it, the times of the next events
// worked out again in case it died changing them.
int TakeLock(Header &h) {
  int result = pthread_mutex_trylock(&h.lock);
  if (result == EBUSY) [[unlikely]]
    result = WaitForSharedLock(h);
  if (result == EOWNERDEAD) [[unlikely]] {
    pthread_mutex_consistent(&h.lock);
    std::launder(reinterpret_cast<Board *>(reinterpret_cast<char *>(&h) + kBoardOffset))
        ->Recompute();
    result = 0;
  }
  // Only the holder writes the count: no atomic read-modify-write needed.
  if (result == 0)
    h.acquisitions.store(h.acquisitions.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
  return result;
}

void Pause() {
  const timespec pause{0, 1000000};  // 1 ms
  nanosleep(&pause, nullptr);
}

int Membarrier([[maybe_unused]] int command) {
#if defined(__linux__) && defined(__NR_membarrier)
  return static_cast<int>(syscall(__NR_membarrier, command, 0, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Makes every thread of every process lent a board pass a full memory
// barrier: false where the system cannot.
bool BarrierEverywhere() {
#ifdef __linux__
  return Membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED) == 0 || Membarrier(MEMBARRIER_CMD_GLOBAL) == 0;
#else
  return false;
#endif
}

#ifdef F_OFD_SETLK
struct flock TokenByte(uint32_t token, short type) {
  struct flock byte {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(token);
  byte.l_len = 1;
  return byte;
}
#endif

// A token of this process's own, its byte of the board's file locked through
// fd for as long as fd's description stays open; kNoToken where none can be
// had (every token held by a live process). The lock alone tells which are
// free: a token is taken anew only once the process that held it is gone.
uint32_t TakeToken([[maybe_unused]] int fd) {
#ifdef F_OFD_SETLK
  for (uint32_t token = 1; token <= kOwners; ++token) {
    struct flock byte = TokenByte(token, F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &byte) == 0) return token;
    if (errno != EAGAIN && errno != EACCES) return kNoToken;
  }
#endif
  return kNoToken;
}

// Whether the process that held token is gone (its byte no longer locked).
// Where that cannot be told, it is not.
bool TokenGone([[maybe_unused]] int fd, [[maybe_unused]] uint32_t token) {
#ifdef F_OFD_GETLK
  if (!lending.tells_death) return false;
  struct flock byte = TokenByte(token, F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &byte) == 0 && byte.l_type == F_UNLCK;
#else
  return false;
#endif
}

// The word that says the process holding token is inside an access as the
// board's owner; nullptr for a value no process holds as its token.
std::atomic<uint32_t> *BusyWord(Header &h, uint32_t token) {
  return token >= 1 && token <= kOwners ? &h.busy[token - 1] : nullptr;
}

// Takes the board at h back from owner, which it is lent to; called with the
// lock held. Returns 0 with the board lent to nobody, or EDEADLK where the
// owner stays inside one access making no progress (the recall withdrawn).
// An owner that died inside an access leaves the board as it left it, the
// times of the next events worked out again, as a holder of the lock does.
int Recall(Header &h, int fd, uint32_t owner) {
  std::atomic<uint32_t> *const owner_busy = BusyWord(h, owner);
  if (owner_busy == nullptr) {  // a damaged word: no process enters by it
    h.lent.store(0, std::memory_order_release);
    return 0;
  }
  const uint32_t recalled = owner | kRecalled;
  h.lent.store(recalled, std::memory_order_relaxed);
  // After the barrier, every access the owner begins sees the recall; one it
  // began before shows as busy.
  const bool barrier = BarrierEverywhere();
  Board &board = BoardAt(h);
  uint32_t work = board.Work();
  int64_t progress_ns = NowNs(CLOCK_MONOTONIC);
  for (unsigned looks = 0;; ++looks) {
    const bool busy = owner_busy->load(std::memory_order_acquire) != 0;
    // The owner gives the board back itself once it has seen the recall:
    // without a barrier, only that tells it no longer enters.
    if (h.lent.load(std::memory_order_acquire) != recalled || (barrier && !busy)) break;
    if (looks < kRecallSpins) continue;
    if (TokenGone(fd, owner)) {
      if (busy) board.Recompute();
      break;
    }
    const int64_t now_ns = NowNs(CLOCK_MONOTONIC);
    if (board.Work() != work) {
      work = board.Work();
      progress_ns = now_ns;
    } else if (now_ns - progress_ns >= kStuckNs) {
      uint32_t asked = recalled;
      h.lent.compare_exchange_strong(asked, owner, std::memory_order_relaxed);
      return EDEADLK;
    }
    Pause();
  }
  owner_busy->store(0, std::memory_order_relaxed);
  h.lent.store(0, std::memory_order_release);
  return 0;
}

// Takes the lock of the board at h and, where the board is lent to a process
// other than token's, takes it back: 0 with the lock held, else EDEADLK or
// the error of a damaged lock, the lock not held.
int TakeBoard(Header &h, int fd, uint32_t token) {
  int result = TakeLock(h);
  if (result != 0) return result;
  const uint32_t lent = h.lent.load(std::memory_order_relaxed);
  const uint32_t owner = lent & kTokenMask;
  if (owner != 0 && owner != token) {
    result = Recall(h, fd, owner);
    if (result != 0) pthread_mutex_unlock(&h.lock);
  } else if (lent != owner) {
    h.lent.store(owner, std::memory_order_relaxed);  // a recall left by a process that ended asking
  }
  return result;
}

// Whether this process may be lent the board at h: the first time, it
// registers for the barrier and takes a token, and with it its busy word; its
// loan looks at the board's word from then on.
bool MayOwn(Header &h) {
  if (lending.may_own == 0) {
#ifdef __linux__
    const bool registered = Membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED) == 0;
#else
    const bool registered = false;
#endif
    const uint32_t token = registered ? TakeToken(board_fd) : kNoToken;
    lending.may_own = token != kNoToken ? 1 : -1;
    if (token != kNoToken) loan = {&h.lent, BusyWord(h, token), token};
  }
  return lending.may_own > 0;
}

// Counts this process's run of locks on the board at h, whose lock it holds,
// and lends it the board once the run is long enough.
void CountRun(Header &h) {
  if (!MayOwn(h)) {
    h.last_taker.store(0, std::memory_order_relaxed);
    return;
  }
  const uint32_t token = loan.token;
  const bool again = h.last_taker.load(std::memory_order_relaxed) == token;
  const uint32_t run = again ? h.run.load(std::memory_order_relaxed) + 1 : 1;
  h.last_taker.store(token, std::memory_order_relaxed);
  h.run.store(run, std::memory_order_relaxed);
  if (run >= kRunToLend && h.lent.load(std::memory_order_relaxed) == 0) {
    loan.busy->store(0, std::memory_order_relaxed);
    h.lent.store(token, std::memory_order_relaxed);
  }
}

// Gives the board back where this process is its owner, outside any access.
void GiveBack() {
  if (header == nullptr || loan.token == kNoToken) return;
  for (uint32_t lent : {loan.token, loan.token | kRecalled})
    if (header->lent.compare_exchange_strong(lent, 0, std::memory_order_acq_rel)) return;
}

bool ValidName(const char *name) {
  const size_t length = std::strlen(name);
  if (length == 0 || length > kNameMax || name[0] == '.') return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void ObjectName(const char *name, char (&out)[kNameMax + 16]) {
  std::strcpy(out, "/velkio-sim-");
  std::strcat(out, name);
}

// Makes a new board's header, lock and power-on state; the ready mark last.
bool Initialise(void *base) {
  auto *h = new (base) Header{};
  h->version = kLayoutVersion;
  h->board_size = sizeof(Board);
  h->pointer_size = sizeof(void *);
  h->recording_capacity = Recordings::kSharedCapacity;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&h->lock, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (!ok) return false;
  new (static_cast<char *>(base) + kBoardOffset) Board();
  h->ready.store(kReadyMark, std::memory_order_release);
  return true;
}

// Whether a board file not yet ready may still be one its creator is making:
// a creator sizes it and marks it ready within microseconds of creating it.
bool MayBeInTheMaking(const struct stat &st) {
  const int64_t changed_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
  return NowNs(CLOCK_REALTIME) - changed_ns < kCreationNs;
}

// What the board file fd holds: 0 for a board of this layout, ready; EPROTO
// for one another layout made; EINPROGRESS for one that may be in the making;
// EBADMSG for anything else (a size or header no creator leaves); or an
// error of the system's calls.
int Inspect(int fd, const struct stat &st) {
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return EINPROGRESS;  // created, not sized yet
  if (size < kPage) return EBADMSG;
  void *first = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
  if (first == MAP_FAILED) return errno;
  const auto *h = static_cast<const Header *>(first);
  const uint32_t ready = h->ready.load(std::memory_order_acquire);
  int result = 0;
  if (ready == 0)
    result = EINPROGRESS;  // sized, not yet filled in
  else if (ready != kReadyMark)
    result = EBADMSG;
  else if (!SameLayout(*h))
    result = EPROTO;
  else if (size != kMappingSize)
    result = EBADMSG;
  munmap(first, kPage);
  return result;
}

// Waits for the process that created the object to finish it, while it may
// still be making it, then checks that it was made for this layout. Sets
// errno on failure: EPROTO for another layout, EBADMSG for a damaged board.
bool WaitUntilReady(int fd) {
  // Bounded on its own too: a file changed in the future (a clock set back)
  // would seem in the making for ever.
  const int64_t give_up_ns = NowNs(CLOCK_MONOTONIC) + kCreationNs;
  for (;; Pause()) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    const int found = Inspect(fd, st);
    if (found == EINPROGRESS && MayBeInTheMaking(st) && NowNs(CLOCK_MONOTONIC) < give_up_ns)
      continue;
    errno = found == EINPROGRESS ? EBADMSG : found;
    return found == 0;
  }
}

// Opens or creates the board called name and maps it. Returns the mapping,
// its file's descriptor in fd, or nullptr with errno set; created tells which.
void *Open(const char *name, bool &created, int &board) {
  char object[kNameMax + 16];
  ObjectName(name, object);
  created = true;
  int fd = shm_open(object, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = shm_open(object, O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) return nullptr;
  void *base = MAP_FAILED;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // errno set
  } else if (st.st_uid != geteuid()) {
    errno = EPERM;  // another user's board
  } else if (created) {
    if (ftruncate(fd, static_cast<off_t>(kMappingSize)) == 0)
      base = mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base != MAP_FAILED && !Initialise(base)) {
      munmap(base, kMappingSize);
      base = MAP_FAILED;
      errno = ENOTSUP;
    }
    if (base == MAP_FAILED) shm_unlink(object);
  } else if (WaitUntilReady(fd)) {
    base = mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (base != MAP_FAILED) {
    board = fd;
    return base;
  }
  const int error = errno;
  close(fd);
  errno = error;
  return nullptr;
}

// Checks a board another process made, whole, under its lock: 0, EDEADLK
// where its lock's holder makes no progress, or EBADMSG for a damaged board
// or lock.
int CheckWhole(void *base, int fd) {
  auto &h = *static_cast<Header *>(base);
  const int locked = TakeBoard(h, fd, kNoToken);
  if (locked != 0) return locked == EDEADLK ? EDEADLK : EBADMSG;
  const auto *board =
      std::launder(reinterpret_cast<const Board *>(static_cast<char *>(base) + kBoardOffset));
  const bool whole = SameLayout(h) && board->Valid(Recordings::kSharedCapacity);
  pthread_mutex_unlock(&h.lock);
  return whole ? 0 : EBADMSG;
}

// A process enters as the board's owner only by its own token: until it has
// one, its loan looks at a word of its own, never lent, rather than at the
// board's. (Any process of the user may write the board's word, and one
// holding kNoToken would otherwise let a process with no token at all enter
// every access without the lock.)
void LendNothing() {
  loan = {&no_board_lent, &no_owner_busy, kNoToken};
}

// A forked child keeps its parent's mapping and descriptors until it
// attaches anew, but not its part in the lending.
void InForkedChild() {
  LendNothing();
  lending = Lending{};
  lending.may_own = -1;
  lending.tells_death = false;
}

// This process afresh in the lending of the board it has just attached to (or
// of none): it has no token there yet.
void StartLending() {
  lending = Lending{};
  LendNothing();
}

int Attach(const char *name) {
  if (name == nullptr || *name == '\0') {
    device = {&private_board, false};
    recordings.Share(nullptr);
  } else {
    if (!ValidName(name)) {
      errno = EINVAL;
      return -1;
    }
    bool created = false;
    int fd = -1;
    void *base = Open(name, created, fd);
    if (base == nullptr) return -1;
    if (const int error = created ? 0 : CheckWhole(base, fd)) {
      munmap(base, kMappingSize);
      close(fd);
      errno = error;
      return -1;
    }
    device = {std::launder(reinterpret_cast<Board *>(static_cast<char *>(base) + kBoardOffset)),
              true};
    recordings.Share(reinterpret_cast<double *>(static_cast<char *>(base) + kRecordingsOffset));
    // Leaving the board it was on gives it back and lets go of any hold on it.
    GiveBack();
    if (mapping != nullptr) munmap(mapping, kMappingSize);
    if (board_fd >= 0) close(board_fd);
    mapping = base;
    header = static_cast<Header *>(base);
    board_fd = fd;
    StartLending();
    std::strcpy(board_name, name);
    static const int forks_told = pthread_atfork(nullptr, nullptr, InForkedChild);
    (void)forks_told;
    return 0;
  }
  GiveBack();
  if (mapping != nullptr) munmap(mapping, kMappingSize);
  if (board_fd >= 0) close(board_fd);
  mapping = nullptr;
  header = nullptr;
  board_fd = -1;
  StartLending();
  return 0;
}

// Writes text, of length bytes as snprintf counted them, on standard error
// (cut to text's size where it did not fit).
template <size_t N>
void Say(const char (&text)[N], int length) {
  if (length <= 0) return;
  const size_t size = length < static_cast<int>(N) ? static_cast<size_t>(length) : N - 1;
  (void)!write(STDERR_FILENO, text, size);
}

// An access to the shared board cannot fail: it has no error to return, a
// made-up value would pass for the board's, and going on without the lock
// would corrupt the board for every process. So a lock that cannot be taken
// ends the process, with one sentence saying why and what to do. _exit, not
// exit: handlers run at exit would take the lock again.
[[noreturn]] void GiveUp(int error) {
#ifdef __linux__
  const char *place = "/dev/shm/velkio-sim-";
#else
  const char *place = "/velkio-sim-";
#endif
  char text[512];
  const int length =
      error == EDEADLK
          ? std::snprintf(text, sizeof text,
                          "velkio-sim: the simulated board %s (%s%s) stays locked by a process "
                          "that makes no progress; end that process, or remove the board with "
                          "velkio sim --remove %s\n",
                          board_name, place, board_name, board_name)
          : std::snprintf(text, sizeof text,
                          "velkio-sim: the lock of the simulated board %s (%s%s) is damaged "
                          "(%s); remove the board with velkio sim --remove %s\n",
                          board_name, place, board_name, std::strerror(error), board_name);
  Say(text, length);
  _exit(1);
}

// "process PID (COMMAND)" for a holder, or "another process" where its
// process cannot be seen.
template <size_t N>
void HolderText(const hold::Holder &holder, char (&out)[N]) {
  if (holder.pid == 0)
    std::snprintf(out, N, "another process");
  else if (holder.command[0] == '\0')
    std::snprintf(out, N, "process %ld", static_cast<long>(holder.pid));
  else
    std::snprintf(out, N, "process %ld (%s)", static_cast<long>(holder.pid), holder.command);
}

// Holds the board attached at load, or ends the process with one sentence
// naming the holder: an application that went on without the board would
// mix its settings and samples with the holder's, unseen. With wait, says
// once that it waits, and waits.
void HoldAtLoad(bool wait) {
  hold::Holder holder;
  int error =
      hold::TakeOrFindHolder([](bool wait_for_it) { return hold::Take(board_fd, wait_for_it); },
                             [] { return hold::FindHolder(board_fd); }, holder);
  if (error == EWOULDBLOCK) {
    char who[hold::kCommandSize + 32];
    HolderText(holder, who);
    char text[hold::kCommandSize + 320];
    if (!wait) {
      Say(text, std::snprintf(text, sizeof text,
                              "velkio-sim: the simulated board %s is held by %s; wait for it "
                              "with VELKIO_SIM_WAIT=1, or use another board with "
                              "VELKIO_SIM_BOARD=NAME\n",
                              board_name, who));
      _exit(1);
    }
    Say(text, std::snprintf(text, sizeof text,
                            "velkio-sim: waiting for the simulated board %s, held by %s\n",
                            board_name, who));
    error = hold::Take(board_fd, true);
  }
  if (error != 0) {
    char text[256];
    Say(text,
        std::snprintf(text, sizeof text, "velkio-sim: cannot hold the simulated board %s (%s)\n",
                      board_name, std::strerror(error)));
    _exit(1);
  }
}

// The board named by VELKIO_SIM_BOARD, attached and held as the library
// loads, waited for where VELKIO_SIM_WAIT is 1. The variables are ignored in
// secure-execution mode; a board that cannot be attached leaves the process
// on its own board.
struct AttachAtLoad {
  AttachAtLoad() {
    const char *name = secure_getenv("VELKIO_SIM_BOARD");
    if (name == nullptr || *name == '\0' || Attach(name) != 0) return;
    const char *wait = secure_getenv("VELKIO_SIM_WAIT");
    HoldAtLoad(wait != nullptr && std::strcmp(wait, "1") == 0);
  }
};

AttachAtLoad attach_at_load;

}  // namespace

namespace {

// Enters the board with its lock, taking it back from its owner where it is
// lent, or ends the process with one sentence.
[[gnu::noinline]] void EnterLocked(Header &h) {
  // Asked for the board back: given back before the wait for the lock, for a
  // recaller that has no barrier to wait behind.
  uint32_t recalled = loan.token | kRecalled;
  if (loan.token != kNoToken && h.lent.load(std::memory_order_relaxed) == recalled)
    h.lent.compare_exchange_strong(recalled, 0, std::memory_order_acq_rel);
  const int result = TakeBoard(h, board_fd, loan.token);
  if (result != 0) [[unlikely]]
    GiveUp(result);
  CountRun(h);
}

// The base this process's port bus last opened the board at. An access with
// the lock sets it on the board; while the board is lent to this process no
// other sets another, so an owner's access leaves it as it is.
uint16_t opened_base = VELKIO_LOAD_BASE;

// An access made with the lock: where the board is not lent to this process.
template <class Access>
[[gnu::noinline]] auto LockedAccess(Access access) {
  struct Unlock {
    Header &h;
    ~Unlock() { pthread_mutex_unlock(&h.lock); }
  } unlock{*header};
  EnterLocked(unlock.h);
  Board &board = BoardAt(unlock.h);
  board.SetBase(opened_base);
  return access(board);
}

// An access to the shared board: as its owner where it is lent to this
// process, else with the lock.
template <class Access>
inline auto SharedAccess(Access access) {
  if (!EnterLoan()) [[unlikely]]
    return LockedAccess(access);
  struct Leave {
    ~Leave() { LeaveLoan(); }
  } leave;
  return access(BoardAt(*header));
}

}  // namespace

void LockSharedBoard() {
  lending.owned_access = EnterLoan();
  if (!lending.owned_access) EnterLocked(*header);
}

void UnlockSharedBoard() {
  if (lending.owned_access)
    LeaveLoan();
  else
    pthread_mutex_unlock(&header->lock);
}

void OpenSharedBoard(uint16_t base) {
  if (base == opened_base) [[likely]]
    return;
  opened_base = base;
  SharedAccess([base](Board &board) { board.SetBase(base); });
}

uint8_t SharedRead8(uint16_t port) {
  return SharedAccess([port](Board &board) { return board.Read8(port); });
}
uint16_t SharedRead16(uint16_t port) {
  return SharedAccess([port](Board &board) { return board.Read16(port); });
}
void SharedWrite8(uint16_t port, uint8_t value) {
  SharedAccess([port, value](Board &board) { board.Write8(port, value); });
}
void SharedWrite16(uint16_t port, uint16_t value) {
  SharedAccess([port, value](Board &board) { board.Write16(port, value); });
}

}  // namespace velk::sim

VELK_API int velk_sim_attach(const char *name) {
  return velk::sim::Attach(name);
}

VELK_API int velk_sim_remove(const char *name) {
  if (name == nullptr || !velk::sim::ValidName(name)) {
    errno = EINVAL;
    return -1;
  }
  char object[velk::sim::kNameMax + 16];
  velk::sim::ObjectName(name, object);
  // Removed under the hold, so that no process takes the board between the
  // look and the removal. O_NONBLOCK: a FIFO planted under the name is
  // removed, never waited on. Where the file cannot be opened (another
  // user's), the removal says why.
  const int fd = shm_open(object, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && velk::hold::Take(fd, false) != 0 && velk::hold::FindHolder(fd).pid != getpid()) {
      close(fd);
      errno = EBUSY;
      return -1;
    }
  }
  const int result = shm_unlink(object);
  const int error = errno;
  if (fd >= 0) close(fd);
  errno = error;
  return result == 0 ? 0 : -1;
}

VELK_API int velk_sim_shared(void) {
  return velk::sim::device.shared ? 1 : 0;
}

VELK_API int velk_sim_hold(int wait) {
  if (!velk::sim::device.shared) return 0;
  const int error = velk::hold::Take(velk::sim::board_fd, wait != 0);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

VELK_API int velk_sim_release(void) {
  if (velk::sim::device.shared) velk::hold::Release(velk::sim::board_fd);
  return 0;
}

VELK_API int velk_sim_holder(const char *name, velk_sim_holder_info *out) {
  if (name == nullptr || out == nullptr || !velk::sim::ValidName(name)) {
    errno = EINVAL;
    return -1;
  }
  char object[velk::sim::kNameMax + 16];
  velk::sim::ObjectName(name, object);
  // A descriptor of its own: the look may take the hold, shared, for a moment.
  // O_NONBLOCK: a FIFO planted under the name is no board, never waited on.
  const int fd = shm_open(object, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  const int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EBADMSG;
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  const velk::hold::Holder holder = velk::hold::FindHolder(fd);
  close(fd);
  *out = {};
  out->held = holder.held ? 1 : 0;
  out->pid = static_cast<int32_t>(holder.pid);
  static_assert(sizeof out->command == sizeof holder.command);
  std::memcpy(out->command, holder.command, sizeof out->command);
  return 0;
}
