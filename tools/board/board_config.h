// The simulated board's configuration as a file holds it (what velkio sim
// --save writes and --load reads): parsed whole and checked, setting by
// setting, before any of it reaches a board.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/backend.h"
#include "velkio_sim.h"

namespace velk::tool {

// The analog path's parameters by their names in a file, in the order of
// velk_sim_analog.
inline constexpr std::array<std::pair<const char *, double velk_sim_analog::*>, 6> kAnalogFields = {
    {
        {"offset_lsb", &velk_sim_analog::offset_lsb},
        {"gain_error", &velk_sim_analog::gain_error},
        {"inl_lsb", &velk_sim_analog::inl_lsb},
        {"dnl_lsb", &velk_sim_analog::dnl_lsb},
        {"noise_lsb", &velk_sim_analog::noise_lsb},
        {"bandwidth_hz", &velk_sim_analog::bandwidth_hz},
    }};

// The names of the waves and faults, as files and options give them.
const std::vector<std::pair<std::string, int>> &WaveNames();
const std::vector<std::pair<std::string, unsigned>> &FaultNames();

// One channel's entry: a signal, or a recording with its rate.
struct ChannelConfig {
  uint16_t channel = 0;
  bool recording = false;
  velk_sim_signal signal{};     // for a signal: wave 0-4 and its finite parameters
  std::vector<double> volts;    // for a recording: 1 to VELK_SIM_RECORDING_MAX finite values
  double rate_hz = 0;           // and their rate, above 0 and at most VELK_SIM_MAX_RATE_HZ
  std::optional<int> playback;  // velk_sim_playback
};

// Every setting a file may give; what it leaves out stays as the board has it.
struct BoardConfig {
  std::optional<uint32_t> bus_cycle_ns;   // 1 or more
  std::optional<uint32_t> conversion_ns;  // 0 or more
  std::optional<uint32_t> clock_hz;       // 1 or more
  std::optional<bool> abandon_on_start;
  std::optional<unsigned> faults;      // velk_sim_fault bits
  std::optional<int> analog_loopback;  // -1 (none) or a channel
  std::optional<bool> digital_loopback;
  std::optional<uint8_t> digital_input;
  std::optional<uint64_t> seed;
  // Each parameter given, within the analog path's bounds.
  std::array<std::optional<double>, kAnalogFields.size()> analog;
  std::vector<ChannelConfig> channels;  // in the file's order
};

// The configuration in a JSON value, checked whole: an unknown key, a value of
// the wrong type, out of its range, not finite or not whole where a whole
// number is due throws InputError naming the key ("channels[3].wave").
BoardConfig ReadBoardConfig(const nlohmann::json &config);

// The same from a file's text (at most kMaxBoardConfigBytes, checked by the
// reader), whose numbers and nesting are bounded while it is parsed.
BoardConfig ParseBoardConfig(std::string_view text);

// Throws Failure naming what where a setting call of the simulated board
// returned other than 0.
void Check(int result, const std::string &what);

// A change of a board, made once everything asked for has been read and
// checked. One the board refuses throws Failure naming it.
using BoardChange = std::function<void(const SimApi &)>;

// The changes config asks for, in a fixed order (the settings, then the
// channels in the file's order), each naming where in its messages.
std::vector<BoardChange> BoardChanges(BoardConfig config, const std::string &where);

}  // namespace velk::tool
