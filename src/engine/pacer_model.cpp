#include "engine/pacer_model.h"

#include <algorithm>

#include "velkio.h"

namespace velk::engine {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kNever = UINT64_MAX;
// The most ticks a model's block takes one by one (about a second).
constexpr uint64_t kMaxEvents = uint64_t{1} << 24;
constexpr uint32_t kMaxDivisor = 65536;  // loaded into counter 1 as 0
constexpr uint64_t kPrescale = VELKIO_PACER_PRESCALE;
constexpr uint32_t kPacedPollBudget = VELKIO_PACED_POLL_BUDGET;
// Scans the model runs to find the rate a pacer too fast is followed at: up
// to 1024, fewer for long lists.
uint32_t ModelScans(uint32_t channels) {
  return std::clamp<uint32_t>(65536 / std::max<uint32_t>(channels, 1), 8, 1024);
}

// The status reads after each software trigger of a scan: the library's
// SettleReads, from the divisor as loaded (65536 as 0) and the list length.
uint64_t SettleReads(uint32_t divisor, uint32_t channels) {
  const auto loaded = static_cast<uint16_t>(divisor);
  const auto per_channel = static_cast<uint16_t>(loaded / static_cast<uint16_t>(channels));
  return std::min<uint64_t>((per_channel >> 4) + 1, 50);
}

// Clock edges at or before time_ns, and the first nanosecond an edge has
// happened: the simulated board's own arithmetic.
uint64_t EdgesBy(uint64_t time_ns, uint32_t hz) {
  return time_ns / kNsPerSecond * hz + time_ns % kNsPerSecond * hz / kNsPerSecond;
}
uint64_t EdgeTimeNs(uint64_t edge, uint32_t hz) {
  const uint64_t part = edge % hz * kNsPerSecond;
  return edge / hz * kNsPerSecond + (part + hz - 1) / hz;
}

// The edge of the pacer's first tick: counter 0 took its count on load_edge,
// counter 1 its own by edge loaded_by; counter 1 takes it on counter 0's
// next pulse and pulses every divisor pulses from there.
uint64_t FirstTickEdge(uint64_t load_edge, uint64_t loaded_by, uint32_t divisor) {
  const uint64_t pulses =
      loaded_by < load_edge + kPrescale ? 0 : 1 + (loaded_by - load_edge - kPrescale) / kPrescale;
  return load_edge + kPrescale * (pulses + 1 + divisor);
}

// The pacer, the converter and the library's accesses, event by event. An
// access moves time on by a bus cycle and first runs every event due by then,
// in time order (a conversion that ends as a tick comes delivers first).
class Model {
 public:
  Model(const BoardTiming &timing, uint64_t start_ns)
      : clock_hz_(timing.clock_hz),
        conversion_ns_(timing.conversion_ns),
        bus_ns_(timing.bus_cycle_ns),
        now_(start_ns) {}

  uint64_t now() const { return now_; }

  void Access() {
    now_ += bus_ns_;
    for (;;) {
      if (conversion_end_ <= now_ && conversion_end_ <= next_tick_) {
        ready_ = true;
        data_start_ = conversion_start_;
        conversion_end_ = kNever;
      } else if (next_tick_ <= now_ && conversion_end_ != kNever) {
        // Every tick that comes while the converter is busy is ignored: all
        // of them at once, however many a long bus cycle spans.
        const uint64_t by = EdgesBy(std::min(now_, conversion_end_ - 1), clock_hz_);
        tick_edge_ += ((by - tick_edge_) / tick_step_ + 1) * tick_step_;
        next_tick_ = EdgeTimeNs(tick_edge_, clock_hz_);
      } else if (next_tick_ <= now_) {
        const uint64_t tick = next_tick_;
        tick_edge_ += tick_step_;
        next_tick_ = EdgeTimeNs(tick_edge_, clock_hz_);
        Start(tick);
        // A conversion shorter than the ticks, whose accesses span very many
        // ticks: the model stops rather than take them one by one for long.
        if (++events_ > kMaxEvents) {
          gave_up_ = true;
          ready_ = false;
          conversion_end_ = next_tick_ = kNever;
          return;
        }
      } else {
        return;
      }
    }
  }

  // Whether the model stopped short (see Access): its block is no guide.
  bool gave_up() const { return gave_up_; }

  bool ReadStatus() {
    Access();
    return ready_;
  }
  // The start of the conversion whose result the data port holds.
  uint64_t ReadData() {
    Access();
    ready_ = false;
    return data_start_;
  }
  // The start of the conversion whose result waits in the data port, unread.
  uint64_t latched() const { return data_start_; }
  void SoftwareTrigger() {
    Access();
    Start(now_);
  }

