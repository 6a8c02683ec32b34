/*
 * Defines two tables of benchmark workloads for the velkio library running against the simulated
 * board, and a check that compares bus traffic. Each workload gives a name, a sample count, a
 * setup run after the simulator reset, an optional hook run just before the call, the library
 * call, and, for overhead workloads only, a minimal hand-written loop. Prepare resets the
 * simulator with tracing off and then runs setup. DifferenceFromMinimal traces the library call
 * and the minimal loop from the same prepared state and reports the first bus operation where they
 * differ. All workloads write into the same global buffer, and the output workloads read the
 * global ramp.
 */
#include "workloads.h"

#include <array>
#include <vector>

#include "minimal_loops.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace velk_bench {

namespace {

constexpr uint16_t kBase = VELKIO_LOAD_BASE;  // where the board sits after velk_sim_reset
constexpr uint16_t kStatusPort = kBase;
constexpr uint16_t kDataPort = kBase + 2;
constexpr uint16_t kReady = 0x80;
constexpr uint16_t kZeroWord = 0xF000;                    // the data word of sample 0
constexpr uint8_t kInitialControl = VELKIO_LOAD_CONTROL;  // gain code 1
constexpr uint16_t kDcChannel = 8;                        // -3.5 V DC
constexpr uint16_t kFastestDivisor = 10;      // 250 kHz, one conversion per 4 bus cycles
constexpr uint16_t kSlowestDivisor = 0xFFFF;  // the pacer ticks once per 26 ms of bus time
constexpr uint16_t kRising = 1;

// Samples per block; the ramp repeats its 4096-code cycle four times over it.
constexpr uint32_t kBlock = 16384;
constexpr uint32_t kSearched = VELKIO_TRIGGER_SEARCH_BUDGET;  // samples a search examines
constexpr uint16_t kListLength = 4096;

// Shared destination of every acquiring workload; four-channel workloads take kBlock / 4 scans of
// 4 entries, so they fill it exactly.
int16_t buffer[kBlock];
// Value k is k % 4096 - 2048 after the cast: k = 0 gives -2048, k = 4095 gives 2047 and k = 4096
// wraps back to -2048.
std::array<int16_t, kBlock> ramp = [] {
  std::array<int16_t, kBlock> values{};
  for (uint32_t k = 0; k < kBlock; ++k)
    values[k] = static_cast<int16_t>(k % 4096 - 2048);
  return values;
}();

// Lists cycling over the given channels.
template <uint16_t kFirst, uint16_t kChannels>
constexpr std::array<uint16_t, kListLength> CyclingList() {
  // Entry i is kFirst + i % kChannels, so <8, 8> gives 8..15 repeated and <0, 16> gives 0..15
  // repeated 256 times.
  std::array<uint16_t, kListLength> list{};
  for (uint16_t i = 0; i < kListLength; ++i)
    list[i] = kFirst + i % kChannels;
  return list;
}
constexpr std::array<uint16_t, kListLength> kAllChannels = CyclingList<0, 16>();
constexpr std::array<uint16_t, kListLength> kDcChannels = CyclingList<8, 8>();
constexpr std::array<uint16_t, 4> kFourChannels = {0, 1, 2, 3};
constexpr std::array<uint16_t, 4> kFourDcChannels = {8, 9, 10, 11};
constexpr uint16_t kFourChannelDivisor = 70;    // the fastest that works for 4 channels
constexpr uint16_t kOneSettleReadDivisor = 63;  // 63 / 4 channels < 16: one status read per sample

// Setup for workloads that need nothing beyond the reset simulator.
void Nothing() {}

// Makes kReady the status port's default word, so the paced overhead loops find the converter
// ready when they poll.
void ConverterReady() {
  velk_sim_script_default(kStatusPort, kReady);
}

// Channel 7 stays within a few codes of 0 V: a rising crossing of the highest
// level never comes.
constexpr uint16_t kQuietChannel = 7;
// Paired with kQuietChannel, the search runs its whole budget, which is why that workload counts
// kSearched samples instead of kBlock.
constexpr int16_t kHighestLevel = VELKIO_SAMPLE_MAX - 1;

// A 1 kHz sine on channel 0 rising through 0 V 10 microseconds in: its rising
// crossing comes after a few samples.
void SineAboutToRise() {
  const velk_sim_signal sine = {VELK_SIM_SINE, 4.0, 1000.0, 0.0, -3.6, 0.0};
  velk_sim_set_signal(0, &sine);
}

// Unscripted data reads also return sample 0, so the scripts below need to list only the words
// that matter.
void ConverterReadyAtZero() {
  ConverterReady();
  velk_sim_script_default(kDataPort, kZeroWord);
}

constexpr uint16_t kMinusOneWord = 0xFFFF;
constexpr uint16_t kOneWord = 0xF001;

// The discarded word, then -1 and 1: a rising crossing of 0 at the second sample.
void CrossingAtOnce() {
  // Word 0 is discarded, so -1 is sample 0 and 1 is sample 1.
  static const uint16_t kWords[] = {kZeroWord, kMinusOneWord, kOneWord};
  velk_sim_script(kDataPort, kWords, 3);
}

// The discarded word, then kBlock samples of which the last two, -1 and 1,
// make the first rising crossing of 0.
void CrossingAfterBlock() {
  // Word i is sample i - 1, so word kBlock - 1 (-1) is sample kBlock - 2 and word kBlock (1) is
  // sample kBlock - 1.
  static const std::array<uint16_t, kBlock + 1> kWords = [] {
    std::array<uint16_t, kBlock + 1> words{};
    words.fill(kZeroWord);
    words[kBlock - 1] = kMinusOneWord;
    words[kBlock] = kOneWord;
    return words;
  }();
  velk_sim_script(kDataPort, kWords.data(), kWords.size());
}

// ORs the channel into the initial control byte; channel 8 gives kInitialControl | 8.
constexpr uint8_t ControlFor(uint16_t channel) {
  return static_cast<uint8_t>(kInitialControl | channel);
}

// These carry no minimal loop, so they cannot be passed to DifferenceFromMinimal.
const Workload kBoardWorkloads[] = {
    {"ADChanMultiFastVelk", kBlock, Nothing, nullptr,
     [] { ADChanMultiFastVelk(buffer, kBlock, 0); }, nullptr},
    {"ADChansVelk", kListLength, Nothing, nullptr,
     [] { ADChansVelk(buffer, kAllChannels.data(), kListLength); }, nullptr},
    {"ADChanMultiVelk/divisor:10", kBlock, Nothing, nullptr,
     [] { ADChanMultiVelk(buffer, kBlock, 0, kFastestDivisor); }, nullptr},
    {"ADChanMultiVelk/divisor:500", kBlock, Nothing, nullptr,
     [] { ADChanMultiVelk(buffer, kBlock, 0, 500); }, nullptr},
    {"ADChansMultiVelk/channels:4/divisor:70", kBlock, Nothing, nullptr,
     [] { ADChansMultiVelk(buffer, kBlock / 4, kFourChannels.data(), 4, kFourChannelDivisor); },
     nullptr},
    {"ADChanMultiSyncVelk/search", kSearched, Nothing, nullptr,
     [] {
       // The quiet channel never rises through the highest level, so the call ends only when the
       // search budget runs out.
       ADChanMultiSyncVelk(buffer, kBlock, kQuietChannel, kFastestDivisor, kRising, kHighestLevel);
     },
     nullptr},
    {"ADChanMultiSyncVelk/block", kBlock, SineAboutToRise, nullptr,
     [] { ADChanMultiSyncVelk(buffer, kBlock, 0, kFastestDivisor, kRising, 0); }, nullptr},
    {"DAMultiVelk", kBlock, Nothing, nullptr, [] { DAMultiVelk(ramp.data(), kBlock); }, nullptr},
};

// Each library call is paired with a minimal loop given the same channel, control byte and
// divisor, and reads the DC channels.
const Workload kOverheadWorkloads[] = {
    {"ADChanMultiFastVelk", kBlock, Nothing, nullptr,
     [] { ADChanMultiFastVelk(buffer, kBlock, kDcChannel); },
     [] { minimal::FastBurst(kBase, buffer, kBlock, ControlFor(kDcChannel)); }},
    {"ADChansVelk", kListLength, Nothing, nullptr,
     [] { ADChansVelk(buffer, kDcChannels.data(), kListLength); },
     [] { minimal::ChannelList(kBase, buffer, kDcChannels.data(), kListLength, kInitialControl); }},
    {"ADChanMultiVelk", kBlock, ConverterReady, nullptr,
     [] { ADChanMultiVelk(buffer, kBlock, kDcChannel, kSlowestDivisor); },
     [] { minimal::PacedBlock(kBase, buffer, kBlock, ControlFor(kDcChannel), kSlowestDivisor); }},
    {"ADChansMultiVelk", kBlock, ConverterReady, nullptr,
     [] { ADChansMultiVelk(buffer, kBlock / 4, kFourDcChannels.data(), 4, kOneSettleReadDivisor); },
     [] {
       // The minimal loop gets the bare initial control because it sets each channel from the
       // list.
       minimal::ChannelScans(kBase, buffer, kBlock / 4, kFourDcChannels.data(), 4,
                             kOneSettleReadDivisor, kInitialControl);
     }},
    {"ADChanMultiSyncVelk/search", kBlock, ConverterReadyAtZero, CrossingAfterBlock,
     [] { ADChanMultiSyncVelk(buffer, 1, kDcChannel, kSlowestDivisor, kRising, 0); },
     [] {
       // Only 1 sample is asked for, so the trace is mostly the search through the kBlock scripted
       // samples before the crossing.
       minimal::TriggeredBlock(kBase, buffer, 1, ControlFor(kDcChannel), kSlowestDivisor, true, 0);
     }},
    {"ADChanMultiSyncVelk/block", kBlock, ConverterReadyAtZero, CrossingAtOnce,
     [] { ADChanMultiSyncVelk(buffer, kBlock, kDcChannel, kSlowestDivisor, kRising, 0); },
     [] {
       // CrossingAtOnce puts the crossing at the second sample, so the trace is mostly the
       // kBlock-sample acquisition.
       minimal::TriggeredBlock(kBase, buffer, kBlock, ControlFor(kDcChannel), kSlowestDivisor, true,
                               0);
     }},
    {"DAMultiVelk", kBlock, Nothing, nullptr, [] { DAMultiVelk(ramp.data(), kBlock); },
     [] { minimal::OutputBlock(kBase, ramp.data(), kBlock); }},
};

}  // namespace

