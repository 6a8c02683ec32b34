#include "acquisition/stream.h"

#include <sys/types.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "acquisition/sink.h"
#include "cli/common.h"
#include "formats/plot.h"

namespace velk::tool {

namespace {

// --- stopping ---------------------------------------------------------------

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string Real(const char *format, double value) {
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// --- progress -----------------------------------------------------------------

std::string Clock(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

// 1234, 12.3 k, 1.23 M.
std::string Quantity(double value) {
  if (value < 1e4) return Real("%.0f", value);
  if (value < 1e7) return Real("%.1f k", value / 1e3);
  return Real("%.2f M", value / 1e6);
}

// A line on a terminal's standard error, once the run has taken a second,
// redrawn a few times a second.
class Progress {
 public:
  Progress(bool enabled, std::optional<uint64_t> planned, std::optional<double> period_s,
           size_t width)
      : enabled_(enabled),
        planned_(planned),
        period_s_(period_s),
        width_(static_cast<double>(width)),
        start_(std::chrono::steady_clock::now()) {}

  // While a trigger searches: how many samples it has examined.
  void Searching(uint64_t examined) {
    if (!enabled_) return;
    const double elapsed = Since(start_);
    if (elapsed < 1 || (shown_ && Since(drawn_) < 0.2)) return;
    drawn_ = std::chrono::steady_clock::now();
    shown_ = true;
    std::string line =
        "searching for the crossing: " + std::to_string(examined) + " samples examined";
    if (period_s_) line += Real(", %.4g s of signal", static_cast<double>(examined) * *period_s_);
    line += ", elapsed " + Clock(elapsed);
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
  }

  void Update(uint64_t samples, bool last = false) {
    if (!enabled_) return;
    const double elapsed = Since(start_);
    if (elapsed < 1 || (!last && shown_ && Since(drawn_) < 0.2)) return;
    if (last && !shown_) return;
    drawn_ = std::chrono::steady_clock::now();
    shown_ = true;
    const double rate = samples / elapsed;
    std::string line = std::to_string(samples) + " samples";
    if (planned_ && *planned_ > 0)
      line += Real(" (%.1f%%)", 100.0 * static_cast<double>(samples) / *planned_);
    if (period_s_)
      line += Real(", %.4g s of signal", static_cast<double>(samples) / width_ * *period_s_);
    line += ", " + Quantity(rate) + " samples/s, elapsed " + Clock(elapsed);
    if (planned_ && rate > 0 && !last)
      line += ", remaining " + Clock(static_cast<double>(*planned_ - samples) / rate);
    std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
    std::fflush(stderr);
  }

 private:
  static double Since(std::chrono::steady_clock::time_point when) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - when).count();
  }

  bool enabled_;
  std::optional<uint64_t> planned_;
  std::optional<double> period_s_;
  double width_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
  bool shown_ = false;
};

// Where a run's samples go: the sink, the output and its name, the progress
// line, and the sentences of a run that ends early.
class Delivery {
 public:
  Delivery(const Session &session, StreamPlan &plan, const GlobalOptions &global, OutputFile *file,
           bool quiet)
      : global_(global),
        file_(file),
        out_(file != nullptr                          ? file->stream()
             : (global.output == "-" || !global.plot) ? stdout
                                                      : nullptr),
        where_(file != nullptr ? global.output : "standard output"),
        sink_(*global.format, Layout(session, plan, global), Planned(plan), out_),
        progress_(!quiet && isatty(STDERR_FILENO) != 0, Planned(plan), plan.period_s,
                  plan.channels.size()) {
    if (global.plot) sink_.EnablePlot();
    if (out_ != nullptr && !plan.scans && global.format->needs_length && !sink_.seekable())
      Misuse(std::string("--format ") + global.format->name +
             " --continuous needs an output that can be rewound to write its length");
  }

  void Begin() { sink_.Begin(); }

  // Writes the stored samples of a block. Throws Failure, keeping the blocks
  // before, when writing fails.
  void Block(const int16_t *codes, uint64_t stored, uint64_t block, double start_s,
             uint64_t first_tick = 0) {
    sink_.Block(codes, stored, block, start_s, first_tick);
    if (!sink_.Flush()) {
      const int error = sink_.error();
      const std::string named = where_;
      // The samples before are kept, but an old file is replaced by a whole
      // or a stopped run only: they are kept beside it.
      Finish(false, true);
      Fail("cannot write " + named + ": " + Cause(error) + "; " + KeptText() + ".");
    }
    progress_.Update(sink_.kept());
  }