  // Counter 0 with 4 and counter 1 with divisor, each a control word, the low
  // byte, a bus delay and the high byte; counter 1 takes its count on counter
  // 0's next pulse and pulses every divisor pulses from there.
  void StartPacer(uint32_t divisor) {
    Access();
    Access();
    Access();
    Access();
    const uint64_t load_edge = EdgesBy(now_, clock_hz_) + 1;
    Access();
    Access();
    Access();
    Access();
    tick_step_ = kPrescale * divisor;
    tick_edge_ = FirstTickEdge(load_edge, EdgesBy(now_, clock_hz_), divisor);
    next_tick_ = EdgeTimeNs(tick_edge_, clock_hz_);
  }

  // The library's wait: status reads until one shows a result, at most budget.
  // Reads that no event can reach are counted without being made one by one.
  bool Wait(uint32_t budget) {
    for (uint64_t reads = 0; reads < budget;) {
      const uint64_t event = std::min(conversion_end_, next_tick_);
      if (!ready_) {
        const uint64_t idle =
            event == kNever ? budget - reads : (event - now_ + bus_ns_ - 1) / bus_ns_ - 1;
        const uint64_t skipped = std::min<uint64_t>(idle, budget - reads);
        now_ += skipped * bus_ns_;
        reads += skipped;
        if (reads == budget) return false;
      }
      ++reads;
      if (ReadStatus()) return true;
    }
    return false;
  }

 private:
  void Start(uint64_t at) {
    if (conversion_end_ != kNever) return;
    conversion_start_ = at;
    conversion_end_ = at + conversion_ns_;
  }

  uint32_t clock_hz_;
  uint64_t conversion_ns_;
  uint64_t bus_ns_;
  uint64_t now_;
  uint64_t next_tick_ = kNever;
  uint64_t tick_edge_ = 0;
  uint64_t tick_step_ = 0;
  uint64_t conversion_start_ = 0;
  uint64_t conversion_end_ = kNever;
  bool ready_ = false;
  uint64_t data_start_ = 0;
  uint64_t events_ = 0;
  bool gave_up_ = false;
};

// ADChanMultiVelk: control write, pacer, one data word discarded, then a wait
// and a data read for each sample; the pacer stopped last.
void RunSamples(Model &model, uint32_t divisor, uint32_t count, ModelBlock &block) {
  model.Access();
  model.StartPacer(divisor);
  model.ReadData();
  for (uint32_t k = 0; k < count; ++k) {
    if (!model.Wait(kPacedPollBudget)) {
      block.timed_out = true;
      break;
    }
    const uint64_t start = model.ReadData();
    block.waited_ns.push_back(start);
    block.entry_ns.push_back(start);
  }
  model.Access();
}

// ADChansMultiVelk: pacer, the first control write, SettleReads data words
// discarded; each scan waits for the pacer's result, then triggers each entry,
// bus delay, pre-selects the next, SettleReads status reads (the last one
// counts) and reads it.
void RunScans(Model &model, uint32_t divisor, uint32_t channels, uint32_t scans,
              ModelBlock &block) {
  const uint64_t settle = SettleReads(divisor, channels);
  model.StartPacer(divisor);
  model.Access();
  for (uint64_t i = 0; i < settle; ++i)
    model.ReadData();
  for (uint32_t s = 0; s < scans && !block.timed_out; ++s) {
    if (!model.Wait(kPacedPollBudget)) {
      block.timed_out = true;
      break;
    }
    block.waited_ns.push_back(model.latched());
    for (uint32_t i = 0; i < channels; ++i) {
      model.SoftwareTrigger();
      model.Access();
      model.Access();
      bool ready = false;
      for (uint64_t r = 0; r < settle; ++r)
        ready = model.ReadStatus();
      if (!ready) {
        block.timed_out = true;
        break;
      }
      block.entry_ns.push_back(model.ReadData());
    }
  }
  model.Access();
}

}  // namespace

uint64_t ShortestTickGapNs(const BoardTiming &timing, uint32_t divisor) {
  // A period of p ns gives gaps of floor(p) and ceil(p).
  return kPrescale * divisor * kNsPerSecond / timing.clock_hz;
}

uint64_t PacerGrid::TickNs(uint64_t tick) const {
  return EdgeTimeNs(first_edge + tick * step, clock_hz);
}

int64_t PacerGrid::LastTickBy(uint64_t time_ns) const {
  const uint64_t edges = EdgesBy(time_ns, clock_hz);
  if (edges < first_edge) return -1;
  return static_cast<int64_t>((edges - first_edge) / step);
}

