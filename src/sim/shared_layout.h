// The layout of a shared board's object (POSIX systems), for the library and
// for the tests and tools that look inside one.
//
// The object holds, page-aligned: a header (a ready mark, the layout it was
// made with, a progress count, the lock), the board's state (plain data, no
// pointers) and the recordings' slots, one per channel.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sim/board.h"
#include "sim/signals.h"

namespace velk::sim::shared {

constexpr uint32_t kReadyMark = 0x564B5342;  // set last, once the board is whole
constexpr uint32_t kLayoutVersion = 2;
constexpr size_t kPage = 4096;

struct Header {
  std::atomic<uint32_t> ready;
  // The layout, compared by every process that attaches. These lie ahead of
  // the lock, at the same offsets for every layout.
  uint32_t version;
  uint32_t board_size;
  uint32_t pointer_size;
  uint32_t recording_capacity;
  // Counts the times the lock was taken, by its holder: a process waiting for
  // the lock that sees the count stand still for long knows the holder makes
  // no progress.
  std::atomic<uint32_t> acquisitions;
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

}  // namespace velk::sim::shared