  // Closes the output, keeping what was written; after a failed write, an
  // old file stays as it was. Where the end of the data cannot be written
  // either, the samples before it are kept all the same, and the sentence
  // says the end is missing.
  void Finish(bool complete, bool failed = false) {
    ended_ = sink_.Finish(complete);
    if (!ended_ && file_ == nullptr) Fail("cannot write to standard output");
    if (file_ != nullptr && (failed || !ended_)) {
      const std::string named = where_;
      const std::string kept = file_->KeepWritten();
      if (kept != where_) where_ = kept + " (" + where_ + " is kept as it was)";
      if (!failed)
        Fail("cannot write the end of " + named + ": " + Cause(sink_.error()) + "; " + KeptText() +
             ".");
    } else if (file_ != nullptr) {
      file_->Commit();
    }
    progress_.Update(sink_.kept(), true);
  }

  // Ends a run that timed out after the samples written: sentence, then
  // what was kept.
  [[noreturn]] void TimedOut(const std::string &sentence) {
    Finish(false);
    Fail(sentence + "; " + KeptText() + ".");
  }

  // With --plot, the charts on standard output.
  void Plot() {
    if (!global_.plot) return;
    std::fputs(velk::tool::Plot(sink_.Charts(), TerminalWidth()).c_str(), stdout);
    if (std::fflush(stdout) != 0) Fail("cannot write to standard output");
  }

  void Searching(uint64_t examined) { progress_.Searching(examined); }

  std::string KeptText() const {
    if (out_ == nullptr) return std::to_string(sink_.kept()) + " samples drawn";
    return std::to_string(sink_.kept()) + " samples kept in " + where_ +
           (ended_ ? ""
                   : ", without the end of the " + std::string(global_.format->name) + " data");
  }

 private:
  static std::optional<uint64_t> Planned(const StreamPlan &plan) {
    if (!plan.scans) return std::nullopt;
    return *plan.scans * plan.channels.size();
  }

  static SampleLayout Layout(const Session &session, StreamPlan &plan,
                             const GlobalOptions &global) {
    plan.settings.push_back(
        {"start_time", Cell::Text(plan.start_time.empty() ? UtcNow() : plan.start_time)});
    plan.settings.push_back({"block_scans", Cell::Integer(plan.block_scans)});
    return {plan.settings,       plan.channels, plan.period_s,   session.VoltsPerCode(),
            plan.ticks_per_scan, global.codes,  global.long_rows};
  }

  const GlobalOptions &global_;
  OutputFile *file_;
  std::FILE *out_;
  std::string where_;
  SampleSink sink_;
  Progress progress_;
  bool ended_ = true;  // the end of the data written, where Finish was called
};

}  // namespace

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void AddStreamOptions(CLI::App &app, StreamLength &length, uint64_t default_count, bool paced,
                      const char *what) {
  length.count = default_count;
  auto *count =
      app.add_option("-n,--count", length.count,
                     std::string(what) + ", 1-10^15 (default " + std::to_string(default_count) +
                         "); written as they come, in library blocks")
          ->transform(IntegerIn(1, static_cast<int64_t>(kMaxStreamSamples)));
  if (paced) {
    auto *duration = app.add_option("--duration", length.duration_s,
                                    "Seconds to acquire, at the pacer's rate, in place of -n")
                         ->transform(PositiveReal())
                         ->type_name("SECONDS")
                         ->excludes(count);
    app.add_flag("--continuous", length.continuous,
                 "Acquire until Ctrl-C (SIGINT) or SIGTERM, in place of -n")
        ->excludes(count)
        ->excludes(duration);
  }
  app.add_flag("-q,--quiet", length.quiet,
               "No progress line (one is shown on a terminal once a run takes over a second)");
}

std::optional<uint64_t> PlannedScans(const StreamLength &length, std::optional<double> period_s,
                                     size_t channels) {
  if (length.continuous) return std::nullopt;
  uint64_t scans = length.count;
  if (length.duration_s) {
    const double exact = *length.duration_s / *period_s;
    if (exact >= static_cast<double>(kMaxStreamSamples / channels))
      Misuse("--duration " + Real("%g", *length.duration_s) + " s is too long");
    scans = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(exact)));
  }
  if (scans > kMaxStreamSamples / channels)
    Misuse(std::to_string(scans) + " scans of " + std::to_string(channels) + " channels exceed " +
           std::to_string(kMaxStreamSamples) + " samples");
  return scans;
}