std::span<const Workload> BoardWorkloads() {
  return kBoardWorkloads;
}

std::span<const Workload> OverheadWorkloads() {
  return kOverheadWorkloads;
}

// Tracing stays off through setup, so the scripting done by setup never appears in a trace.
void Prepare(const Workload &workload) {
  velk_sim_reset();
  velk_sim_trace_enable(0);
  workload.setup();
}

namespace {

// Both traced calls start from the same reset and setup, and before_call runs before tracing is
// switched on, so only the call's own bus operations are recorded.
std::vector<velk_sim_event> TraceOf(const Workload &workload, void (*call)()) {
  Prepare(workload);
  if (workload.before_call != nullptr) workload.before_call();
  velk_sim_trace_enable(1);
  call();
  velk_sim_trace_enable(0);
  // Sized from the trace count and then filled from event 0.
  std::vector<velk_sim_event> events(velk_sim_trace_count());
  velk_sim_trace(events.data(), 0, events.size());
  return events;
}

std::string Describe(const velk_sim_event &event) {
  return "op " + std::to_string(event.op) + " port " + std::to_string(event.port) + " value " +
         std::to_string(event.value);
}

}  // namespace

std::string DifferenceFromMinimal(const Workload &workload) {
  const std::vector<velk_sim_event> library = TraceOf(workload, workload.library);
  const std::vector<velk_sim_event> minimal = TraceOf(workload, workload.minimal);
  // An empty library trace is reported, because two empty traces would otherwise pass as equal.
  if (library.empty()) return std::string(workload.name) + ": the library makes no bus operation";
  // Compares only the common prefix and returns at the first mismatch of op, port or value, with
  // its index.
  for (size_t i = 0; i < library.size() && i < minimal.size(); ++i) {
    const velk_sim_event &a = library[i];
    const velk_sim_event &b = minimal[i];
    if (a.op != b.op || a.port != b.port || a.value != b.value)
      return std::string(workload.name) + ": bus operation " + std::to_string(i) +
             " differs: library " + Describe(a) + ", minimal loop " + Describe(b);
  }
  // Reached only when the prefixes match; for example 5 library operations against 4 identical
  // minimal ones are reported here.
  if (library.size() != minimal.size())
    return std::string(workload.name) + ": the library makes " + std::to_string(library.size()) +
           " bus operations, the minimal loop " + std::to_string(minimal.size());
  // An empty string means the traces are identical.
  return {};
}

}  // namespace velk_bench
