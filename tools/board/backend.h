// The board behind the tool: the simulated or the hardware library, loaded at
// run time, as an application would load it.
#pragma once

#include <cstdint>
#include <string>

#include "files/trusted.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace velk::tool {

enum class BoardKind { kSim, kHardware };

// clang-format off
// The twenty exported functions, resolved by name.
#define VELKIO_TOOL_LIBRARY_FUNCTIONS(X)                                   \
  X(SetBaseAddressVelk) X(TestVelk) X(InitVelk) X(IRQVelk)                 \
  X(SetADGainVelk) X(SetTimerVelk) X(StopTimerVelk) X(ADWaitReadVelk)      \
  X(SetADChanVelk) X(ADVelk) X(ADChanVelk) X(ADChansVelk)                  \
  X(ADChanMultiVelk) X(ADChansMultiVelk) X(DigInVelk) X(DigOutVelk)        \
  X(DAVelk) X(DAMultiVelk) X(ADChanMultiSyncVelk) X(ADChanMultiFastVelk)

// The simulated board's controls the tool uses; libvelkio-sim only.
#define VELKIO_TOOL_SIM_FUNCTIONS(X)                                       \
  X(velk_sim_trace_enable) X(velk_sim_set_clock_hz) X(velk_sim_set_faults) \
  X(velk_sim_loop_analog) X(velk_sim_loop_digital) X(velk_sim_get_signal)  \
  X(velk_sim_get_counter) X(velk_sim_da_volts) X(velk_sim_time_ns)         \
  X(velk_sim_conversions) X(velk_sim_attach) X(velk_sim_reset)            \
  X(velk_sim_set_signal) X(velk_sim_set_waveform) X(velk_sim_get_waveform) \
  X(velk_sim_set_playback) X(velk_sim_set_seed) X(velk_sim_set_bus_cycle_ns) \
  X(velk_sim_set_conversion_ns) X(velk_sim_abandon_on_start)               \
  X(velk_sim_set_digital_input) X(velk_sim_get_config) X(velk_sim_overruns) \
  X(velk_sim_control_register) X(velk_sim_da_word) X(velk_sim_digital_output) \
  X(velk_sim_set_profile) X(velk_sim_set_analog) X(velk_sim_get_analog)   \
  X(velk_sim_remove) X(velk_sim_hold) X(velk_sim_release) X(velk_sim_holder) \
  X(velk_sim_idle)
// clang-format on

#define VELKIO_TOOL_POINTER(name) decltype(&::name) name = nullptr;

struct LibraryApi {
  VELKIO_TOOL_LIBRARY_FUNCTIONS(VELKIO_TOOL_POINTER)
};

struct SimApi {
  VELKIO_TOOL_SIM_FUNCTIONS(VELKIO_TOOL_POINTER)
};

#undef VELKIO_TOOL_POINTER

// One loaded library. It stays loaded until the process ends: the library
// runs nothing at unload, and the board keeps what the last call left.
struct Backend {
  BoardKind kind = BoardKind::kSim;
  std::string soname;  // libvelkio-sim.so.1 or libvelkio.so.1
  std::string path;    // the file the loader found
  LibraryApi lib;
  SimApi sim;  // resolved for the simulated board only
  // The real board's lock file, held for the run (see HoldHardwareBoard).
  Descriptor hold;
};

// The environment variable naming a directory to load the library from, in
// place of the installed library directory. Ignored when the tool runs with
// more privilege than its caller.
inline constexpr const char *kLibraryDirVariable = "VELKIO_LIBDIR";

// Loads the library for kind and resolves its functions: from the directory in
// VELKIO_LIBDIR, else from the installed library directory beside the tool,
// else by SONAME through the loader's search path (the build tree's RUNPATH).
// With more privilege than its caller, from the installed library directory
// only. Throws Failure, saying where it looked, when the library or one of its
// functions cannot be found.
Backend LoadBackend(BoardKind kind);

// Asks the kernel, through the hardware library's own permission rules, for
// the ports the library will use (the board's 16 ports from base, and port
// 0x61) and keeps them. Throws Failure with one sentence naming the cause and
// the remedy when they are refused.
void RequirePortAccess(uint16_t base);

// Loads the library for kind, ready to drive the board at base on the calling
// thread, and gives up any privilege the tool was started with, before the
// tool opens any file its caller names. The simulated board: privilege dropped
// first, then the library loaded (the session holds a shared board). The
// hardware board: a base not allowed (system ports, or not in the
// configuration) is refused before any privilege is used; then the board is
// held (its lock file, as the caller; waited for with wait), so that a board
// another process drives is refused even where its ports would be; then the
// ports are asked for, the library loaded and its window opened on this
// thread, and only then the privilege dropped. Throws Failure.
Backend OpenBoard(BoardKind kind, uint16_t base, bool wait);

}  // namespace velk::tool
