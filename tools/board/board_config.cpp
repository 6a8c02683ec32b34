/*
 * Turns a board configuration written as JSON text into a BoardConfig, and then into a list of
 * changes to apply to a simulated board. ParseBoardConfig parses the text while a callback limits
 * how deep it nests and how many values it holds. It then passes the tree to ReadBoardConfig,
 * which checks every key and value through small readers (Whole, Real, Boolean, Text, Named). Each
 * reader throws InputError naming the dotted place it failed at. BoardChanges turns each given
 * setting into a closure over SimApi, so nothing reaches the board until every setting has been
 * read and checked. Settings the file leaves out stay empty optionals and give no change.
 */
#include "board/board_config.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/common.h"
#include "files/inputs.h"
#include "velkio.h"

namespace velk::tool {

namespace {

using nlohmann::json;

// A file holds at most a full recording on every channel, and a little more.
constexpr size_t kMaxValues = VELK_SIM_RECORDING_MAX * 16 + 4096;
// Compared with the depth the parser callback passes, so a document nested past the shape in the
// example is refused while it is parsed.
constexpr int kMaxDepth = 4;  // {"channels": [{"volts": [1.5]}]}

// At the top level place is "", so the key stands alone. Member("", "seed") gives "seed", and
// Member("channels[2]", "wave") gives "channels[2].wave".
std::string Member(const std::string &place, const std::string &key) {
  return place.empty() ? key : place + "." + key;
}

// The keys of object, each one of known (in place).
void OnlyKeys(const json &object, const std::string &place,
              std::initializer_list<std::string_view> known) {
  // Refusing anything that is not an object first means items() below only ever walks an object's
  // keys.
  if (!object.is_object()) throw InputError(place, "not a JSON object");
  // Each key is compared with every known name; once found is true, it stays true.
  for (const auto &item : object.items()) {
    bool found = false;
    for (std::string_view key : known)
      found = found || item.key() == key;
    // The key comes from the file, so it goes through Printable before it is put into the message.
    if (!found)
      throw InputError(Member(place, Printable(item.key())),
                       "not a setting of the simulated board (velkio sim --save writes one "
                       "whole)");
  }
}

// A whole number min..max, given as an integer or as a number with no
// fraction ("1e6"); nothing is converted before it is known to fit.
uint64_t Whole(const json &value, const std::string &place, uint64_t min, uint64_t max) {
  // Built once so that every failing branch gives the same message with its bounds, e.g. "not a
  // whole number 1 to 4294967295" for bus_cycle_ns.
  const std::string rule =
      "not a whole number " + std::to_string(min) + " to " + std::to_string(max);
  uint64_t whole = 0;
  // JSON unsigned integers already cover 0 to 2^64-1, so they need no conversion check.
  if (value.is_number_unsigned()) {
    whole = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const int64_t signed_whole = value.get<int64_t>();
    // Negative integers are refused before the cast, which would otherwise wrap them to huge
    // values.
    if (signed_whole < 0) throw InputError(place, rule);
    whole = static_cast<uint64_t>(signed_whole);
  } else if (value.is_number_float()) {
    const double x = value.get<double>();
    // 2^64 and above, or below 0, cannot be converted.
    if (!(x >= 0 && x < 18446744073709551616.0) || std::floor(x) != x)
      throw InputError(place, rule);
    // Reached only with a whole value in [0, 2^64), so the conversion is defined.
    whole = static_cast<uint64_t>(x);
  } else {
    // Strings, booleans, null, arrays and objects all fail here.
    throw InputError(place, rule);
  }
  // The range is checked after conversion, so 0 fails a minimum of 1 with the same message.
  if (whole < min || whole > max) throw InputError(place, rule);
  return whole;
}

// range finishes the message ("not a number 0 to 0.9"), so each caller states its own bounds.
double Real(const json &value, const std::string &place, double min, double max,
            const std::string &range) {
  if (!value.is_number()) throw InputError(place, "not a number");
  const double x = value.get<double>();
  // isfinite refuses infinities and NaN even when min and max are -HUGE_VAL and HUGE_VAL.
  if (!std::isfinite(x) || x < min || x > max) throw InputError(place, "not a number " + range);
  return x;
}

double AnyReal(const json &value, const std::string &place) {
  // With infinite bounds, only finiteness is tested.
  return Real(value, place, -HUGE_VAL, HUGE_VAL, "that is finite");
}

bool Boolean(const json &value, const std::string &place) {
  if (!value.is_boolean()) throw InputError(place, "not true or false");
  return value.get<bool>();
}

const std::string &Text(const json &value, const std::string &place) {
  if (!value.is_string()) throw InputError(place, "not a string");
  // Returns a reference into value, valid for as long as that JSON value lives.
  return value.get_ref<const std::string &>();
}

// Looks text up in an ordered name list and returns the code of the first match. With no match,
// the message lists every name, e.g. "'saw' is not one of dc, sine, square, triangle, sawtooth".
template <typename T>
T Named(const json &value, const std::string &place,
        const std::vector<std::pair<std::string, T>> &names) {
  const std::string &text = Text(value, place);
  std::string listed;
  for (const auto &[name, code] : names) {
    if (name == text) return code;
    listed += (listed.empty() ? "" : ", ") + name;
  }
  throw InputError(place, "'" + Printable(text) + "' is not one of " + listed);
}

// ORs the bits of each named fault, so a name given twice changes nothing. An empty list gives 0,
// which is still a given setting.
unsigned Faults(const json &value, const std::string &place) {
  if (!value.is_array()) throw InputError(place, "not a list of fault names");
  unsigned bits = 0;
  for (size_t i = 0; i < value.size(); ++i)
    bits |= Named(value[i], place + "[" + std::to_string(i) + "]", FaultNames());
  return bits;
}

double AnalogValue(size_t field, const json &value, const std::string &place) {
  // The case index follows kAnalogFields: offset, gain error, INL, DNL, then noise and bandwidth
  // share the default case.
  switch (field) {
    case 0:
      return Real(value, place, -VELK_SIM_MAX_OFFSET_LSB, VELK_SIM_MAX_OFFSET_LSB,
                  "of at most 2048 in size");
    // The gain error's bound is exclusive, so it is tested with fabs and >= rather than with
    // Real's inclusive bounds.
    case 1: {
      const double x = AnyReal(value, place);
      if (std::fabs(x) >= VELK_SIM_MAX_GAIN_ERROR)
        throw InputError(place, "not a number below 0.5 in size");
      return x;
    }
    case 2:
      return Real(value, place, -VELK_SIM_MAX_INL_LSB, VELK_SIM_MAX_INL_LSB,
                  "of at most 64 in size");
    case 3:
      return Real(value, place, 0, VELK_SIM_MAX_DNL_LSB, "0 to 0.9");
    default:  // noise and bandwidth
      return Real(value, place, 0, HUGE_VAL, "of 0 or more");
  }
}

// Every entry needs channel and wave. A wave of "recording" takes volts and sample_rate_hz; any
// other wave must be one of WaveNames and takes optional signal parameters. Playback applies to
// both kinds.
ChannelConfig ReadChannel(const json &entry, const std::string &place) {
  OnlyKeys(entry, place,
           {"channel", "wave", "playback", "amplitude_v", "frequency_hz", "offset_v", "phase_deg",
            "noise_v", "sample_rate_hz", "volts"});
  ChannelConfig channel;
  // Presence is checked first because the value is then read through const operator[], which needs
  // the key to exist.
  if (!entry.contains("channel")) throw InputError(place, "no channel");
  channel.channel = static_cast<uint16_t>(
      Whole(entry["channel"], Member(place, "channel"), 0, VELKIO_CHANNELS - 1));
  if (!entry.contains("wave")) throw InputError(place, "no wave");
  // Read as plain text first, because "recording" is not one of WaveNames.
  const std::string &wave = Text(entry["wave"], Member(place, "wave"));
  const auto given = [&entry](const char *key) { return entry.contains(key); };
  if (wave == "recording") {
    channel.recording = true;
    // A generated signal's parameters are refused on a recording rather than silently ignored.
    for (const char *key : {"amplitude_v", "frequency_hz", "offset_v", "phase_deg", "noise_v"})
      if (given(key)) throw InputError(Member(place, key), "does not apply to a recording");
    if (!given("volts") || !given("sample_rate_hz"))
      throw InputError(place, "a recording needs volts and sample_rate_hz");
    const json &volts = entry["volts"];
    const std::string volts_place = Member(place, "volts");
    // An empty list is refused, so a recording holds at least one value.
    if (!volts.is_array() || volts.empty()) throw InputError(volts_place, "not a list of volts");
    // The size is checked before any element is read or any memory is reserved.
    if (volts.size() > VELK_SIM_RECORDING_MAX)
      throw InputError(volts_place, std::to_string(volts.size()) + " values, more than the " +
                                        std::to_string(VELK_SIM_RECORDING_MAX) +
                                        " a recording may hold");
    channel.volts.reserve(volts.size());
    for (size_t i = 0; i < volts.size(); ++i)
      channel.volts.push_back(AnyReal(volts[i], volts_place + "[" + std::to_string(i) + "]"));
    // The lower bound is the smallest positive double, so a rate of 0 fails while any positive
    // finite rate up to VELK_SIM_MAX_RATE_HZ passes.
    channel.rate_hz =
        Real(entry["sample_rate_hz"], Member(place, "sample_rate_hz"), std::nextafter(0.0, 1.0),
             VELK_SIM_MAX_RATE_HZ, "above 0 and at most 1e9");
  } else {
    if (given("volts") || given("sample_rate_hz"))
      throw InputError(place, "volts and sample_rate_hz apply to a recording only");
    // Named reads the same text again to get the wave's code.
    channel.signal.wave = Named(entry["wave"], Member(place, "wave"), WaveNames());
    // An absent key reads as 0.0, the same value signal{} already holds.
    const auto optional = [&](const char *key, double min, double max, const char *range) {
      return given(key) ? Real(entry[key], Member(place, key), min, max, range) : 0.0;
    };
    channel.signal.amplitude_v = optional("amplitude_v", -HUGE_VAL, HUGE_VAL, "that is finite");
    channel.signal.frequency_hz = optional("frequency_hz", 0, VELK_SIM_MAX_RATE_HZ, "0 to 1e9");
    channel.signal.offset_v = optional("offset_v", -HUGE_VAL, HUGE_VAL, "that is finite");
    channel.signal.phase_deg = optional("phase_deg", -HUGE_VAL, HUGE_VAL, "that is finite");
    channel.signal.noise_v = optional("noise_v", 0, HUGE_VAL, "of 0 or more");
  }
  // Left empty when absent; BoardChanges then plays the channel back linearly.
  if (given("playback"))
    channel.playback = Named(entry["playback"], Member(place, "playback"),
                             std::vector<std::pair<std::string, int>>{
                                 {"linear", VELK_SIM_PLAY_LINEAR}, {"hold", VELK_SIM_PLAY_HOLD}});
  return channel;
}

}  // namespace

void Check(int result, const std::string &what) {
  if (result != 0) Fail("the simulated board refused " + what);
}

const std::vector<std::pair<std::string, int>> &WaveNames() {
  // A function-local static, built once on its first call, so the returned reference stays valid
  // for the whole program.
  static const std::vector<std::pair<std::string, int>> names = {{"dc", VELK_SIM_DC},
                                                                 {"sine", VELK_SIM_SINE},
                                                                 {"square", VELK_SIM_SQUARE},
                                                                 {"triangle", VELK_SIM_TRIANGLE},
                                                                 {"sawtooth", VELK_SIM_SAWTOOTH}};
  return names;
}

const std::vector<std::pair<std::string, unsigned>> &FaultNames() {
  static const std::vector<std::pair<std::string, unsigned>> names = {
      {"never-ready", VELK_SIM_FAULT_NEVER_READY}, {"absent", VELK_SIM_FAULT_ABSENT}};
  return names;
}

BoardConfig ReadBoardConfig(const json &config) {
  // The top-level place is "", so errors name the bare key, such as "clock_hz".
  OnlyKeys(config, "",
           {"analog", "bus_cycle_ns", "conversion_ns", "clock_hz", "abandon_on_start", "faults",
            "analog_loopback", "digital_loopback", "digital_input", "seed", "channels"});
  BoardConfig out;
  const auto given = [&config](const char *key) { return config.contains(key); };
  // bus_cycle_ns and clock_hz must be at least 1, while conversion_ns may be 0.
  if (given("bus_cycle_ns"))
    out.bus_cycle_ns =
        static_cast<uint32_t>(Whole(config["bus_cycle_ns"], "bus_cycle_ns", 1, UINT32_MAX));
  if (given("conversion_ns"))
    out.conversion_ns =
        static_cast<uint32_t>(Whole(config["conversion_ns"], "conversion_ns", 0, UINT32_MAX));
  if (given("clock_hz"))
    out.clock_hz = static_cast<uint32_t>(Whole(config["clock_hz"], "clock_hz", 1, UINT32_MAX));
  if (given("abandon_on_start"))
    out.abandon_on_start = Boolean(config["abandon_on_start"], "abandon_on_start");
  if (given("faults")) out.faults = Faults(config["faults"], "faults");
  if (given("analog_loopback")) {
    // null means no loopback and is stored as -1, which still counts as given and so becomes a
    // change. The place text tells the user null is accepted.
    const json &wire = config["analog_loopback"];
    out.analog_loopback = wire.is_null()
                              ? -1
                              : static_cast<int>(Whole(wire, "analog_loopback (null or a channel)",
                                                       0, VELKIO_CHANNELS - 1));
  }
  if (given("digital_loopback"))
    out.digital_loopback = Boolean(config["digital_loopback"], "digital_loopback");
  if (given("digital_input"))
    out.digital_input =
        static_cast<uint8_t>(Whole(config["digital_input"], "digital_input", 0, 255));
  // The seed spans the full 64-bit range, which Whole's unsigned path carries without loss.
  if (given("seed")) out.seed = Whole(config["seed"], "seed", 0, UINT64_MAX);
  if (given("analog")) {
    const json &analog = config["analog"];
    OnlyKeys(analog, "analog",
             {"offset_lsb", "gain_error", "inl_lsb", "dnl_lsb", "noise_lsb", "bandwidth_hz"});
    // Walking kAnalogFields keeps index i aligned with out.analog and with AnalogValue's cases;
    // the place reads like "analog.gain_error".
    for (size_t i = 0; i < kAnalogFields.size(); ++i)
      if (analog.contains(kAnalogFields[i].first))
        out.analog[i] = AnalogValue(i, analog[kAnalogFields[i].first],
                                    std::string("analog.") + kAnalogFields[i].first);
  }
  if (given("channels")) {
    const json &channels = config["channels"];
    if (!channels.is_array()) throw InputError("channels", "not a list");
    // Channels are not merged: a channel listed twice is read twice, and both entries become
    // changes in file order.
    for (size_t i = 0; i < channels.size(); ++i)
      out.channels.push_back(ReadChannel(channels[i], "channels[" + std::to_string(i) + "]"));
  }
  return out;
}

// config is taken by value, so each channel's volts can be moved into its closure. Each closure
// captures its own values and does not depend on config after return.
std::vector<BoardChange> BoardChanges(BoardConfig config, const std::string &where) {
  std::vector<BoardChange> changes;
  // The test is on the optional, not on the number, so a given 0 (conversion_ns, faults,
  // digital_input, seed) still produces a change.
  if (const auto ns = config.bus_cycle_ns)
    changes.push_back([ns = *ns, where](const SimApi &sim) {
      Check(sim.velk_sim_set_bus_cycle_ns(ns), where + ": bus_cycle_ns");
    });
  if (const auto ns = config.conversion_ns)
    changes.push_back([ns = *ns](const SimApi &sim) { sim.velk_sim_set_conversion_ns(ns); });
  if (const auto hz = config.clock_hz)
    changes.push_back([hz = *hz, where](const SimApi &sim) {
      Check(sim.velk_sim_set_clock_hz(hz), where + ": clock_hz");
    });
  if (const auto on = config.abandon_on_start)
    changes.push_back([on = *on](const SimApi &sim) { sim.velk_sim_abandon_on_start(on ? 1 : 0); });
  if (const auto bits = config.faults)
    changes.push_back([bits = *bits, where](const SimApi &sim) {
      Check(sim.velk_sim_set_faults(bits), where + ": faults");
    });
  if (const auto channel = config.analog_loopback)
    changes.push_back([channel = *channel, where](const SimApi &sim) {
      Check(sim.velk_sim_loop_analog(channel), where + ": analog_loopback");
    });
  if (const auto on = config.digital_loopback)
    changes.push_back([on = *on](const SimApi &sim) { sim.velk_sim_loop_digital(on ? 1 : 0); });
  if (const auto pattern = config.digital_input)
    changes.push_back(
        [pattern = *pattern](const SimApi &sim) { sim.velk_sim_set_digital_input(pattern); });
  if (const auto seed = config.seed)
    changes.push_back([seed = *seed](const SimApi &sim) { sim.velk_sim_set_seed(seed); });
  // All analog fields become a single change, made only when at least one of them is given.
  if (std::any_of(config.analog.begin(), config.analog.end(),
                  [](const std::optional<double> &value) { return value.has_value(); }))
    changes.push_back([analog = config.analog, where](const SimApi &sim) {
      // Read-modify-write: the board's current parameters are fetched, only the given fields are
      // overwritten through the member pointers, and the whole struct is set. Given only
      // gain_error 0.01, just now.gain_error changes.
      velk_sim_analog now{};
      sim.velk_sim_get_analog(&now);
      for (size_t i = 0; i < kAnalogFields.size(); ++i)
        if (analog[i]) now.*kAnalogFields[i].second = *analog[i];
      Check(sim.velk_sim_set_analog(&now), where + ": analog");
    });
  // A non-const reference, so the volts can be moved out of the local copy of config.
  for (ChannelConfig &entry : config.channels) {
    const uint16_t c = entry.channel;
    // E.g. where followed by ": the recording of channel 2", used in the message if the board
    // refuses.
    const std::string what = where + ": the " + (entry.recording ? "recording" : "signal") +
                             " of channel " + std::to_string(c);
    if (entry.recording)
      changes.push_back(
          [c, volts = std::move(entry.volts), rate = entry.rate_hz, what](const SimApi &sim) {
            Check(sim.velk_sim_set_waveform(c, volts.data(), volts.size(), rate), what);
          });
    else
      changes.push_back([c, signal = entry.signal, what](const SimApi &sim) {
        Check(sim.velk_sim_set_signal(c, &signal), what);
      });
    // Every listed channel gets a playback call, so one given without playback is set to linear.
    const int mode = entry.playback.value_or(VELK_SIM_PLAY_LINEAR);
    changes.push_back([c, mode](const SimApi &sim) { sim.velk_sim_set_playback(c, mode); });
  }
  return changes;
}

BoardConfig ParseBoardConfig(std::string_view text) {
  size_t values = 0;
  // Runs as each token is parsed, so an over-deep or oversized document is refused before the
  // whole tree is built.
  const json::parser_callback_t bound = [&values](int depth, json::parse_event_t event, json &) {
    if (depth > kMaxDepth) throw InputError("", "nested deeper than a board's configuration is");
    // Every value, key and container counts: an empty object costs as much.
    const bool counted = event == json::parse_event_t::value || event == json::parse_event_t::key ||
                         event == json::parse_event_t::object_start ||
                         event == json::parse_event_t::array_start;
    // values is incremented only for counted events, because && short-circuits.
    if (counted && ++values > kMaxValues)
      throw InputError("", "more than " + std::to_string(kMaxValues) +
                               " values, keys and lists, more than a board's configuration holds");
    // Returning true keeps every value in the result.
    return true;
  };
  json config;
  try {
    config = json::parse(text.begin(), text.end(), bound);
  } catch (const json::parse_error &error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = error.what();
    // Keeps the message from "at line" on, dropping the library's exception prefix. Without it the
    // whole message is used, bounded to 160 characters.
    const size_t at = what.find("at line");
    throw InputError(
        "", "not JSON: " + Printable(at == std::string::npos ? what : what.substr(at), 160));
  } catch (const json::out_of_range &error) {
    // "[json.exception.out_of_range.406] number overflow parsing '1e999'"
    const std::string what = error.what();
    // Keeps the text after the bracketed exception id, bounded to 80 characters.
    throw InputError("",
                     "a number out of any range: " +
                         Printable(what.substr(std::min(what.find("] ") + 2, what.size())), 80));
  }
  // An InputError thrown by the callback passes straight out, since only the two json exceptions
  // are caught.
  return ReadBoardConfig(config);
}

}  // namespace velk::tool
