// The board a run works on, set up from the options every subcommand shares,
// and what the subcommands share about it: its settings and its time-out sample.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/backend.h"
#include "board/holding.h"
#include "engine/pacer_model.h"
#include "files/output_file.h"
#include "formats/output_format.h"
#include "formats/report.h"

namespace CLI {
class App;
}

namespace velk::tool {

// The pacer model lives below the tool, with the streaming engine.
using engine::BoardTiming;
using engine::DeliveredPeriodNs;
using engine::FastestDivisor;
using engine::ServesEveryTick;
using engine::SlowestWaitedDivisor;
using engine::WaitsForTicks;

// The board's timing where nothing else states it: the real board's counter
// clock and converter, and the simulated board's defaults.
inline constexpr BoardTiming kDefaultTiming{};
inline constexpr double kDefaultClockHz = kDefaultTiming.clock_hz;
inline constexpr uint32_t kMaxClockHz = 1'000'000'000;
// The library's gain code until one is set: that of the control byte at load.
inline constexpr unsigned kDefaultGain = (VELKIO_LOAD_CONTROL >> 4) & (VELKIO_GAIN_CODES - 1);
inline constexpr uint16_t kDefaultBase = VELKIO_LOAD_BASE;
// The board's ports must lie below 0x10000.
inline constexpr uint16_t kMaxBase = 0x10000 - VELKIO_PORT_WINDOW;
inline constexpr int kMaxDivisor = 65536;  // loaded into the counter as 0
inline constexpr uint32_t kMaxSamples = 10'000'000;
inline constexpr uint32_t kSinglePollBudget = VELKIO_SINGLE_POLL_BUDGET;
inline constexpr uint32_t kPacedPollBudget = VELKIO_PACED_POLL_BUDGET;
// Codes from 0 V to the end of the input or output range.
inline constexpr double kCodesPerRange = -double{VELKIO_SAMPLE_MIN};

// A fault of the simulated board (velk_sim_set_faults), or none.
enum class SimFault : unsigned {
  kNone = 0,
  kNeverReady = VELK_SIM_FAULT_NEVER_READY,
  kAbsent = VELK_SIM_FAULT_ABSENT,
};

// The options of every subcommand.
struct GlobalOptions {
  BoardKind board = BoardKind::kSim;
  int base = kDefaultBase;
  std::optional<int> gain;
  // --clock, --conversion-ns, --bus-cycle-ns: the board's timing, where given.
  std::optional<uint32_t> clock_hz, conversion_ns, bus_cycle_ns;
  const OutputFormat *format = &DefaultFormat();
  std::string output;
  bool plot = false;
  // --codes: the converter's codes rather than volts, in csv, npy and npz.
  bool codes = false;
  // --long: CSV of a row per sample rather than per scan.
  bool long_rows = false;
  SimFault sim_fault = SimFault::kNone;
  // --sim-board: the shared simulated board to use, "private" for one of the
  // run's own; unset for the default (kSimBoardVariable, else the user's).
  std::optional<std::string> sim_board;
  // The run needs a simulated board of its own whatever the options say.
  bool own_board = false;
  // The run sets the simulated board's timing itself (sim), as a change of
  // the board, rather than as the timing it runs on.
  bool sets_timing = false;
  // The run drives the board: it holds it, so that no other process drives it
  // meanwhile (sim, the bench, works a board without holding it).
  bool hold = true;
  // --wait-board: wait for a board another process holds, rather than stop.
  bool wait_board = false;
};

// Names the shared simulated board the simulated library attaches to as it
// loads (read by that library; the tool follows it too).
inline constexpr const char *kSimBoardVariable = "VELKIO_SIM_BOARD";
// The --sim-board name of a board of the run's own.
inline constexpr const char *kPrivateBoard = "private";

// Takes kSimBoardVariable out of the environment, keeping its value for
// SimBoardName: the simulated library, loaded later, then attaches to no board
// as it loads, and the tool attaches to and holds the board itself (holding
// it at load, the library would stop the run itself rather than wait, and in
// its own words). Called once, first thing.
void TakeSimBoardVariable();

// The shared simulated board a run uses: --sim-board, else kSimBoardVariable,
// else the user's board "user-UID"; "" for a board of the run's own (for
// kPrivateBoard, an empty variable, --sim-fault, and subcommands that need one).
std::string SimBoardName(const GlobalOptions &options);

// Who holds the shared board name, through the simulated library; nobody for
// a board that does not exist.
BoardHolder SimBoardHolder(const SimApi &sim, const std::string &name);

// Where a shared board is kept: /dev/shm/velkio-sim-NAME.
std::string SharedBoardFile(const std::string &name);

// Stops the run where name cannot name a shared board (the library refused
// it with EINVAL): a usage error, for a name on the command line with where
// to read the usage, else naming $VELKIO_SIM_BOARD, where it came from.
[[noreturn]] void RefuseBoardName(const std::string &name, bool on_command_line);

// Why the shared board name cannot be used or removed, when its file belongs
// to another user or is a link: the file, its owner and how to be rid of it.
// Empty when that is not the cause (error is the library's errno).
std::string ForeignBoardCause(const std::string &name, int error);
// Why a shared board could not be attached (errno error), what to do about it
// included where the board itself is at fault.
std::string AttachFailureCause(const std::string &name, int error);

// The name --board gives a board kind: sim or hw.
const char *BoardName(BoardKind kind);

void AddGlobalOptions(CLI::App &app, GlobalOptions &options);

// The timing of the simulated board attached (velk_sim_get_config).
BoardTiming SimTiming(const SimApi &board);

class Session {
 public:
  // Works the board through backend (see OpenBoard): moves it to the base
  // address, attaches the simulated board (with --sim-fault) and sets up its
  // timing: the timing options set a simulated board of the run's own; on a
  // shared board they must state its timing (a run never changes a shared
  // board's settings: UsageError otherwise); on the real board they state its
  // timing. Writes no port.
  Session(const GlobalOptions &options, Backend backend);

