// The subcommand timer: the counters of the counter/timer.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <numbers>

#include "cli/common.h"
#include "commands/command.h"
#include "files/inputs.h"

namespace velk::tool {

namespace {

// --- timer ----------------------------------------------------------------

struct TimerOptions {
  // Checked by the COUNTER argument's transform to lie between 0 and VELKIO_COUNTERS - 1, so the
  // cast to uint16_t in RunTimer cannot wrap.
  int counter = 0;
  int mode = 3;
  std::optional<int> count;
  std::optional<double> rate_hz;
  bool stop = false;
};

// The upper bound of --count, and the count that sets the slowest rate --rate can reach, clock /
// 65536.
constexpr int kMaxCount = 65536;  // loaded as 0

// Runs at prepare, before the board is touched; --stop needs nothing more, since it excludes
// --mode, --count and --rate.
void PrepareTimer(const TimerOptions &options) {
  if (options.stop) return;
  if (!options.count && !options.rate_hz) Misuse("timer needs --count, --rate or --stop");
  if (options.rate_hz && options.counter == 1)
    Misuse(
        "--rate applies to counters 0 and 2, which count the clock; counter 1 counts the "
        "pulses of counter 0: give it --count");
}

// The count to load: --count, or the nearest to --rate at the board's clock.
int CountToLoad(const TimerOptions &options, double clock_hz) {
  // Without --rate, --count is used as given, already held to 1-65536 by its transform.
  if (!options.rate_hz) return options.count.value_or(0);
  const double exact = clock_hz / *options.rate_hz;
  // Example: clock 1e6 Hz, --rate 300 Hz gives 3333.33, rounded to 3333. The clamp at 2^20 keeps a
  // huge quotient from overflowing int; it is still refused below, as is anything under 1, which
  // becomes 0.
  const int load = exact < 1 ? 0 : static_cast<int>(std::min(std::llround(exact), 1LL << 20));
  // Count 1 runs at the clock itself and count 65536 at clock / 65536; the message gives that
  // range.
  if (load < 1 || load > kMaxCount) {
    char why[160];
    std::snprintf(why, sizeof why,
                  "--rate %g Hz is out of the counter's reach: at a clock of %g Hz it runs "
                  "from %.6g Hz to %.6g Hz",
                  *options.rate_hz, clock_hz, clock_hz / kMaxCount, clock_hz);
    Misuse(why);
  }
  return load;
}

std::optional<Report> RunTimer(Session &session, const TimerOptions &options) {
  const LibraryApi &lib = session.lib();
  const auto counter = static_cast<uint16_t>(options.counter);
  // A stopped counter loads nothing, so CountToLoad is only asked for a count when setting.
  const int load = options.stop ? 0 : CountToLoad(options, session.clock_hz());
  if (options.stop)
    lib.StopTimerVelk(counter);
  else
    lib.SetTimerVelk(counter, static_cast<uint16_t>(options.mode),
                     static_cast<uint16_t>(load));  // 65536 is loaded as 0

  Report report;
  report.settings = session.Settings("timer");
  report.rows = 1;
  auto number = [](int64_t value) -> CellFunction {
    return [value](size_t) { return Cell::Integer(value); };
  };
  const CellFunction empty = [](size_t) { return Cell::Empty(); };
  // Only modes 2 and 3 repeat, so only they have an output rate to report.
  const bool periodic = !options.stop && (options.mode == 2 || options.mode == 3);
  // Counter 1 counts the pulses of counter 0, not the clock.
  const bool on_clock = counter != 1;
  // The rate from the count actually loaded, not the one asked for: 1e6 Hz / 3333 gives about
  // 300.03 Hz. For 65536 the division uses 65536, although the board is given 0.
  const double rate_hz = periodic && on_clock ? session.clock_hz() / load : 0;
  report.columns = {
      {"counter", number(counter)},
      {"action", [stop = options.stop](size_t) { return Cell::Text(stop ? "stop" : "set"); }},
      {"mode", options.stop ? empty : number(options.mode)},
      {"count", options.stop ? empty : number(load)},
      {"rate_hz",
       rate_hz > 0 ? CellFunction([rate_hz](size_t) { return Cell::Real(rate_hz); }) : empty,
       "%.10g"},
  };
  // Only the simulated board can report the counter back, so on hardware the running and output_hz
  // columns are absent.
  if (const SimApi *sim = session.sim()) {
    // What the simulated counter does now, read back from the board.
    velk_sim_counter state{};
    sim->velk_sim_get_counter(counter, &state);
    report.columns.push_back({"running", number(state.running)});
    report.columns.push_back(
        {"output_hz", [hz = state.output_hz](size_t) { return Cell::Real(hz); }, "%.10g"});
  }
  return report;
}

}  // namespace

Command AddTimer(CLI::App &app) {
  auto options = std::make_shared<TimerOptions>();
  Command command;
  CLI::App &timer = *AddSubcommand(
      app, "timer", "Program or stop a counter of the counter/timer",
      "Program a counter of the 8254 counter/timer (SetTimerVelk) or stop it (StopTimerVelk). "
      "Counters 0 and 2 count the clock; counter 1 counts counter 0's pulses, and each of its "
      "pulses starts a conversion (0 and 1 are the pacer). The counter keeps running after "
      "the tool exits");
  command.app = &timer;
  timer.add_option("COUNTER", options->counter, "Counter 0, 1 or 2")
      ->transform(IntegerIn(0, VELKIO_COUNTERS - 1))
      ->required();
  auto *mode =
      timer
          .add_option("--mode", options->mode, "8254 mode 0-5 (2: rate generator, 3: square wave)")
          ->transform(IntegerIn(0, 5))
          ->capture_default_str();
  auto *count =
      timer.add_option("--count", options->count, "Initial count 1-65536 (65536 is loaded as 0)")
          ->transform(IntegerIn(1, kMaxCount));
  auto *rate = timer
                   .add_option("--rate", options->rate_hz,
                               "Output rate in hertz of counter 0 or 2 in mode 2 or 3: "
                               "count = clock / rate")
                   ->transform(PositiveReal());
  timer.add_flag("--stop", options->stop, "Stop the counter (a control word in mode 0)")
      ->excludes(mode)
      ->excludes(count)
      ->excludes(rate);
  // Together with the exclusions of --stop, exactly one of --count, --rate or --stop may be given,
  // and PrepareTimer demands at least one.
  count->excludes(rate);
  command.prepare = [options](const GlobalOptions &) { PrepareTimer(*options); };
  command.run = [options](Session &session) { return RunTimer(session, *options); };
  return command;
}

}  // namespace velk::tool
