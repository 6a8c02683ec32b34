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
constexpr uint32_t kLayoutVersion = 4;
constexpr size_t kPage = 4096;
// In Header::lent: the board is being asked back from its owner.
constexpr uint32_t kRecalled = 0x80000000;
// Tokens are byte offsets into the board's file: kept within a 32-bit off_t.
constexpr uint32_t kTokenMask = 0x3FFFFFFF;
// Tokens run from 1 to kOwners: processes attached beyond that many at once
// are never lent the board.
constexpr uint32_t kOwners = 64;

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
  // kRecalled set while another, holding the lock, asks for the board back.
  std::atomic<uint32_t> lent;
  // The process that took the lock last and how many times in a row: a
  // process alone on the board is lent it.
  std::atomic<uint32_t> last_taker;
  std::atomic<uint32_t> run;
  // For each token (busy[token - 1]), nonzero while its process is inside an
  // access as the board's owner. A word for each: a process that lost the
  // loan while it was entering marks itself, finds the board gone and clears
  // the mark, all in its own word, never in the new owner's.
  std::atomic<uint32_t> busy[kOwners];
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
