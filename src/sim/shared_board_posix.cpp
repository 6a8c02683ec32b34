// Shared boards on POSIX systems: a board's state in a named shared-memory
// object (/dev/shm/velkio-sim-NAME on Linux), guarded by a process-shared,
// robust mutex that every access and setting takes.
//
// The object holds, page-aligned: a header (a ready mark, the layout it was
// made with, the lock), the board's state (plain data, no pointers) and the
// recordings' slots, one per channel. A process made for another layout
// (i386 and x86-64 lay out the state differently) refuses the board rather
// than misread it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/export.h"
#include "sim/board.h"
#include "sim/signals.h"
#include "velkio_sim.h"

namespace velk::sim {

namespace {

static_assert(std::is_trivially_copyable_v<Board>, "the board's state must be plain data");
static_assert(std::atomic<uint32_t>::is_always_lock_free);

constexpr uint32_t kReadyMark = 0x564B5342;  // set last, once the board is whole
constexpr uint32_t kLayoutVersion = 1;
constexpr size_t kPage = 4096;
constexpr size_t kNameMax = 64;

struct Header {
  std::atomic<uint32_t> ready;
  // The layout, compared by every process that attaches. These lie ahead of
  // the lock, at the same offsets for every layout.
  uint32_t version;
  uint32_t board_size;
  uint32_t pointer_size;
  uint32_t recording_capacity;
  pthread_mutex_t lock;
};
static_assert(sizeof(Header) <= kPage);

constexpr size_t RoundUp(size_t n) {
  return (n + kPage - 1) / kPage * kPage;
}
constexpr size_t kBoardOffset = kPage;
constexpr size_t kRecordingsOffset = kBoardOffset + RoundUp(sizeof(Board));
constexpr size_t kMappingSize =
    kRecordingsOffset + Recordings::kChannels * Recordings::kSharedCapacity * sizeof(double);

bool SameLayout(const Header &h) {
  return h.version == kLayoutVersion && h.board_size == sizeof(Board) &&
         h.pointer_size == sizeof(void *) && h.recording_capacity == Recordings::kSharedCapacity;
}

// The mapping this process is attached to, if any.
void *mapping = nullptr;
Header *header = nullptr;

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

void Pause() {
  const timespec pause{0, 1000000};  // 1 ms
  nanosleep(&pause, nullptr);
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

// Waits (up to 2 s) for the process that created the object to finish it,
// then checks that it was made for this layout. Sets errno on failure.
bool WaitUntilReady(int fd) {
  for (int tries = 0; tries < 2000; ++tries, Pause()) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (static_cast<size_t>(st.st_size) < kPage) continue;
    void *first = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
    if (first == MAP_FAILED) return false;
    const auto *h = static_cast<const Header *>(first);
    const bool ready = h->ready.load(std::memory_order_acquire) == kReadyMark;
    const bool same = ready && SameLayout(*h) && static_cast<size_t>(st.st_size) == kMappingSize;
    munmap(first, kPage);
    if (!ready) continue;
    if (!same) errno = EPROTO;
    return same;
  }
  errno = ETIMEDOUT;
  return false;
}

// Opens or creates the board called name and maps it. Returns the mapping,
// or nullptr with errno set.
void *Open(const char *name) {
  char object[kNameMax + 16];
  ObjectName(name, object);
  bool created = true;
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
  const int error = errno;
  close(fd);
  errno = error;
  return base == MAP_FAILED ? nullptr : base;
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
    void *base = Open(name);
    if (base == nullptr) return -1;
    device = {std::launder(reinterpret_cast<Board *>(static_cast<char *>(base) + kBoardOffset)),
              true};
    recordings.Share(reinterpret_cast<double *>(static_cast<char *>(base) + kRecordingsOffset));
    if (mapping != nullptr) munmap(mapping, kMappingSize);
    mapping = base;
    header = static_cast<Header *>(base);
    return 0;
  }
  if (mapping != nullptr) munmap(mapping, kMappingSize);
  mapping = nullptr;
  header = nullptr;
  return 0;
}

// The board named by VELKIO_SIM_BOARD, attached as the library loads. The
// variable is ignored in secure-execution mode; a board that cannot be
// attached leaves the process on its own board.
struct AttachAtLoad {
  AttachAtLoad() {
    const char *name = secure_getenv("VELKIO_SIM_BOARD");
    if (name != nullptr && *name != '\0') (void)Attach(name);
  }
};

AttachAtLoad attach_at_load;

}  // namespace

void LockSharedBoard() {
  // A holder that died leaves the lock to the next process; the board keeps
  // what its last access left.
  if (pthread_mutex_lock(&header->lock) == EOWNERDEAD) pthread_mutex_consistent(&header->lock);
}

void UnlockSharedBoard() {
  pthread_mutex_unlock(&header->lock);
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
  return shm_unlink(object) == 0 ? 0 : -1;
}

VELK_API int velk_sim_shared(void) {
  return velk::sim::device.shared ? 1 : 0;
}
