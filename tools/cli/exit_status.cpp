/*
 * Checks the exit-status table at compile time and renders it as the exit-status section of the
 * help text.
 */
#include "cli/exit_status.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace velk::tool {

namespace {

// The table needs exactly one row for each enumerator and no extra rows, so ExitStatus never
// reaches its fallback return.
constexpr bool EveryKindListedOnce() {
  const ExitKind kinds[] = {ExitKind::kDone,     ExitKind::kFailed, ExitKind::kUsage,
                            ExitKind::kBadInput, ExitKind::kHeld,   ExitKind::kSignal};
  if (std::size(kinds) != std::size(kExitKinds)) return false;
  for (const ExitKind kind : kinds) {
    size_t rows = 0;
    for (const ExitKindRow &row : kExitKinds)
      rows += row.kind == kind ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}
static_assert(EveryKindListedOnce(), "each kind of end has one row, so one status");
// The signal row holds 128, so SIGINT (2) maps to 130 and SIGTERM (15) to 143.
static_assert(SignalStatus(2) == 130 && SignalStatus(15) == 143);

}  // namespace

// Words wrap at 80 columns under a ten-column indent. kUsage and kBadInput share status 2, so they
// become one paragraph with their meanings joined by ';'.
std::string ExitStatusHelp() {
  constexpr size_t kWidth = 80;
  constexpr size_t kIndent = 10;  // "  128+N   "
  std::string text = "Exit status:";
  size_t column = kWidth;  // past the end: the first word starts a line
  const auto put_words = [&](const std::string &words) {
    size_t start = 0;
    while (start < words.size()) {
      const size_t end = std::min(words.find(' ', start), words.size());
      const std::string word = words.substr(start, end - start);
      if (column + 1 + word.size() > kWidth) {
        text += "\n" + std::string(kIndent, ' ');
        column = kIndent;
      } else {
        text += ' ';
        ++column;
      }
      text += word;
      column += word.size();
      start = end + 1;
    }
  };
  // Rows of one status follow each other in the table: they share a paragraph.
  for (size_t i = 0; i < std::size(kExitKinds); ++i) {
    const ExitKindRow &row = kExitKinds[i];
    if (i > 0 && kExitKinds[i - 1].status == row.status) {
      text += ";";
    } else {
      std::string status = row.kind == ExitKind::kSignal ? "128+N" : std::to_string(row.status);
      status.resize(kIndent - 3, ' ');
      text += "\n  " + status;
      // The two spaces plus the seven-column label fill nine columns. The space that put_words
      // adds before the first word brings the text to column ten.
      column = kIndent - 1;
    }
    put_words(row.meaning);
  }
  return text + "\n";
}

}  // namespace velk::tool