PacerGrid LoadedPacer(const BoardTiming &timing, uint32_t divisor, uint64_t loading_ns) {
  const uint64_t bus = timing.bus_cycle_ns;
  const uint64_t load_edge = EdgesBy(loading_ns + 4 * bus, timing.clock_hz) + 1;
  const uint64_t loaded_by = EdgesBy(loading_ns + 8 * bus, timing.clock_hz);
  return {FirstTickEdge(load_edge, loaded_by, divisor), kPrescale * divisor, timing.clock_hz};
}

TickCursor::TickCursor(const PacerGrid &grid, uint64_t tick)
    : tick_(tick), ns_(grid.TickNs(tick)), hz_(grid.clock_hz) {
  // Edge e lies at e * 10^9 / hz nanoseconds: whole nanoseconds and a part
  // in hz-ths, for the next tick's edge and for a step of edges.
  const uint64_t edge = grid.first_edge + (tick + 1) * grid.step;
  const uint64_t part = edge % hz_ * kNsPerSecond;
  next_whole_ = edge / hz_ * kNsPerSecond + part / hz_;
  next_part_ = part % hz_;
  next_ns_ = next_whole_ + (next_part_ != 0 ? 1 : 0);
  step_whole_ = grid.step * kNsPerSecond / hz_;
  step_part_ = grid.step * kNsPerSecond % hz_;
}

bool ServesEveryTick(const BoardTiming &timing, uint32_t divisor, uint32_t channels) {
  const uint64_t gap = ShortestTickGapNs(timing, divisor);
  const uint64_t conversion = timing.conversion_ns;
  const uint64_t bus = timing.bus_cycle_ns;
  // The converter is idle at each tick, and the library, whose status read
  // may come up to a bus cycle after the result, has read it before the next.
  if (channels <= 1) return gap >= conversion && gap >= 2 * bus;
  // A scan: each entry's run of status reads must outlast its conversion. The
  // latest the scan can start is a bus cycle less a nanosecond after the
  // tick's result; its last entry must have converted when the next tick
  // comes (else the tick is ignored, or its conversion taken for an entry),
  // and that tick's result must come after the last data read (else the read
  // takes it, and the wait for the next scan misses it).
  const uint64_t settle = SettleReads(divisor, channels);
  const uint64_t entry = 4 + settle;  // trigger, delay, control write, status reads, data read
  if (conversion > (2 + settle) * bus) return false;
  const uint64_t last_trigger = conversion + (bus - 1) + (1 + (channels - 1) * entry) * bus;
  const uint64_t last_read = conversion + (bus - 1) + channels * entry * bus;
  return gap >= last_trigger + conversion && gap + conversion > last_read;
}

std::optional<uint32_t> FastestDivisor(const BoardTiming &timing, uint32_t channels) {
  for (uint32_t divisor = 1; divisor <= kMaxDivisor; ++divisor)
    if (ServesEveryTick(timing, divisor, channels)) return divisor;
  return std::nullopt;
}

bool WaitsForTicks(const BoardTiming &timing, uint32_t divisor, uint32_t channels) {
  // The first wait, from the block's opening, is the longest: a tick and a
  // conversion, where every later one waits for a tick at most.
  return !RunModelBlock(timing, divisor, channels, 1).waited_ns.empty();
}

std::optional<uint32_t> SlowestWaitedDivisor(const BoardTiming &timing, uint32_t channels,
                                             uint32_t from) {
  if (!WaitsForTicks(timing, from, channels)) return std::nullopt;
  // Slower divisors wait longer: the last that is waited for, by halving.
  uint32_t waited = from;
  uint32_t too_slow = kMaxDivisor + 1;
  while (too_slow - waited > 1) {
    const uint32_t middle = waited + (too_slow - waited) / 2;
    (WaitsForTicks(timing, middle, channels) ? waited : too_slow) = middle;
  }
  return waited;
}

ModelBlock RunModelBlock(const BoardTiming &timing, uint32_t divisor, uint32_t channels,
                         uint32_t scans, uint64_t start_ns) {
  ModelBlock block;
  Model model(timing, start_ns);
  if (channels <= 1)
    RunSamples(model, divisor, scans, block);
  else
    RunScans(model, divisor, channels, scans, block);
  block.end_ns = model.now();
  block.gave_up = model.gave_up();
  if (block.gave_up) block.timed_out = true;
  return block;
}

std::optional<double> DeliveredPeriodNs(const BoardTiming &timing, uint32_t divisor,
                                        uint32_t channels) {
  const ModelBlock block = RunModelBlock(timing, divisor, channels, ModelScans(channels));
  if (block.timed_out || block.waited_ns.size() < 2) return std::nullopt;
  return static_cast<double>(block.waited_ns.back() - block.waited_ns.front()) /
         static_cast<double>(block.waited_ns.size() - 1);
}

}  // namespace velk::engine
