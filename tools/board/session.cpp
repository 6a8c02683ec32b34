/*
 * Sets up the board a run works on from the options every subcommand shares. It registers those
 * options with CLI11, chooses the simulated board by name, attaches and holds it, and applies or
 * checks its timing. TakeSimBoardVariable must run first, so the environment variable is cached
 * before the simulated library loads; SimBoardName reads that cache later. When attaching fails,
 * the message is built from ForeignBoardCause first and AttachFailureCause after it. The
 * kTimingSettings table lets every timing check and copy treat clock, conversion time and bus
 * cycle alike, and StoredSamples counts what a block holds before its first time-out sample.
 */
#include "board/session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/common.h"
#include "files/inputs.h"

namespace velk::tool {

// Any kind other than kHardware is named "sim".
const char *BoardName(BoardKind kind) {
  return kind == BoardKind::kHardware ? "hw" : "sim";
}

// Every option writes straight into options, and the --format callback captures it by reference,
// so options must outlive parsing. The defaults shown in help come from the fields' values at the
// time of this call.
void AddGlobalOptions(CLI::App &app, GlobalOptions &options) {
  // The names of the enumerated options, mapped to their values as CLI11 parses them.
  const std::vector<std::pair<std::string, BoardKind>> boards = {{"sim", BoardKind::kSim},
                                                                 {"hw", BoardKind::kHardware}};
  // Each SimFault value is the library's own fault bit, so the parsed value can be passed to
  // velk_sim_set_faults unchanged.
  const std::vector<std::pair<std::string, SimFault>> faults = {
      {"none", SimFault::kNone},
      {"never-ready", SimFault::kNeverReady},
      {"absent", SimFault::kAbsent}};

  app.add_option("--board", options.board,
                 "The board: sim, the simulated board (libvelkio-sim.so.1), or hw, the board "
                 "in the I/O ports (libvelkio.so.1; needs CAP_SYS_RAWIO: the group velkio "
                 "of the Debian package, or root)")
      ->transform(OneOf(boards))
      ->type_name("TEXT")
      ->default_str(BoardName(options.board));
  // The upper bound kMaxBase is 0x10000 minus the port window, so the board's last port still lies
  // below 0x10000.
  app.add_option("--base", options.base,
                 "The board's base address, 0-" + Hex(kMaxBase) + " (decimal or 0x hex); its " +
                     std::to_string(VELKIO_PORT_WINDOW) +
                     " ports follow. --board hw drives only a base listed in velkio.conf, never "
                     "one on the motherboard's ports (0x0-0xff, 0xcf8-0xcff)")
      ->transform(IntegerIn(0, kMaxBase, true))
      ->default_str(Hex(kDefaultBase));
  // Without --gain the field stays unset, and Session never sends a gain, leaving the library's
  // own.
  app.add_option("--gain", options.gain,
                 "Gain code 0-3 of the conversions: input range +-10 V / 2^gain (+-10, +-5, "
                 "+-2.5, +-1.25 V). Without it the library's gain code 1 (+-5 V) is used. "
                 "Volts = code * range / 2048")
      ->transform(IntegerIn(0, VELKIO_GAIN_CODES - 1));
  app.add_option("--clock", options.clock_hz,
                 "The counter/timer's input clock in whole hertz, a setting of the board: "
                 "--board hw states it (default 10000000); on a simulated board of the run's "
                 "own it sets it; a shared simulated board keeps its own (set it with velkio "
                 "sim --clock HZ), and a --clock that differs from it is refused. Rates and "
                 "times come from the board's clock")
      ->transform(IntegerIn(1, kMaxClockHz))
      ->type_name("HZ");
  // A conversion time of 0 is accepted, while --bus-cycle-ns must be at least 1.
  app.add_option("--conversion-ns", options.conversion_ns,
                 "The converter's conversion time in nanoseconds, a setting of the board like "
                 "--clock (--board hw: default " +
                     std::to_string(kDefaultTiming.conversion_ns) +
                     "); with the bus cycle it sets the fastest pacer the converter follows")
      ->transform(IntegerIn(0, UINT32_MAX))
      ->type_name("NS");
  app.add_option("--bus-cycle-ns", options.bus_cycle_ns,
                 "The length of one port access in nanoseconds, a setting of the board like "
                 "--clock (--board hw: default " +
                     std::to_string(kDefaultTiming.bus_cycle_ns) + ")")
      ->transform(IntegerIn(1, UINT32_MAX))
      ->type_name("NS");
  // Built once and captured by value into the validator, so the error text lists every format
  // name.
  const std::string names = "{" + FormatNames(",") + "}";
  // The check validator runs before the callback. An unknown name is rejected there, so the
  // callback never stores the nullptr that FindFormat returns for it.
  app.add_option_function<std::string>(
         "--format", [&options](const std::string &name) { options.format = FindFormat(name); },
         FormatHelp())
      ->check(CLI::Validator(
          [names](std::string &name) {
            // CLI11 takes an empty string from a validator as success, and any other string as the
            // error message.
            return FindFormat(name) != nullptr ? std::string() : name + " not in " + names;
          },
          names, ""))
      ->type_name("TEXT")
      ->default_str(DefaultFormat().name);  // or the extension of --output
  app.add_option("-o,--output", options.output,
                 "Write the data to FILE instead of standard output (- for standard output). "
                 "A regular file is written whole or not at all (a streamed acquisition that "
                 "is stopped keeps the samples it took), keeping an existing file's owner and "
                 "mode; a device or FIFO is written directly")
      ->type_name("FILE");
  app.add_flag("--codes", options.codes,
               "With --format csv, npy or npz: write the converter's codes rather than volts "
               "(code * volts_per_code): CSV columns chN_code for chN_V, NPY int16 for float32");
  app.add_flag("--long", options.long_rows,
               "CSV: one row per sample (index,time_s,channel,code,volts,block,tick) rather than "
               "one per scan");
  app.add_flag("--plot", options.plot,
               "Draw the samples as a chart fitted to the terminal's width (COLUMNS, else the "
               "terminal, else 80). The chart goes to standard output, in place of the data "
               "unless --output takes the data");
  app.add_option("--sim-fault", options.sim_fault,
                 "A fault of the simulated board: none, never-ready (no conversion ever "
                 "finishes, so every wait times out) or absent (no board answers)")
      ->transform(OneOf(faults))
      ->type_name("TEXT")
      ->default_str("none");
  app.add_option("--sim-board", options.sim_board,
                 "The simulated board to use: a board shared by every process that names it "
                 "(kept in shared memory; letters, digits, '.', '_', '-'), or private, one of "
                 "this run's own. Default: $" +
                     std::string(kSimBoardVariable) +
                     ", else the user's shared board user-UID, so that successive runs work "
                     "one board; demo and --sim-fault always run on a board of their own")
      ->type_name("NAME");
  app.add_flag("--wait-board", options.wait_board,
               "Wait for a board another process holds, rather than stop. A run holds its board "
               "(a shared simulated board, or the board in the I/O ports at --base) for as long "
               "as it drives it, as does an application attached to a shared board through "
               "$" +
                   std::string(kSimBoardVariable) +
                   "; a second run on a held board stops with status 1, naming the holder's "
                   "process and command line (sim alone works a board another holds)");
}

namespace {

// kSimBoardVariable as the tool found it; unset where it was.
std::optional<std::string> sim_board_variable;

}  // namespace

// Unsetting the variable means the simulated library, loaded afterwards, attaches to no board as
// it loads. A variable set but empty is still kept, and SimBoardName then turns it into "", a
// board of the run's own.
void TakeSimBoardVariable() {
  if (const char *name = std::getenv(kSimBoardVariable)) {
    sim_board_variable = name;
    unsetenv(kSimBoardVariable);
  }
}

// The order of precedence is: own_board or any fault, then --sim-board (with "private" giving ""),
// then the cached variable, then the user's board. For example, uid 1000 with no option and no
// variable gives "user-1000".
std::string SimBoardName(const GlobalOptions &options) {
  if (options.own_board || options.sim_fault != SimFault::kNone) return "";
  if (options.sim_board) return *options.sim_board == kPrivateBoard ? "" : *options.sim_board;
  if (sim_board_variable) return *sim_board_variable;
  return "user-" + std::to_string(getuid());
}

// When the library call fails, a default BoardHolder is returned. Otherwise the command buffer is
// NUL-terminated by force before a string is built from it, so a full buffer cannot be read past
// its end.
BoardHolder SimBoardHolder(const SimApi &sim, const std::string &name) {
  velk_sim_holder_info info{};
  if (sim.velk_sim_holder(name.c_str(), &info) != 0) return {};
  info.command[sizeof info.command - 1] = '\0';
  return {info.held != 0, static_cast<pid_t>(info.pid), info.command};
}

std::string SharedBoardFile(const std::string &name) {
  return "/dev/shm/velkio-sim-" + name;
}

// For a name from the command line, Misuse stops the run. A name from the variable stops it with a
// usage exit instead, with the message prefixed by the variable's name.
void RefuseBoardName(const std::string &name, bool on_command_line) {
  const std::string why =
      "'" + Printable(name) +
      "' cannot name a simulated board: a name is 1 to 64 letters, digits, '.', '_' or '-', "
      "not starting with '.'";
  if (on_command_line) Misuse(why);
  // Wrong as the command line would be, but there is no usage to read about.
  FailAs(ExitKind::kUsage, "$" + std::string(kSimBoardVariable) + ": " + why);
}

// Only permission and symbolic-link errors qualify. lstat examines a link itself rather than its
// target. A missing file, or one owned by the effective user, returns "", so the caller falls back
// to AttachFailureCause.
std::string ForeignBoardCause(const std::string &name, int error) {
  if (error != EPERM && error != EACCES && error != ELOOP) return "";
  // Only to tell the user: the library has already refused the file.
  const std::string file = SharedBoardFile(name);
  struct stat status {};
  if (lstat(file.c_str(), &status) != 0 || status.st_uid == geteuid()) return "";
  std::string owner = "uid " + std::to_string(status.st_uid);
  // Where getpwuid finds no account, the owner stays "uid N".
  if (const struct passwd *account = getpwuid(status.st_uid))
    owner = "user " + std::string(account->pw_name) + " (" + owner + ")";
  const std::string what = S_ISLNK(status.st_mode) ? " is a symbolic link, not a board, and" : "";
  return file + what + " belongs to " + owner +
         ", not to you: only its owner or root can remove it (velkio --sim-board " + name +
         " sim --remove, or rm " + file + "); meanwhile use another board with --sim-board NAME";
}

// Translates the library's protocol, damage and deadlock errors into remedies. Any other errno
// becomes its strerror text.
std::string AttachFailureCause(const std::string &name, int error) {
  const std::string remedy =
      "remove its file " + SharedBoardFile(name) + " with velkio sim --remove " + name;
  switch (error) {
    case EPROTO:
      return "a library of another build or architecture made it; " + remedy + " to start afresh";
    case EBADMSG:
      return "the board is damaged; " + remedy + " to start afresh";
    case EDEADLK:
      return "its lock stays held by a process that makes no progress; end that process, or " +
             remedy;
    default:
      return std::strerror(error);
  }
}

// The three config fields are placed in BoardTiming's order: clock, conversion time, bus cycle.
BoardTiming SimTiming(const SimApi &board) {
  velk_sim_config config{};
  board.velk_sim_get_config(&config);
  return {config.clock_hz, config.conversion_ns, config.bus_cycle_ns};
}

namespace {

// One setting of the board's timing: its option, its unit in messages, and
// where it lives in the board's configuration.
struct TimingSetting {
  const char *option;
  const char *what;
  const char *unit;
  // These are pointers to members, so one loop can read the option from GlobalOptions and the
  // value from BoardTiming for each setting.
  std::optional<uint32_t> GlobalOptions::*given;
  uint32_t BoardTiming::*value;
};
// Both ApplyTiming and the hardware branch of Session iterate this table, so a timing setting
// added here is checked on shared boards and copied on the real board.
constexpr TimingSetting kTimingSettings[] = {
    {"--clock", "clock", "Hz", &GlobalOptions::clock_hz, &BoardTiming::clock_hz},
    {"--conversion-ns", "conversion time", "ns", &GlobalOptions::conversion_ns,
     &BoardTiming::conversion_ns},
    {"--bus-cycle-ns", "bus cycle", "ns", &GlobalOptions::bus_cycle_ns, &BoardTiming::bus_cycle_ns},
};

// A board of the run's own takes the timing the options give; a shared one
// keeps its own, which the options may only repeat.
void ApplyTiming(const SimApi &board, const GlobalOptions &options, const std::string &shared) {
  // An empty shared name means a board of the run's own, so each given option is set on it and the
  // rest keep the board's values.
  if (shared.empty()) {
    if (options.clock_hz) board.velk_sim_set_clock_hz(*options.clock_hz);
    if (options.conversion_ns) board.velk_sim_set_conversion_ns(*options.conversion_ns);
    if (options.bus_cycle_ns) board.velk_sim_set_bus_cycle_ns(*options.bus_cycle_ns);
    return;
  }
  // The shared board's timing is read once. The first option that differs stops the run: for
  // example, --clock 1000000 on a shared board running at 10000000 Hz is refused, while --clock
  // 10000000 passes.
  const BoardTiming own = SimTiming(board);
  for (const TimingSetting &setting : kTimingSettings) {
    const std::optional<uint32_t> &given = options.*setting.given;
    if (given && *given != own.*setting.value)
      Misuse(std::string(setting.option) + " " + std::to_string(*given) + " is not the " +
             setting.what + " of the shared simulated board " + shared + " (" +
             std::to_string(own.*setting.value) + " " + setting.unit +
             "), and a run does not change its board's settings: set the board's " + setting.what +
             " with velkio sim " + setting.option + " " + std::to_string(*given) +
             ", or run on a board of the run's own with --sim-board private");
  }
}

}  // namespace

// The base address is moved before anything else, and tracing is disabled before attaching. A
// shared board is held only when options.hold is set, through HoldBoard; its hold callback returns
// 0 on success or errno. Timing is applied before faults are set, and is read back last.
Session::Session(const GlobalOptions &options, Backend backend)
    : backend_(std::move(backend)), base_(static_cast<uint16_t>(options.base)) {
  if (options.gain) gain_ = static_cast<unsigned>(*options.gain);
  lib().SetBaseAddressVelk(base_);
  if (const SimApi *board = sim()) {
    // The trace is for tests of the library; a long acquisition would fill memory with it.
    board->velk_sim_trace_enable(0);
    sim_board_ = SimBoardName(options);
    if (board->velk_sim_attach(sim_board_.c_str()) != 0) {
      // errno is saved at once, because the calls below could overwrite it.
      const int error = errno;
      // RefuseBoardName never returns, so an EINVAL name never reaches the cause lookups.
      if (error == EINVAL) RefuseBoardName(sim_board_, options.sim_board.has_value());
      std::string cause = ForeignBoardCause(sim_board_, error);
      if (cause.empty()) cause = AttachFailureCause(sim_board_, error);
      Fail("cannot use the simulated board " + sim_board_ + ": " + cause);
    }
    // On a board of the run's own the hold is a formality.
    if (options.hold && !sim_board_.empty())
      HoldBoard(
          {"the simulated board " + sim_board_, ", or use another board with --sim-board NAME",
           [board](bool wait) { return board->velk_sim_hold(wait ? 1 : 0) == 0 ? 0 : errno; },
           [board, name = sim_board_] { return SimBoardHolder(*board, name); }},
          options.wait_board);
    // The sim subcommand sets timing as a change of the board, so the run-timing check is skipped
    // for it.
    if (!options.sets_timing) ApplyTiming(*board, options, sim_board_);
    if (options.sim_fault != SimFault::kNone)
      board->velk_sim_set_faults(static_cast<unsigned>(options.sim_fault));
    // The timing is read back from the board, so timing_ holds the shared board's own values or
    // the ones just set.
    timing_ = SimTiming(*board);
  } else {
    // On the real board, timing_ starts from BoardTiming's defaults and only the given options
    // overwrite them.
    for (const TimingSetting &setting : kTimingSettings)
      if (const std::optional<uint32_t> &given = options.*setting.given)
        timing_.*setting.value = *given;
  }
}

// With gain_ unset nothing is sent, and the board keeps the library's gain.
void Session::ApplyGain() const {
  if (gain_) lib().SetADGainVelk(static_cast<uint16_t>(*gain_));
}

// The gain reported is gain(), which is kDefaultGain when --gain was not given, and range_volts
// follows from it.
std::vector<Setting> Session::Settings(const std::string &command) const {
  return {{"command", Cell::Text(command)},
          {"board", Cell::Text(board_name())},
          {"library", Cell::Text(library_path())},
          {"base", Cell::Text(Hex(base_))},
          {"gain", Cell::Integer(gain())},
          {"range_volts", Cell::Real(RangeVolts())},
          {"clock_hz", Cell::Real(timing_.clock_hz)},
          {"conversion_ns", Cell::Integer(timing_.conversion_ns)},
          {"bus_cycle_ns", Cell::Integer(timing_.bus_cycle_ns)}};
}

// Returns the index of the first kTimeoutSample, or the size when there is none. For example, {12,
// -3, kTimeoutSample, kTimeoutSample} gives 2, and an empty block gives 0.
size_t StoredSamples(const std::vector<int16_t> &codes) {
  return static_cast<size_t>(std::find(codes.begin(), codes.end(), kTimeoutSample) - codes.begin());
}

}  // namespace velk::tool
