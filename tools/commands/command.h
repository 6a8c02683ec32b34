// The subcommands of the tool. Each adds its options to a CLI11 subcommand and
// hands back what main needs to run it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/session.h"
#include "files/output_file.h"
#include "formats/report.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace velk::tool {

struct Command {
  CLI::App *app = nullptr;
  // Its rows are samples: --plot and the formats of samples only (raw) apply.
  bool samples = false;
  // Its samples come at the pacer's rate, as the options say: a format that
  // needs a rate (wav) applies.
  std::function<bool()> paced = [] { return false; };
  // Writes a report for people itself: --format, --output and --plot do not apply.
  bool prints_itself = false;
  // Runs on a simulated board of its own, never a shared one.
  bool own_board = false;
  // Sets the simulated board's timing (--clock, --conversion-ns,
  // --bus-cycle-ns) as changes of its own, rather than running on it.
  bool sets_timing = false;
  // Holds the board while it runs (every subcommand but sim, the bench).
  bool holds_board = true;
  // Checks that need the parsed options; runs before the board is touched,
  // and may settle what the options leave to it (such as the board to use).
  // Reads no file. Throws UsageError.
  std::function<void(GlobalOptions &)> prepare = [](const GlobalOptions &) {};
  // Reads the files the command line names, once the tool holds no more
  // privilege than its caller. Throws Failure (ExitKind::kBadInput) for a
  // file that cannot be read or holds what it should not, UsageError.
  std::function<void()> read_inputs = [] {};
  // Reads the board with the options given: main then checks that a board
  // answers (RequireBoardAnswers) before it opens the output file. Left false
  // by a subcommand that only writes the board, or checks for itself.
  std::function<bool()> reads_board = [] { return false; };
  // Works the board. Throws Failure when the library times out.
  std::function<std::optional<Report>(Session &)> run;
  // Or works the board and hands its samples to the sample sink (see
  // stream.h), which writes them to file or else standard output: every
  // format applies. Throws Failure or Stopped.
  std::function<void(Session &, const GlobalOptions &, OutputFile *)> stream;
};

Command AddInfo(CLI::App &app);
Command AddRead(CLI::App &app);
Command AddScan(CLI::App &app);
Command AddAcquire(CLI::App &app);
Command AddTrigger(CLI::App &app);
Command AddBurst(CLI::App &app);
Command AddAnalogOutput(CLI::App &app);
Command AddDigital(CLI::App &app);
Command AddTimer(CLI::App &app);
Command AddDemo(CLI::App &app);
Command AddSim(CLI::App &app);

// A subcommand with a one-line summary for velkio --help; details, and the
// options every subcommand shares, close its own --help.
CLI::App *AddSubcommand(CLI::App &app, const std::string &name, const std::string &summary,
                        const std::string &details);

// Throws Failure, saying so plainly, when no board answers at the session's
// base, or (with convert) when its converter never finishes a conversion
// (ADVelk times out). Reads the digital input, and only where that reads all
// ones the status and data words (twice at most): a result waiting in the
// converter is then discarded.
void RequireBoardAnswers(Session &session, bool convert);

// Options more than one subcommand takes.
void AddChannelOption(CLI::App &app, int &channel);
void AddCountOption(CLI::App &app, uint32_t &count, uint32_t default_count, const char *what);
CLI::Option *AddLeaveInterruptsOption(CLI::App &app, bool &leave);

}  // namespace velk::tool
