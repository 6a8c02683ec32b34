// The subcommand dio: the digital port.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <numbers>

#include "cli/common.h"
#include "commands/command.h"
#include "files/inputs.h"

namespace velk::tool {

namespace {

// --- dio ------------------------------------------------------------------

struct DigitalOptions {
  // Set only when -w is given, and limited to 0-255 by the transform.
  std::optional<int> write;
  // Can be set only together with --write, because of needs().
  bool read = false;
  // Accepted only with --board sim, which prepare enforces.
  bool loopback = false;
};

// Writes the bits from bit 7 down to bit 0, so 0x5A gives "01011010".
std::string Bits(unsigned byte) {
  std::string bits;
  for (int bit = 7; bit >= 0; --bit)
    bits += (byte >> bit) & 1 ? '1' : '0';
  return bits;
}

std::optional<Report> RunDigital(Session &session, const DigitalOptions &options) {
  const LibraryApi &lib = session.lib();
  // The loopback is wired before any access. session.sim() exists here because prepare rejected
  // --loopback on hardware.
  if (options.loopback) session.sim()->velk_sim_loop_digital(1);
  std::vector<std::pair<std::string, unsigned>> rows;
  if (options.write) {
    lib.DigOutVelk(static_cast<uint16_t>(*options.write));
    rows.push_back({"out", static_cast<unsigned>(*options.write)});
  }
  // With no options, dio only reads. With -w alone it only writes. With -w -r it writes and then
  // reads, so the "out" row comes before the "in" row.
  if (options.read || !options.write) rows.push_back({"in", lib.DigInVelk()});

  Report report;
  report.settings = session.Settings("dio");
  report.rows = rows.size();
  // Every column lambda captures rows by value, so the cells can still be read after RunDigital
  // returns.
  report.columns = {
      {"direction", [rows](size_t row) { return Cell::Text(rows[row].first); }},
      {"value", [rows](size_t row) { return Cell::Integer(rows[row].second); }},
      {"hex", [rows](size_t row) { return Cell::Text(Hex(rows[row].second, 2)); }},
      {"bits", [rows](size_t row) { return Cell::Text(Bits(rows[row].second)); }},
  };
  return report;
}

}  // namespace

Command AddDigital(CLI::App &app) {
  auto options = std::make_shared<DigitalOptions>();
  Command command;
  CLI::App &dio = *AddSubcommand(
      app, "dio", "Read or write the 8-bit digital port",
      "Read the 8-bit digital input (DigInVelk), or write the output (DigOutVelk). Prints a "
      "row per access: direction, value, hex, bits (bit 7 first)");
  command.app = &dio;
  auto *write = dio.add_option("-w,--write", options->write, "Write VALUE, 0-255, to the output")
                    ->transform(IntegerIn(0, 255))
                    ->type_name("VALUE");
  dio.add_flag("-r,--read", options->read, "With --write: read the input after writing")
      ->needs(write);
  dio.add_flag("--loopback", options->loopback,
               "Simulated board only: the input reads the output latch");
  command.prepare = [options](const GlobalOptions &global) {
    if (options->loopback && global.board != BoardKind::kSim)
      Misuse("--loopback needs --board sim: on the board, wire the output to the input");
  };
  // Mirrors the read condition in RunDigital. main checks that a board answers only when the input
  // will be read, so a write-only run skips the check.
  command.reads_board = [options] { return options->read || !options->write; };
  command.run = [options](Session &session) { return RunDigital(session, *options); };
  return command;
}

}  // namespace velk::tool
