/*
 * Hand-written loops that make a block operation's bus accesses directly on the simulated bench,
 * each with every access inlined, to serve as the floor the library's calls are compared with.
 * Each entry point derives its ports from the base, selects the channel, starts the 8254 pacer
 * when the block is paced, turns interrupts off and drops one data read before storing samples.
 * Paced loops poll the status port's ready bit for a bounded number of reads and leave through
 * Close, which turns interrupts back on and reprograms counter 0 whatever the status. FastBurst
 * and OutputBlock time themselves with delay-port reads instead, and ChannelList never touches
 * interrupts or the pacer.
 */
#include "minimal_loops.h"

#include <algorithm>

#include "core/codings.h"
#include "sim/bench.h"
#include "velkio.h"

namespace velk_bench::minimal {

namespace {

using velk::ToDaWord;
using velk::ToSample;
using velk::sim::bench;

constexpr uint16_t kDelayPort = VELKIO_DELAY_PORT;
constexpr uint16_t kReady = 0x80;
constexpr uint16_t kTrigger = 0xFFFF;
constexpr uint16_t kTimeout = VELKIO_TIMEOUT_STATUS;
constexpr uint32_t kPacedBudget = VELKIO_PACED_POLL_BUDGET;
constexpr uint32_t kSearchBudget = VELKIO_TRIGGER_SEARCH_BUDGET;

// 8254 control word: counter, read/load low then high byte, mode, binary.
constexpr uint8_t TimerControl(unsigned counter, unsigned mode) {
  // Counter in bits 7-6, mode in bits 3-1, with 0x30 for low-then-high byte access; counter 1 in
  // mode 2 gives 0x30 | 0x40 | 0x04 = 0x74.
  return static_cast<uint8_t>(0x30 | counter << 6 | mode << 1);
}

// Word-wide registers at fixed offsets from the base: status +0, data +2, D/A +6, counters 0 and 1
// at +8 and +10, timer control at +14.
struct Ports {
  explicit Ports(uint16_t base)
      : status(base),
        data(static_cast<uint16_t>(base + 2)),
        da(static_cast<uint16_t>(base + 6)),
        counter0(static_cast<uint16_t>(base + 8)),
        counter1(static_cast<uint16_t>(base + 10)),
        timer_control(static_cast<uint16_t>(base + 14)) {}
  uint16_t status, data, da, counter0, counter1, timer_control;
};

void Delay() {
  (void)bench.Read8(kDelayPort);
}

// The image keeps its high nibble and the channel fills the low one: image 0x35 with channel 0x12
// gives 0x32, so channels above 15 lose their high bits.
uint8_t Control(uint8_t image, uint16_t channel) {
  return static_cast<uint8_t>((image & 0xF0) | (channel & 0x0F));
}

// The channel selected while the present one converts, wrapping from the last back to channels[0]
// so that a scan's final conversion sets up the next scan's first.
uint16_t Next(const uint16_t *channels, uint16_t i, uint16_t count) {
  return i + 1 < count ? channels[i + 1] : channels[0];
}

void InterruptsOff() {
  bench.SetInterrupts(false, VELK_SIM_IRQ_OFF);
}

void InterruptsOn() {
  bench.SetInterrupts(true, VELK_SIM_IRQ_ON);
}

// Counter 0 with the prescale, then counter 1 with the divisor, both in the pacer's mode.
void StartPacer(const Ports &ports, uint16_t divisor) {
  bench.Write8(ports.timer_control, TimerControl(0, VELKIO_PACER_MODE));
  bench.Write8(ports.counter0, VELKIO_PACER_PRESCALE);
  // A delay read separates the low and high byte writes to the same counter.
  Delay();
  bench.Write8(ports.counter0, 0);
  bench.Write8(ports.timer_control, TimerControl(1, VELKIO_PACER_MODE));
  bench.Write8(ports.counter1, static_cast<uint8_t>(divisor & 0xFF));
  Delay();
  bench.Write8(ports.counter1, static_cast<uint8_t>(divisor >> 8));
}

// Returns status unchanged so that every exit can be a single return Close(...); control word 0x30
// puts counter 0 in mode 0 with no count loaded, which stops it dividing.
uint16_t Close(const Ports &ports, uint16_t status) {
  InterruptsOn();
  bench.Write8(ports.timer_control, TimerControl(0, 0));
  return status;
}

// Reads the status port at most budget times: with budget 3 it stops after the third read without
// the ready bit.
bool Wait(uint16_t status_port, uint32_t budget) {
  do {
    if ((bench.Read16(status_port) & kReady) != 0) return true;
  } while (--budget != 0);
  return false;
}

int16_t Sample(uint16_t data_port) {
  return ToSample(bench.Read16(data_port));
}

template <bool Rising>
bool Crosses(int16_t previous, int16_t current, int16_t level) {
  return Rising ? previous < level && current > level : previous > level && current < level;
}

// The search and the block after it, one copy for each direction.
template <bool Rising>
[[gnu::flatten]] uint16_t SearchThenBlock(const Ports &ports, int16_t *buffer, uint32_t count,
                                          int16_t level) {
  if (!Wait(ports.status, kPacedBudget)) return Close(ports, kTimeout);
  int16_t previous = Sample(ports.data);
  // The first sample above plus kSearchBudget - 1 more, so the search reads kSearchBudget samples
  // in all.
  for (uint32_t left = kSearchBudget; --left != 0;) {
    if (!Wait(ports.status, kPacedBudget)) return Close(ports, kTimeout);
    const int16_t current = Sample(ports.data);
    // Both comparisons are strict, so a sample equal to level neither starts nor ends a crossing.
    if (Crosses<Rising>(previous, current, level)) {
      // The sample past the level is stored as the block's first, and count - 1 paced samples
      // follow it.
      buffer[0] = current;
      for (uint32_t k = 1; k < count; ++k) {
        if (!Wait(ports.status, kPacedBudget)) return Close(ports, kTimeout);
        buffer[k] = Sample(ports.data);
      }
      return Close(ports, 0);
    }
    previous = current;
  }
  return Close(ports, kTimeout);
}

}  // namespace

// Each loop has every bench access inlined into it (flatten), whatever the
// compiler would choose on its own: it is the cheapest code for its accesses.

[[gnu::flatten]] void FastBurst(uint16_t base, int16_t *buffer, uint32_t count, uint8_t control) {
  const Ports ports(base);
  bench.Write8(ports.data, control);
  InterruptsOff();
  (void)bench.Read16(ports.data);
  for (uint32_t k = 0; k < count; ++k) {
    Delay();
    buffer[k] = Sample(ports.data);
  }
  InterruptsOn();
}

[[gnu::flatten]] uint16_t ChannelList(uint16_t base, int16_t *buffer, const uint16_t *channels,
                                      uint16_t count, uint8_t image) {
  const Ports ports(base);
  bench.Write16(ports.data, Control(image, channels[0]));
  for (int d = 0; d < 4; ++d)
    Delay();
  (void)bench.Read16(ports.data);
  for (uint16_t i = 0; i < count; ++i) {
    // Each conversion starts with this write, and the next channel is selected while it runs.
    bench.Write16(ports.status, kTrigger);
    Delay();
    bench.Write16(ports.data, Control(image, Next(channels, i, count)));
    for (int d = 0; d < 4; ++d)
      Delay();
    // A single status read after the delays, with no polling, decides whether the conversion has
    // finished.
    if ((bench.Read16(ports.status) & kReady) == 0) return kTimeout;
    buffer[i] = Sample(ports.data);
  }
  return 0;
}

[[gnu::flatten]] uint16_t PacedBlock(uint16_t base, int16_t *buffer, uint32_t count,
                                     uint8_t control, uint16_t divisor) {
  const Ports ports(base);
  bench.Write16(ports.data, control);
  StartPacer(ports, divisor);
  InterruptsOff();
  (void)bench.Read16(ports.data);
  for (uint32_t k = 0; k < count; ++k) {
    if (!Wait(ports.status, kPacedBudget)) return Close(ports, kTimeout);
    buffer[k] = Sample(ports.data);
  }
  return Close(ports, 0);
}

[[gnu::flatten]] uint16_t ChannelScans(uint16_t base, int16_t *buffer, uint32_t scans,
                                       const uint16_t *channels, uint16_t channel_count,
                                       uint16_t divisor, uint8_t image) {
  const Ports ports(base);
  StartPacer(ports, divisor);
  // Settling reads grow with the ticks per channel and are capped at 50: divisor 10 with one
  // channel gives 0 + 1 = 1, divisor 1000 with 8 channels gives (125 >> 4) + 1 = 8.
  const unsigned settle = std::min((static_cast<uint16_t>(divisor / channel_count) >> 4) + 1, 50);
  InterruptsOff();
  bench.Write16(ports.data, Control(image, channels[0]));
  for (unsigned r = 0; r < settle; ++r)
    (void)bench.Read16(ports.data);
  for (uint32_t s = 0; s < scans; ++s, buffer += channel_count) {
    if (!Wait(ports.status, kPacedBudget)) return Close(ports, kTimeout);
    for (uint16_t i = 0; i < channel_count; ++i) {
      bench.Write16(ports.status, kTrigger);
      Delay();
      bench.Write16(ports.data, Control(image, Next(channels, i, channel_count)));
      uint16_t status = 0;
      // Only the last of the settling reads is tested for the ready bit.
      for (unsigned r = 0; r < settle; ++r)
        status = bench.Read16(ports.status);
      if ((status & kReady) == 0) return Close(ports, kTimeout);
      buffer[i] = Sample(ports.data);
    }
  }
  return Close(ports, 0);
}

[[gnu::flatten]] uint16_t TriggeredBlock(uint16_t base, int16_t *buffer, uint32_t count,
                                         uint8_t control, uint16_t divisor, bool rising,
                                         int16_t level) {
  const Ports ports(base);
  // Kept one step inside the sample range so that a strict crossing remains possible in either
  // direction.
  level = std::clamp<int16_t>(level, VELKIO_SAMPLE_MIN + 1, VELKIO_SAMPLE_MAX - 1);
  bench.Write16(ports.data, control);
  StartPacer(ports, divisor);
  InterruptsOff();
  (void)bench.Read16(ports.data);
  return rising ? SearchThenBlock<true>(ports, buffer, count, level)
                : SearchThenBlock<false>(ports, buffer, count, level);
}

[[gnu::flatten]] void OutputBlock(uint16_t base, const int16_t *values, uint32_t count) {
  const Ports ports(base);
  InterruptsOff();
  for (uint32_t k = 0; k < count; ++k) {
    // Each output word is followed by three delay reads before the next one is written.
    bench.Write16(ports.da, ToDaWord(values[k]));
    Delay();
    Delay();
    Delay();
  }
  InterruptsOn();
}

}  // namespace velk_bench::minimal
