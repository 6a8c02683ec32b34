// The subcommand info: the board, the library and the tool, and the board's state.
#include <CLI/CLI.hpp>
#include <memory>

#include "cli/common.h"
#include "commands/command.h"

namespace velk::tool {

namespace {

struct InfoOptions {
  // Skips InitVelk, and with it RequireBoardAnswers' conversion check.
  bool no_init = false;
};

std::optional<Report> RunInfo(Session &session, const InfoOptions &options) {
  const LibraryApi &lib = session.lib();
  std::optional<uint16_t> init;
  // With --no-init, init stays empty and its column shows "skipped".
  if (!options.no_init) init = lib.InitVelk();
  // The gain is applied after InitVelk, which would otherwise leave gain code 1.
  session.ApplyGain();
  // The ready bit is read before RequireBoardAnswers, whose own reads may throw away a waiting
  // result.
  const uint16_t ready = lib.TestVelk();
  // A board left as it was may have its pacer running: no conversion then.
  RequireBoardAnswers(session, !options.no_init);

  Report report;
  report.settings = session.Settings("info");
  report.rows = 1;
  const std::string meaning =
      ready ? "a board answers and a result is waiting" : "a board answers and is idle";
  // text and number wrap one value in a CellFunction that ignores the row index. That works
  // because the report has exactly one row.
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