void RunStream(Session &session, StreamPlan plan, const GlobalOptions &global, OutputFile *file,
               bool quiet) {
  const size_t width = plan.channels.size();
  Delivery delivery(session, plan, global, file, quiet);

  // Time of the board: the simulated board's own, else the host's.
  const SimApi *sim = session.sim();
  auto now = [sim] {
    if (sim != nullptr) return static_cast<double>(sim->velk_sim_time_ns()) * 1e-9;
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };

  const uint64_t samples_per_block = uint64_t{plan.block_scans} * width;
  std::vector<int16_t> codes(static_cast<size_t>(samples_per_block));
  // SIGINT, SIGTERM and SIGHUP end the run after the block in progress, keeping
  // the samples. They are held back while the run lasts and taken between
  // blocks: no handler interrupts the library's waits or a write, and none runs
  // on top of the arithmetic in progress.
  EndingSignalsHeld stops;
  int signal = 0;

  double origin = 0;         // start of the first block's first scan
  double previous_lead = 0;  // from the call to the first scan, in the block before
  uint64_t remaining = plan.scans.value_or(UINT64_MAX);
  for (uint64_t block = 0; remaining > 0 && (signal = stops.Take()) == 0; ++block) {
    const auto scans = static_cast<uint32_t>(std::min<uint64_t>(remaining, plan.block_scans));
    const size_t samples = size_t{scans} * width;
    std::fill(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(samples), kTimeoutSample);
    const double called = now();
    const uint16_t status = plan.read(codes.data(), scans, block);
    const double returned = now();
    const uint64_t stored =
        status == 0 ? samples
                    : static_cast<uint64_t>(
                          std::find(codes.begin(), codes.begin() + samples, kTimeoutSample) -
                          codes.begin());
    // The last scan was read just before the library returned: the block's
    // first scan lies (scans - 1) periods before it. A block cut short by a
    // time-out is placed as far after its call as the block before it was.
    double first_scan = called + previous_lead;
    if (status == 0 && plan.period_s) {
      first_scan = returned - (scans - 1) * *plan.period_s;
      previous_lead = first_scan - called;
    }
    if (block == 0) {
      // Nothing is written before the first samples: a run that takes none
      // leaves no file, and an old file as it was.
      if (stored == 0 && status != 0) Fail(plan.timeout(block, stored) + " (no sample stored).");
      origin = first_scan;
      delivery.Begin();
    }
    delivery.Block(codes.data(), stored, block, first_scan - origin);
    if (status != 0) delivery.TimedOut(plan.timeout(block, stored));
    if (plan.scans) remaining -= scans;
  }
  delivery.Finish(signal == 0);
  delivery.Plot();
  if (signal != 0)
    throw Stopped("stopped by " + SignalName(signal) + ": " + delivery.KeptText() + ".",
                  SignalStatus(signal));
}

namespace {

// The column that shows where ticks were missed: the tick (a row per
// sample), or the time of a row per scan (CSV's default layout).
const char *GapColumn(const GlobalOptions &global) {
  return global.format == FindFormat("csv") && !global.long_rows ? "time_s" : "tick";
}

std::string TicksText(uint64_t ticks) {
  return std::to_string(ticks) + (ticks == 1 ? " pacer tick" : " pacer ticks");
}

}  // namespace

