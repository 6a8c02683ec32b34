// Loops for the machine-code check of the simulated library to judge (--sim);
// never run. A small board and bench of the same names as the library's: an
// access adds a bus cycle and calls the board's rare step only when an event
// falls due.
#include <cstdint>

namespace velk::sim {

struct Board {
  [[gnu::noinline]] void RunEvents() { next_event += 1000; }
  uint16_t Read16(uint16_t port) {
    now += 1000;
    if (now >= next_event) [[unlikely]]
      RunEvents();
    return static_cast<uint16_t>(now ^ port);
  }
  uint64_t now = 0;
  uint64_t next_event = 0;
};

Board board;

struct Bench {
  uint16_t InlineRead16(uint16_t port) {
    ++count;
    return board.Read16(port);
  }
  [[gnu::noinline]] uint16_t Read16(uint16_t port) { return InlineRead16(port); }
  uint64_t count = 0;
};

Bench bench;

[[gnu::noinline]] void Note(uint16_t value) {
  asm volatile("" : : "r"(value) : "memory");
}

}  // namespace velk::sim

using velk::sim::bench;

// Passes: the access is inlined; the loop calls only the board's rare step.
extern "C" [[gnu::visibility("default")]] void InlineAccess(uint16_t *buffer, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k)
    buffer[k] = bench.InlineRead16(0x302);
}

// Fails: the loop calls the bench's access instead of making it.
extern "C" [[gnu::visibility("default")]] void AccessOutOfLine(uint16_t *buffer, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k)
    buffer[k] = bench.Read16(0x302);
}

// Fails: the access is inlined, but the loop calls something else as well.
extern "C" [[gnu::visibility("default")]] void OtherCallInLoop(uint16_t *buffer, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    buffer[k] = bench.InlineRead16(0x302);
    velk::sim::Note(buffer[k]);
  }
}
