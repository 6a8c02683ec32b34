// Options several subcommands share, and the check that a board answers.
#include "commands/command.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "cli/common.h"

namespace velk::tool {

CLI::App *AddSubcommand(CLI::App &app, const std::string &name, const std::string &summary,
                        const std::string &details) {
  CLI::App *command = app.add_subcommand(name, summary);
  command->footer(details +
                  "\n\nOptions of every subcommand (before or after it; see velkio --help):\n"
                  "  --board sim|hw, --base ADDR, --gain 0-3, --clock HZ, --conversion-ns NS,\n"
                  "  --bus-cycle-ns NS, --format " +
                  FormatNames("|") +
                  ", -o,--output FILE, --plot,\n  --sim-fault none|never-ready|absent, --sim-board "
                  "NAME,\n  --wait-board\n");
  return command;
}

void AddChannelOption(CLI::App &app, int &channel) {
  app.add_option("-c,--channel", channel, "A/D channel 0-15")
      ->transform(IntegerIn(0, VELKIO_CHANNELS - 1))
      ->capture_default_str();
}

void AddCountOption(CLI::App &app, uint32_t &count, uint32_t default_count, const char *what) {
  count = default_count;
  app.add_option("-n,--count", count,
                 std::string(what) + ", 1-" + std::to_string(kMaxSamples) + " (default " +
                     std::to_string(default_count) + ")")
      ->transform(IntegerIn(1, kMaxSamples));
}

CLI::Option *AddLeaveInterruptsOption(CLI::App &app, bool &leave) {
  return app.add_flag("--leave-interrupts", leave,
                      "Leave processor interrupts alone during the block (IRQVelk(1)); by "
                      "default the library masks them, where it can (the hardware library "
                      "cannot from Linux user space)");
}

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
  if (convert && lib.ADVelk() == kTimeoutSample)
    Fail("the board at " + ports +
         " never reports a finished conversion (ADVelk timed out "
         "after " +
         std::to_string(kSinglePollBudget) +
         " status reads): its converter is not "
         "working, or no board answers there.");
}

}  // namespace velk::tool
