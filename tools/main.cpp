// velkio: the command-line tool of the velkio library. It loads the simulated
// or the hardware library at run time and drives the board through its public
// functions; see velkio --help.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "acquisition/stream.h"
#include "board/access.h"
#include "cli/common.h"
#include "commands/command.h"
#include "formats/plot.h"

namespace velk::tool {

namespace {

constexpr const char *kDescription =
    "velkio: check the Velk I/O board, read and capture its analog inputs, write its outputs "
    "and program its counters, on the simulated board (--board sim, the default) or the board "
    "in the I/O ports (--board hw).\n"
    "Data goes to standard output (CSV with a header row unless --format says otherwise), "
    "messages to standard error; the exit status says how the run ended (the table below).\n"
    "The library is loaded from the directory in the environment variable VELKIO_LIBDIR, "
    "else from the installation's library directory, else by its SONAME from the loader's "
    "search path; a tool with more privilege than its caller ignores VELKIO_LIBDIR. "
    "--board hw drives only the base addresses listed in velkio.conf of the installation's "
    "configuration directory (/etc/velkio.conf for the package; 0x300 without it). Without "
    "CAP_SYS_RAWIO of its own (anyone but root), velkio runs --board hw through the "
    "installation's hardware helper, velkio/velkio-hw in its library directory, which the "
    "package lets the members of the group velkio alone run.";

std::string HelpHint(const CLI::App &app) {
  const auto selected = app.get_subcommands();
  if (selected.empty()) return "Run 'velkio --help' for usage.";
  return "Run 'velkio " + selected.front()->get_name() + " --help' for usage.";
}

void PrintUsageError(const CLI::App &app, const std::string &message) {
  std::fprintf(stderr, "velkio: %s\n%s\n", message.c_str(), HelpHint(app).c_str());
}

// "read, scan and burst".
std::string Listed(const std::vector<std::string> &names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

// "csv, npy and npz": the formats that hold volts or codes (--codes).
std::string ChoosingValues() {
  std::vector<std::string> names;
  for (const OutputFormat &format : OutputFormats())
    if (format.chooses_values) names.push_back(format.name);
  return Listed(names);
}

// Options that do not fit the subcommand or the board: caught before the board.
// samplers names the subcommands whose samples go through the sample sink.
void CheckCombination(const CLI::App &app, const Command &command, const GlobalOptions &global,
                      const std::string &samplers) {
  const bool output_given = app.get_option("--output")->count() > 0;
  const bool format_given = app.get_option("--format")->count() > 0;
  const std::string name = command.app->get_name();
  const OutputFormat &format = *global.format;
  const std::string option = std::string("--format ") + format.name;
  if (command.prints_itself && (output_given || format_given || global.plot))
    Misuse(name + " prints a report for people: --format, --output and --plot do not apply");
  if (!command.samples && global.plot) Misuse("--plot: " + name + " has no samples to draw");
  if (!command.samples && format.samples_only)
    Misuse(option + ": " + name + " has no samples to write");
  if (!command.stream && format.report == nullptr) Misuse(option + " applies to " + samplers);
  // The chart follows the data on standard output: after text, it reads; after bytes, it
  // spoils them.
  if (global.plot && global.output == "-" && format.binary)
    Misuse("--plot with -o -: the chart would follow the " + std::string(format.name) +
           " data on standard output; write the data to a file");
  if (global.long_rows && !command.stream) Misuse("--long applies to " + samplers);
  if (global.long_rows && format.name != std::string("csv"))
    Misuse("--long applies to --format csv (a row per sample rather than per scan); " +
           std::string(format.name) + " has a layout of its own");
  if (global.long_rows && global.codes)
    Misuse("--long and --codes: the long layout holds both codes and volts");
  if (global.codes && !command.stream) Misuse("--codes applies to " + samplers);
  if (global.codes && !format.chooses_values)
    Misuse("--codes applies to --format " + ChoosingValues() + ", which hold volts otherwise; " +
           std::string(format.name) + " holds what it holds");
  if (format.needs_rate && !command.paced())
    Misuse(option + ": " + name + " is not paced, so its samples have no rate to play at");
  if (global.board != BoardKind::kSim && global.sim_fault != SimFault::kNone)
    Misuse("--sim-fault applies to the simulated board only");
  if (global.board != BoardKind::kSim && global.sim_board)
    Misuse("--sim-board applies to the simulated board only");
}

void Emit(const Report &report, const GlobalOptions &global, OutputFile *file) {
  const OutputFormat &format = *global.format;
  if (file != nullptr) {
    if (!WriteReport(report, format, file->stream())) file->Abandon(errno);
    file->Commit();
  } else if (global.output == "-" || !global.plot) {
    if (!WriteReport(report, format, stdout)) Fail("cannot write to standard output");
  }
  if (global.plot) {
    std::fputs(Plot(report.plot, TerminalWidth()).c_str(), stdout);
    if (std::fflush(stdout) != 0) Fail("cannot write to standard output");
  }
}

int Run(const CLI::App &app, const Command &command, const std::string &samplers,
        GlobalOptions &global, char **argv) {
  if (app.get_option("--format")->count() == 0 && !command.prints_itself) {
    const OutputFormat *chosen = FormatOfExtension(global.output);
    global.format = chosen != nullptr ? chosen : &DefaultFormat();
  }
  CheckCombination(app, command, global, samplers);
  global.own_board = command.own_board;
  global.sets_timing = command.sets_timing;
  global.hold = command.holds_board;
  command.prepare(global);
  // The command line is sound: without port access of its own the tool hands
  // a hardware command to the installed helper, before it opens any file.
  if (global.board == BoardKind::kHardware) RunHardwareHelper(argv);
  // Any privilege is given up here, before a file the caller names is opened.
  Backend backend = OpenBoard(global.board, static_cast<uint16_t>(global.base), global.wait_board);
  command.read_inputs();
  Session session(global, std::move(backend));
  // A missing board stops a subcommand that reads it here, before an output
  // file exists or a stream starts. The check only reads the board.
  if (command.reads_board()) RequireBoardAnswers(session, false);
  // Opened before the board is worked: a file that cannot be written stops the run first.
  std::unique_ptr<OutputFile> file;
  if (!global.output.empty() && global.output != "-")
    file = std::make_unique<OutputFile>(global.output);
  if (command.stream) {
    command.stream(session, global, file.get());
    return kExitOk;
  }
  if (const std::optional<Report> report = command.run(session)) Emit(*report, global, file.get());
  return kExitOk;
}

// The helper runs with the capability: it takes hardware commands only.
int RefuseInHelper() {
  std::fputs(
      "velkio: velkio-hw drives the board in the I/O ports only (--board hw with a command "
      "that works the board): run velkio for everything else.\n",
      stderr);
  return kExitUsage;
}

}  // namespace

int Main(int argc, char **argv) {
  // Before the simulated library can be loaded, which would attach itself.
  TakeSimBoardVariable();
  CLI::App app(kDescription, "velkio");
  app.set_version_flag("--version", VELKIO_VERSION);
  app.footer(ExitStatusHelp());
  app.require_subcommand(1);
  app.fallthrough();
  app.failure_message([](const CLI::App *failed, const CLI::Error &error) {
    std::string message = error.what();
    // CLI11 reports a misspelt subcommand as a missing one; name the word it did not know.
    const auto unknown = failed->remaining();
    if (failed->get_subcommands().empty() && !unknown.empty())
      message = "unknown subcommand '" + unknown.front() + "'";
    return "velkio: " + message + "\n" + HelpHint(*failed) + "\n";
  });

  // Which program this is (the tool or its hardware helper) decides what it runs.
  try {
    IsHardwareHelper();
  } catch (const Failure &error) {
    std::fprintf(stderr, "velkio: %s\n", error.what());
    return ExitStatus(error.kind());
  }

  GlobalOptions global;
  AddGlobalOptions(app, global);
  const std::vector<Command> commands = {AddInfo(app),         AddRead(app),    AddScan(app),
                                         AddAcquire(app),      AddTrigger(app), AddBurst(app),
                                         AddAnalogOutput(app), AddDigital(app), AddTimer(app),
                                         AddDemo(app),         AddSim(app)};
  for (const Command &command : commands)
    command.app->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // --help and --version end the parse as a success; the helper has neither.
    if (IsHardwareHelper() && dynamic_cast<const CLI::Success *>(&error) != nullptr)
      return RefuseInHelper();
    // Help and --version end with 0; every parse error is a usage error.
    return app.exit(error) == 0 ? kExitOk : kExitUsage;
  }

  const Command *selected = nullptr;
  std::vector<std::string> samplers;
  for (const Command &command : commands) {
    if (command.app->parsed()) selected = &command;
    if (command.stream) samplers.push_back(command.app->get_name());
  }
  if (IsHardwareHelper() && global.board != BoardKind::kHardware) return RefuseInHelper();

  try {
    return Run(app, *selected, Listed(samplers), global, argv);
  } catch (const Stopped &stopped) {
    std::fprintf(stderr, "velkio: %s\n", stopped.what());
    return stopped.status;
  } catch (const UsageError &error) {
    PrintUsageError(app, error.what());
    return kExitUsage;
  } catch (const Failure &error) {
    std::fprintf(stderr, "velkio: %s\n", error.what());
    return ExitStatus(error.kind());
  } catch (const std::bad_alloc &) {
    std::fputs("velkio: not enough memory for this run\n", stderr);
    return kExitFailure;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "velkio: %s\n", error.what());
    return kExitFailure;
  }
}

}  // namespace velk::tool

int main(int argc, char **argv) {
  return velk::tool::Main(argc, argv);
}