void RunEngineStream(Session &session, StreamPlan plan, EnginePlan engine_plan,
                     const GlobalOptions &global, OutputFile *file, bool quiet) {
  const size_t width = plan.channels.size();
  engine::StreamSettings &setup = engine_plan.setup;
  // A format without a time column promises an even grid: the first missed
  // tick ends its run.
  setup.stop_at_gap = global.format->binary;
  plan.ticks_per_scan = setup.average;
  const double tick_s = engine_plan.tick_period_s;
  Delivery delivery(session, plan, global, file, quiet);

  const LibraryApi &lib = session.lib();
  engine::LibraryCalls calls;
  calls.SetTimerVelk = lib.SetTimerVelk;
  calls.StopTimerVelk = lib.StopTimerVelk;
  calls.SetADChanVelk = lib.SetADChanVelk;
  calls.ADChanVelk = lib.ADChanVelk;
  calls.ADWaitReadVelk = lib.ADWaitReadVelk;
  engine::BoardClock clock;
  if (const SimApi *sim = session.sim(); sim != nullptr) {
    clock.sim_time_ns = sim->velk_sim_time_ns;
    clock.sim_idle = sim->velk_sim_idle;
  }
  engine::Stream stream(calls, clock, setup);

  const uint32_t pre = setup.trigger ? setup.trigger->pre : 0;
  const uint32_t chunk_scans = std::max(plan.block_scans, pre + 1);
  std::vector<int16_t> codes(size_t{chunk_scans} * width);
  EndingSignalsHeld stops;
  int signal = 0;
  bool begun = false;
  uint64_t block = 0;
  if (!stream.Start()) Fail("the streaming engine refused the run's settings.");
  while (!stream.ended() && (signal = stops.Take()) == 0) {
    const engine::Chunk chunk = stream.Take(codes.data(), chunk_scans);
    if (stream.state() == engine::State::kSearching) delivery.Searching(stream.ticks_searched());
    if (chunk.scans == 0) continue;
    if (!begun) {
      delivery.Begin();
      begun = true;
    }
    // Time 0 is the first tick, or the crossing's.
    const uint64_t origin = stream.crossing_tick().value_or(0);
    const double start_s =
        (static_cast<double>(chunk.first_tick) - static_cast<double>(origin)) * tick_s;
    delivery.Block(codes.data(), uint64_t{chunk.scans} * width, block++, start_s, chunk.first_tick);
  }
  stream.Stop();
  const uint64_t taken = stream.scans_taken();
  switch (stream.state()) {
    case engine::State::kTimedOut: {
      const std::string sentence = engine_plan.timeout(taken, stream.timeout_entry());
      if (!begun) Fail(sentence + " (no sample stored).");
      delivery.TimedOut(sentence);
    }
    case engine::State::kNoCrossing:
      Fail(engine_plan.no_crossing(stream.ticks_searched()) + " (no sample stored).");
    case engine::State::kGap: {
      const std::string where =
          "pacer tick " + std::to_string(*stream.first_gap()) + " (" +
          Real("%.10g", static_cast<double>(*stream.first_gap()) * tick_s) +
          " s) was missed: " + "the reader fell behind the board, and --format " +
          global.format->name + " holds evenly spaced samples only, so the run ended there after " +
          std::to_string(taken) + (width == 1 ? " samples" : " scans");
      if (!begun) Fail(where + " (no sample stored).");
      delivery.TimedOut(where);
    }
    default:
      break;
  }
  delivery.Finish(signal == 0);
  delivery.Plot();
  if (signal != 0) {
    if (!begun && setup.trigger)
      throw Stopped("stopped by " + SignalName(signal) + " while searching for the crossing (" +
                        std::to_string(stream.ticks_searched()) +
                        " samples examined): " + delivery.KeptText() + ".",
                    SignalStatus(signal));
    throw Stopped("stopped by " + SignalName(signal) + ": " + delivery.KeptText() + ".",
                  SignalStatus(signal));
  }
  if (stream.ticks_missed() != 0)
    Fail(TicksText(stream.ticks_missed()) + " missed, the first at tick " +
         std::to_string(*stream.first_gap()) + " (" +
         Real("%.10g", static_cast<double>(*stream.first_gap()) * tick_s) +
         " s): the reader fell behind the board; the " + GapColumn(global) +
         " column shows each gap; " + delivery.KeptText() + ".");
}

void WriteTakenBlock(const Session &session, StreamPlan plan, const std::vector<int16_t> &codes,
                     uint64_t stored, const std::string &timeout, const GlobalOptions &global,
                     OutputFile *file) {
  // As for a stream, a run that took nothing leaves no file.
  if (stored == 0) Fail(timeout + ".");
  Delivery delivery(session, plan, global, file, true);
  delivery.Begin();
  delivery.Block(codes.data(), stored, 0, 0);
  if (stored < codes.size()) delivery.TimedOut(timeout);
  delivery.Finish(true);
  delivery.Plot();
}

}  // namespace velk::tool
