// The exit statuses of the tool: one for each kind of end a run can come to,
// the same in every subcommand. Listed here once; velkio --help (and so the
// manual page) prints the table.
#pragma once

#include <string>

namespace velk::tool {

enum class ExitKind {
  // The run did what it was asked.
  kDone,
  // Doing it failed: no board answers, the library timed out, the board
  // refused a setting, the library or the hardware helper cannot be used,
  // port access or privilege was refused, the output cannot be written.
  kFailed,
  // The command line asks for what cannot be: an unknown subcommand or
  // option, a value out of range, options that do not fit together, the
  // subcommand or the board. Found before the board is touched.
  kUsage,
  // A file the command line names to read cannot be read, is too long or
  // does not hold what it should. Found before the board is touched.
  kBadInput,
  // The board is held by another process. The one failure that passes by
  // itself: a script may try again later (or run with --wait-board) without
  // telling it from a board that does not work.
  kHeld,
  // A signal stopped the run: 128 + its number, as a shell reports a
  // process the signal killed.
  kSignal,
};

struct ExitKindRow {
  ExitKind kind;
  int status;  // for kSignal, the status less the signal's number
  const char *meaning;
};

inline constexpr ExitKindRow kExitKinds[] = {
    {ExitKind::kDone, 0, "done"},
    {ExitKind::kFailed, 1,
     "the run failed: no board answers, the library timed out, the board refused a setting, "
     "the library cannot be loaded, port access or privilege was refused, or the output "
     "cannot be written"},
    {ExitKind::kUsage, 2,
     "the command line is wrong: an unknown subcommand or option, a value out of range, "
     "options that do not fit together, the subcommand or the board (a board name from "
     "$VELKIO_SIM_BOARD too)"},
    {ExitKind::kBadInput, 2,
     "a file the command line names (sim --load, sim --play, ao --file) cannot be read or "
     "does not hold what it should"},
    {ExitKind::kHeld, 3,
     "the board is held by another process (wait for it with --wait-board, or try later)"},
    {ExitKind::kSignal, 128,
     "SIGINT, SIGTERM or SIGHUP stopped the run (130, 143, 129; a streamed acquisition keeps "
     "the samples it took)"},
};

constexpr int ExitStatus(ExitKind kind) {
  for (const ExitKindRow &row : kExitKinds)
    if (row.kind == kind) return row.status;
  return 1;  // every kind has its row: see the check in exit_status.cpp
}

// The status of a run the signal signal stopped.
constexpr int SignalStatus(int signal) {
  return ExitStatus(ExitKind::kSignal) + signal;
}

inline constexpr int kExitOk = ExitStatus(ExitKind::kDone);
inline constexpr int kExitFailure = ExitStatus(ExitKind::kFailed);
inline constexpr int kExitUsage = ExitStatus(ExitKind::kUsage);

// The table for velkio --help: "Exit status:", then a line for each status,
// its kinds joined.
std::string ExitStatusHelp();

}  // namespace velk::tool
