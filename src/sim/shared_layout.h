// The layout of a shared board's object (POSIX systems), for the library and
// for the tests and tools that look inside one.
//
// The object holds, page-aligned: a header (a ready mark, the layout it was
// made with, a progress count, the board's lending, the lock), the board's
// state (plain data, no pointers) and the recordings' slots, one per channel.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sim/board.h"
#include "sim/signals.h"

namespace velk::sim::shared {

constexpr uint32_t kReadyMark = 0x564B5342;  // set last, once the board is whole
constexpr uint32_t kLayoutVersion = 3;
constexpr size_t kPage = 4096;
// In Header::lent: the board is being asked back from its owner.
constexpr uint32_t kRecalled = 0x80000000;
// Tokens are byte offsets into the board's file: kept within a 32-bit off_t.
constexpr uint32_t kTokenMask = 0x3FFFFFFF;

struct Header {
  std::atomic<uint32_t> ready;
  // The layout, compared by every process that attaches. These lie ahead of
  // the lock, at the same offsets for every layout; so does the lock.
  uint32_t version;
  uint32_t board_size;
  uint32_t pointer_size;
  uint32_t recording_capacity;
  // Counts the times the lock was taken, by its holder: a process waiting for
  // the lock that sees the count stand still for long knows the holder makes
  // no progress.
  std::atomic<uint32_t> acquisitions;
  pthread_mutex_t lock;
  // The board lent to one process, which then accesses it without the lock
  // (shared_board_posix.cpp): the token of that process, 0 for none, with
  // kRecalled set while another, holding the lock, asks for the board back;
  // and nonzero while the owner is inside an access.
  std::atomic<uint32_t> lent;
  std::atomic<uint32_t> owner_busy;
  // The process that took the lock last and how many times in a row: a
  // process alone on the board is lent it.
  std::atomic<uint32_t> last_taker;
  std::atomic<uint32_t> run;
  // Tokens handed out, one to each process that attaches and may be lent the board.
  std::atomic<uint32_t> next_token;
};
static_assert(sizeof(Header) <= kPage);
static_assert(offsetof(Header, lock) == 24, "the lock where every layout has it");

constexpr size_t RoundUp(size_t n) {
  return (n + kPage - 1) / kPage * kPage;
}
constexpr size_t kBoardOffset = kPage;
constexpr size_t kRecordingsOffset = kBoardOffset + RoundUp(sizeof(Board));
constexpr size_t kMappingSize =
    kRecordingsOffset + Recordings::kChannels * Recordings::kSharedCapacity * sizeof(double);

}  // namespace velk::sim::shared
