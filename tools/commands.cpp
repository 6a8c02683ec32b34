// Options several subcommands share, and info.
#include "commands.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "common.h"

namespace velk::tool {

// Creates the subcommand on app and puts a fixed footer after the caller's details, so every
// subcommand's --help also lists the options all of them accept. The returned pointer is owned by
// app; callers keep it to add their own options.
CLI::App *AddSubcommand(CLI::App &app, const std::string &name, const std::string &summary,
                        const std::string &details) {
  CLI::App *command = app.add_subcommand(name, summary);
  command->footer(
      details +
      "\n\nOptions of every subcommand (before or after it; see velkio --help):\n"
      "  --board sim|hw, --base ADDR, --gain 0-3, --clock HZ, --conversion-ns NS,\n"
      "  --bus-cycle-ns NS, --format csv|json|raw|wav|npy, -o,--output FILE, "
      "--plot,\n  --sim-fault none|never-ready|absent, --sim-board NAME,\n  --wait-board\n");
  return command;
}

// Binds -c,--channel to channel and accepts only 0 to VELKIO_CHANNELS - 1. capture_default_str
// makes --help show whatever channel holds when this is called as the default.
void AddChannelOption(CLI::App &app, int &channel) {
  app.add_option("-c,--channel", channel, "A/D channel 0-15")
      ->transform(IntegerIn(0, VELKIO_CHANNELS - 1))
      ->capture_default_str();
}

// Sets count to default_count before registering, so a run without -n keeps it. The help is built
// from what, the range and the default: what "Samples" with default 1000 reads "Samples,
// 1-<kMaxSamples> (default 1000)". Values outside 1 to kMaxSamples are rejected at parse.
void AddCountOption(CLI::App &app, uint32_t &count, uint32_t default_count, const char *what) {
  count = default_count;
  app.add_option("-n,--count", count,
                 std::string(what) + ", 1-" + std::to_string(kMaxSamples) + " (default " +
                     std::to_string(default_count) + ")")
      ->transform(IntegerIn(1, kMaxSamples));
}

// Registers only the flag and returns it so callers can constrain it further. Whether IRQVelk(1)
// is then called is left to each subcommand's run.
CLI::Option *AddLeaveInterruptsOption(CLI::App &app, bool &leave) {
  return app.add_flag("--leave-interrupts", leave,
                      "Leave processor interrupts alone during the block (IRQVelk(1)); by "
                      "default the library masks them, where it can (the hardware library "
                      "cannot from Linux user space)");
}

// Ends the run through Fail when the bus at session.base() looks empty, or, when convert is true,
// when one conversion never finishes. The ports text names base through base + 15.
void RequireBoardAnswers(Session &session, bool convert) {
  const LibraryApi &lib = session.lib();
  const std::string ports = "ports " + Hex(session.base()) + "-" + Hex(session.base() + 15u);
  // An empty bus reads all ones everywhere. The digital input goes first: it
  // has no side effect, and a board whose input is not all ones is found in
  // that one read. Only then is the converter asked: each TestVelk reads the
  // data word, which clears the ready bit of a board, so a ready bit that
  // survives two of them is the empty bus.
  if (lib.DigInVelk() == 0xFF && lib.TestVelk() != 0 && lib.TestVelk() != 0)
    Fail("no board answers at " + ports +
         ": status, data and digital input read all ones, as an empty bus does; check that "
         "the board is fitted and that its address switches match --base.");
  // ADVelk runs one whole conversion; kTimeoutSample is its answer after kSinglePollBudget status
  // reads without a ready bit. This test is skipped when convert is false, because a pacer left
  // running must not be disturbed.
  if (convert && lib.ADVelk() == kTimeoutSample)
    Fail("the board at " + ports +
         " never reports a finished conversion (ADVelk timed out "
         "after " +
         std::to_string(kSinglePollBudget) +
         " status reads): its converter is not "
         "working, or no board answers there.");
}

namespace {

// Lives behind a shared_ptr, so the flag bound at parse time and the run closure see the same
// no_init.
struct InfoOptions {
  bool no_init = false;
};

// The ready bit is read once, right after init and gain, before RequireBoardAnswers. Its TestVelk
// reads clear that bit, so reading later would always report idle.
std::optional<Report> RunInfo(Session &session, const InfoOptions &options) {
  const LibraryApi &lib = session.lib();
  std::optional<uint16_t> init;
  // With --no-init, init stays empty and the init column shows "skipped" instead of a number.
  if (!options.no_init) init = lib.InitVelk();
  // Applied after InitVelk, which sets gain code 1, so --gain is what the board ends up with.
  session.ApplyGain();
  const uint16_t ready = lib.TestVelk();
  // A board left as it was may have its pacer running: no conversion then.
  RequireBoardAnswers(session, !options.no_init);

  Report report;
  report.settings = session.Settings("info");
  // One row. Every column function ignores the row index and returns the same fixed cell.
  report.rows = 1;
  const std::string meaning =
      ready ? "a board answers and a result is waiting" : "a board answers and is idle";
  // Each helper captures its value by copy, so the cells stay valid after RunInfo returns and the
  // report is written.
  auto text = [](std::string value) -> CellFunction {
    return [value](size_t) { return Cell::Text(value); };
  };
  auto number = [](int64_t value) -> CellFunction {
    return [value](size_t) { return Cell::Integer(value); };
  };
  report.columns = {
      {"board", text(session.board_name())},
      {"library", text(session.library_path())},
      {"base", text(Hex(session.base()))},
      {"ports", text(Hex(session.base()) + "-" + Hex(session.base() + VELKIO_PORT_WINDOW - 1u))},
      {"init", init ? number(*init) : text("skipped")},
      {"gain", number(session.gain())},
      {"range_volts", [range = session.RangeVolts()](size_t) { return Cell::Real(range); }},
      {"clock_hz", number(session.timing().clock_hz)},
      {"conversion_ns", number(session.timing().conversion_ns)},
      {"bus_cycle_ns", number(session.timing().bus_cycle_ns)},
      {"ready_bit", number(ready)},
      {"meaning", text(meaning)},
  };
  return report;
}

}  // namespace

// The raw reference bound by --no-init points into *options; the shared_ptr copy held by
// command.run keeps that storage alive as long as the command.
Command AddInfo(CLI::App &app) {
  auto options = std::make_shared<InfoOptions>();
  Command command;
  command.app = AddSubcommand(
      app, "info", "Initialise and test the board; show the backend, base address and ports",
      "Initialise the board (InitVelk) and test it (TestVelk): print the board, library, "
      "base address, ports, gain, the board's timing (clock, conversion time, bus cycle: the "
      "simulated board's own, or as stated for --board hw) and the ready bit read after one "
      "data word, with what it means. "
      "A board that does not answer (everything reads all ones, as an empty bus does) or "
      "whose converter never finishes a conversion (ADVelk; not with --no-init) ends the "
      "run with status 1");
  command.app->add_flag("--no-init", options->no_init,
                        "Leave the board as it is: skip InitVelk, which stops the pacer and "
                        "sets gain code 1, channel 0");
  command.run = [options](Session &session) { return RunInfo(session, *options); };
  return command;
}

}  // namespace velk::tool