  const LibraryApi &lib() const { return backend_.lib; }
  // The simulated board's controls; nullptr on the hardware board.
  const SimApi *sim() const { return is_sim() ? &backend_.sim : nullptr; }
  bool is_sim() const { return backend_.kind == BoardKind::kSim; }
  std::string board_name() const { return BoardName(backend_.kind); }
  // The shared simulated board in use; "" for a board of the run's own.
  const std::string &sim_board() const { return sim_board_; }
  const std::string &library_path() const { return backend_.path; }
  uint16_t base() const { return base_; }
  // The board's timing: the simulated board's own, read back from it, or the
  // real board's as stated (its defaults otherwise).
  const BoardTiming &timing() const { return timing_; }
  double clock_hz() const { return timing_.clock_hz; }

  // The gain code conversions run at: --gain, else the library's own.
  unsigned gain() const { return gain_.value_or(kDefaultGain); }
  bool gain_given() const { return gain_.has_value(); }
  // Sends --gain to the board (SetADGainVelk); nothing without it.
  void ApplyGain() const;
  // Volts of one code at the gain in force: (10 V / 2^gain) / 2048.
  double VoltsPerCode() const { return RangeVolts() / kCodesPerRange; }
  double RangeVolts() const { return 10.0 / (1u << gain()); }

  // The settings every report starts with.
  std::vector<Setting> Settings(const std::string &command) const;

 private:
  Backend backend_;
  uint16_t base_;
  std::optional<unsigned> gain_;
  BoardTiming timing_;
  std::string sim_board_;
};

// The library's time-out sample and status.
inline constexpr int16_t kTimeoutSample = VELKIO_TIMEOUT_STATUS;

// How many entries of a block filled with kTimeoutSample the library stored
// before it stopped.
size_t StoredSamples(const std::vector<int16_t> &codes);

}  // namespace velk::tool
