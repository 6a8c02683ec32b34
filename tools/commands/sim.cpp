// The sim subcommand: shows and changes the simulated board's configuration,
// resets it, and saves or loads the whole configuration as a JSON file. On a
// shared board every change reaches the processes attached at once.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

#include "board/board_config.h"
#include "cli/common.h"
#include "commands/command.h"
#include "files/captures.h"
#include "files/inputs.h"
#include "files/output_file.h"
#include "formats/report.h"

namespace velk::tool {

namespace {

using nlohmann::json;

constexpr int kChannels = VELKIO_CHANNELS;

struct SimOptions {
  // --remove: the shared board to remove, and nothing else done.
  std::optional<std::string> remove;
  std::string remove_name;    // settled by prepare
  bool remove_named = false;  // on the command line, else from the environment
  bool reset = false;
  std::string load;
  std::string save;
  std::optional<int> channel;
  std::optional<std::string> wave;
  std::optional<double> amplitude_v, frequency_hz, offset_v, phase_deg, noise_v;
  std::string play;
  std::optional<double> play_rate_hz;
  std::optional<std::string> playback;
  // The board's timing: the options every subcommand takes, which sim applies
  // as changes of the board (settled by prepare).
  std::optional<uint32_t> clock_hz, conversion_ns, bus_cycle_ns;
  std::optional<std::string> faults;
  std::optional<std::string> abandon;
  std::optional<std::string> loop_analog;
  std::optional<std::string> loop_digital;
  std::optional<int> digital_input;
  std::optional<uint64_t> seed;
  std::optional<std::string> profile;
  std::optional<double> offset_lsb, gain_error, inl_lsb, dnl_lsb, noise_lsb, bandwidth_hz;
};

// A change of the board, made once every option has been read and checked.
using Change = BoardChange;

// What the options ask for in the values the board takes: every value checked
// by prepare, every file read and parsed by read_inputs, so that the run only
// changes the board.
struct SimPlan {
  std::optional<int> wave;
  std::optional<unsigned> faults;
  std::optional<int> abandon;
  std::optional<int> loop_analog;  // a channel, or -1 for none
  std::optional<int> loop_digital;
  std::vector<Change> loaded;  // --load's
  // --play's recording: its rate, and its volts (a WAV file) or its int16
  // codes, volts at the run's gain, which the session knows.
  std::optional<Recording> recording;
  std::vector<int16_t> recording_codes;
};

// The options of the analog path's parameters, in the order of kAnalogFields.
constexpr std::optional<double> SimOptions::*kAnalogOptions[] = {
    &SimOptions::offset_lsb, &SimOptions::gain_error, &SimOptions::inl_lsb,
    &SimOptions::dnl_lsb,    &SimOptions::noise_lsb,  &SimOptions::bandwidth_hz};
static_assert(std::size(kAnalogOptions) == kAnalogFields.size());

std::string WaveName(int wave) {
  for (const auto &[name, value] : WaveNames())
    if (value == wave) return name;
  return "recording";
}

unsigned FaultBits(const std::string &list, const std::string &where) {
  unsigned bits = 0;
  if (list == "none") return 0;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, end - start);
    bool known = false;
    for (const auto &[text, bit] : FaultNames())
      if (text == name) bits |= bit, known = true;
    if (!known) Misuse(where + ": unknown fault '" + name + "' (none, never-ready, absent)");
    start = end + 1;
  }
  return bits;
}

std::vector<std::string> FaultList(unsigned bits) {
  std::vector<std::string> names;
  for (const auto &[text, bit] : FaultNames())
    if ((bits & bit) != 0) names.push_back(text);
  return names;
}

bool OnOff(const std::string &text, const std::string &option) {
  if (text == "on") return true;
  if (text == "off") return false;
  Misuse(option + " takes on or off, not '" + text + "'");
}

json ChannelJson(const SimApi &sim, int channel, const velk_sim_config &config) {
  velk_sim_signal signal{};
  sim.velk_sim_get_signal(static_cast<uint16_t>(channel), &signal);
  json out = {{"channel", channel},
              {"playback", config.playback[channel] == VELK_SIM_PLAY_HOLD ? "hold" : "linear"}};
  if (signal.wave == VELK_SIM_WAVEFORM) {
    double rate = 0;
    const size_t count =
        sim.velk_sim_get_waveform(static_cast<uint16_t>(channel), nullptr, 0, &rate);
    std::vector<double> volts(count);
    sim.velk_sim_get_waveform(static_cast<uint16_t>(channel), volts.data(), count, nullptr);
    out["wave"] = "recording";
    out["sample_rate_hz"] = rate;
    out["volts"] = volts;
  } else {
    out["wave"] = WaveName(signal.wave);
    out["amplitude_v"] = signal.amplitude_v;
    out["frequency_hz"] = signal.frequency_hz;
    out["offset_v"] = signal.offset_v;
    out["phase_deg"] = signal.phase_deg;
    out["noise_v"] = signal.noise_v;
  }
  return out;
}

json ConfigJson(const SimApi &sim) {
  velk_sim_config config{};
  sim.velk_sim_get_config(&config);
  json channels = json::array();
  for (int c = 0; c < kChannels; ++c)
    channels.push_back(ChannelJson(sim, c, config));
  velk_sim_analog analog{};
  sim.velk_sim_get_analog(&analog);
  json analog_json = json::object();
  for (const auto &[name, member] : kAnalogFields)
    analog_json[name] = analog.*member;
  return {{"analog", analog_json},
          {"bus_cycle_ns", config.bus_cycle_ns},
          {"conversion_ns", config.conversion_ns},
          {"clock_hz", config.clock_hz},
          {"abandon_on_start", config.abandon_on_start != 0},
          {"faults", FaultList(config.faults)},
          {"analog_loopback", config.analog_loop < 0 ? json(nullptr) : json(config.analog_loop)},
          {"digital_loopback", config.digital_loop != 0},
          {"digital_input", config.digital_input},
          {"seed", config.seed},
          {"channels", channels}};
}

json StateJson(const SimApi &sim) {
  json counters = json::array();
  for (uint16_t n = 0; n < 3; ++n) {
    velk_sim_counter counter{};
    sim.velk_sim_get_counter(n, &counter);
    counters.push_back({{"counter", n},
                        {"mode", counter.mode},
                        {"count", counter.count},
                        {"running", counter.running != 0},
                        {"output_hz", counter.output_hz}});
  }
  return {{"time_ns", sim.velk_sim_time_ns()},
          {"conversions", sim.velk_sim_conversions()},
          {"overruns", sim.velk_sim_overruns()},
          {"control_register", sim.velk_sim_control_register()},
          {"da_word", sim.velk_sim_da_word()},
          {"da_volts", sim.velk_sim_da_volts()},
          {"digital_output", sim.velk_sim_digital_output()},
          {"counters", counters}};
}

std::vector<Change> LoadChanges(const std::string &path) {
  const std::string shown = Printable(path, std::string::npos);
  try {
    // The text is gone once parsed, the parsed tree once checked.
    return BoardChanges(
        ParseBoardConfig(ReadInputFile(path, kMaxBoardConfigBytes, "the board configuration")),
        shown);
  } catch (const InputError &error) {
    FailAs(ExitKind::kBadInput, shown + ": " + error.what());
  } catch (const std::bad_alloc &) {
    Fail("not enough memory to load " + shown);
  }
}

// Writes config to file and makes it the file's content, or stops the run
// naming the file and the cause, the old file left whole.
void SaveConfig(const json &config, OutputFile &file) {
  const std::string text = config.dump(2) + "\n";
  // What --load could not read back is not written.
  if (text.size() > kMaxBoardConfigBytes)
    Fail("cannot save the configuration: it takes " + std::to_string(text.size() >> 20) +
         " MiB, more than the " + std::to_string(kMaxBoardConfigBytes >> 20) +
         " MiB --load reads; save long recordings as WAV files instead");
  std::FILE *out = file.stream();
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0)
    file.Abandon(errno);
  file.Commit();
}

int WaveCode(const std::string &name) {
  for (const auto &[text, code] : WaveNames())
    if (text == name) return code;
  Misuse("--wave: unknown wave '" + name + "'");
}

// The recording --play names: any sample file the tool writes, or a WAV, NPY
// or column of volts from elsewhere (its first channel, at its volts and its
// own rate), or little-endian int16 codes (A/D codes at the run's gain), at
// the rate --play-rate gives where given.
void ReadRecording(const SimOptions &o, SimPlan &plan) {
  const std::string shown = Printable(o.play, std::string::npos);
  const std::string bytes = ReadInputFile(o.play, kMaxPlayBytes, "the recording");
  Recording recording;
  try {
    if (HoldsRawCodes(bytes, o.play))
      plan.recording_codes = ParseInt16(bytes, VELK_SIM_RECORDING_MAX);
    else
      recording = TakeChannel(
          ParseCapture(bytes, o.play, {}, size_t{VELK_SIM_RECORDING_MAX} * VELKIO_CHANNELS),
          std::nullopt, true);
    if (recording.volts.size() > VELK_SIM_RECORDING_MAX)
      throw InputError("", "it holds " + std::to_string(recording.volts.size()) +
                               " values of the channel, more than the " +
                               std::to_string(VELK_SIM_RECORDING_MAX) + " a recording may hold");
    if (recording.volts.empty() && plan.recording_codes.empty()) throw InputError("", "no samples");
  } catch (const InputError &error) {
    FailAs(ExitKind::kBadInput, shown + ": " + error.what());
  }
  if (o.play_rate_hz) recording.rate_hz = *o.play_rate_hz;
  if (recording.rate_hz <= 0) Misuse("--play " + shown + ": give the sample rate with --play-rate");
  if (recording.rate_hz > VELK_SIM_MAX_RATE_HZ)
    FailAs(ExitKind::kBadInput,
           shown + ": a sample rate of " + Short(recording.rate_hz) +
               " Hz, above the 1e9 Hz the board plays at most: give a lower one with --play-rate");
  plan.recording = std::move(recording);
}

// The change --channel and the options after it ask for.
void AddSignalChanges(const Session &session, const SimOptions &o, SimPlan &plan,
                      std::vector<Change> &changes) {
  const auto c = static_cast<uint16_t>(*o.channel);
  const std::string channel = "channel " + std::to_string(*o.channel);
  if (plan.recording) {
    // Codes are volts at the run's gain.
    std::vector<double> volts = std::move(plan.recording->volts);
    for (const int16_t code : plan.recording_codes)
      volts.push_back(code * session.VoltsPerCode());
    const double rate = plan.recording->rate_hz;
    const std::string what = "the recording " + o.play;
    changes.push_back([c, volts = std::move(volts), rate, what](const SimApi &sim) {
      Check(sim.velk_sim_set_waveform(c, volts.data(), volts.size(), rate), what);
    });
  } else if (o.wave || o.amplitude_v || o.frequency_hz || o.offset_v || o.phase_deg || o.noise_v) {
    changes.push_back([c, channel, wave = plan.wave, o](const SimApi &sim) {
      velk_sim_signal signal{};
      sim.velk_sim_get_signal(c, &signal);
      if (wave) signal.wave = *wave;
      // A recording has no parameters of a signal to change one of.
      if (signal.wave == VELK_SIM_WAVEFORM) Misuse(channel + " plays a recording: give --wave");
      if (o.amplitude_v) signal.amplitude_v = *o.amplitude_v;
      if (o.frequency_hz) signal.frequency_hz = *o.frequency_hz;
      if (o.offset_v) signal.offset_v = *o.offset_v;
      if (o.phase_deg) signal.phase_deg = *o.phase_deg;
      if (o.noise_v) signal.noise_v = *o.noise_v;
      Check(sim.velk_sim_set_signal(c, &signal), "the signal of " + channel);
    });
  }
  if (o.playback) {
    const int mode = *o.playback == "hold" ? VELK_SIM_PLAY_HOLD : VELK_SIM_PLAY_LINEAR;
    changes.push_back([c, mode](const SimApi &sim) { sim.velk_sim_set_playback(c, mode); });
  }
}

// Removes the shared board from the system. The run itself is on a board of
// its own, so the board removed is never attached, even when it cannot be. A
// board a process holds is left to it: that process, and the next run, would
// work two different boards under one name.
void RemoveBoard(const SimApi &sim, const std::string &name, bool named) {
  if (sim.velk_sim_remove(name.c_str()) != 0) {
    const int error = errno;
    if (error == EINVAL) RefuseBoardName(name, named);
    if (error == EBUSY)
      FailAs(ExitKind::kHeld, "cannot remove the simulated board " + name + ": it is held by " +
                                  HolderText(SimBoardHolder(sim, name)) +
                                  "; remove it once that process has left it");
    std::string cause = ForeignBoardCause(name, error);
    if (cause.empty())
      cause = error == ENOENT ? "there is no such board (" + SharedBoardFile(name) + ")"
                              : std::string(std::strerror(error));
    Fail("cannot remove the simulated board " + name + ": " + cause);
  }
  std::printf(
      "removed the simulated board %s (%s); processes attached to it keep it until they "
      "end\n",
      name.c_str(), SharedBoardFile(name).c_str());
  if (std::fflush(stdout) != 0) Fail("cannot write to standard output");
}

// Every change the options ask for, in their order, from values prepare and
// read_inputs have checked (plan's files are moved into the changes).
std::vector<Change> OptionChanges(const Session &session, const SimOptions &o, SimPlan &plan) {
  std::vector<Change> changes;
  if (o.reset)
    changes.push_back([](const SimApi &sim) {
      sim.velk_sim_reset();
      sim.velk_sim_trace_enable(0);
    });
  for (Change &change : plan.loaded)
    changes.push_back(std::move(change));
  if (o.channel) AddSignalChanges(session, o, plan, changes);
  if (o.clock_hz) {
    const uint32_t hz = *o.clock_hz;
    changes.push_back(
        [hz](const SimApi &sim) { Check(sim.velk_sim_set_clock_hz(hz), "the clock"); });
  }
  if (o.bus_cycle_ns) {
    const uint32_t ns = *o.bus_cycle_ns;
    changes.push_back(
        [ns](const SimApi &sim) { Check(sim.velk_sim_set_bus_cycle_ns(ns), "the bus cycle"); });
  }
  if (o.conversion_ns) {
    const uint32_t ns = *o.conversion_ns;
    changes.push_back([ns](const SimApi &sim) { sim.velk_sim_set_conversion_ns(ns); });
  }
  if (const auto bits = plan.faults)
    changes.push_back(
        [bits = *bits](const SimApi &sim) { Check(sim.velk_sim_set_faults(bits), "the faults"); });
  if (const auto on = plan.abandon)
    changes.push_back([on = *on](const SimApi &sim) { sim.velk_sim_abandon_on_start(on); });
  if (const auto wire = plan.loop_analog)
    changes.push_back([wire = *wire](const SimApi &sim) {
      Check(sim.velk_sim_loop_analog(wire), "the analog loopback");
    });
  if (const auto on = plan.loop_digital)
    changes.push_back([on = *on](const SimApi &sim) { sim.velk_sim_loop_digital(on); });
  if (o.digital_input) {
    const auto pattern = static_cast<uint8_t>(*o.digital_input);
    changes.push_back([pattern](const SimApi &sim) { sim.velk_sim_set_digital_input(pattern); });
  }
  if (o.seed) {
    const uint64_t seed = *o.seed;
    changes.push_back([seed](const SimApi &sim) { sim.velk_sim_set_seed(seed); });
  }
  if (o.profile) {
    const int profile = *o.profile == "realistic" ? VELK_SIM_REALISTIC : VELK_SIM_IDEAL;
    changes.push_back([profile](const SimApi &sim) { sim.velk_sim_set_profile(profile); });
  }
  if (std::any_of(std::begin(kAnalogOptions), std::end(kAnalogOptions),
                  [&o](auto option) { return (o.*option).has_value(); }))
    changes.push_back([o](const SimApi &sim) {
      velk_sim_analog analog{};
      sim.velk_sim_get_analog(&analog);
      for (size_t i = 0; i < kAnalogFields.size(); ++i)
        if (const std::optional<double> &value = o.*kAnalogOptions[i])
          analog.*kAnalogFields[i].second = *value;
      Check(sim.velk_sim_set_analog(&analog), "the analog parameters");
    });
  return changes;
}

// The values of the options that name them, checked before the board or any
// file is touched.
void CheckOptions(const SimOptions &o, SimPlan &plan) {
  if (o.wave) plan.wave = WaveCode(*o.wave);
  if (o.faults) plan.faults = FaultBits(*o.faults, "--fault");
  if (o.abandon) plan.abandon = OnOff(*o.abandon, "--abandon") ? 1 : 0;
  if (o.loop_analog) {
    const std::optional<int64_t> channel = ParseInteger(*o.loop_analog);
    if (*o.loop_analog != "off" && (!channel || *channel < 0 || *channel >= kChannels))
      Misuse("--loop-analog takes a channel 0-15 or off, not '" + *o.loop_analog + "'");
    plan.loop_analog = *o.loop_analog == "off" ? -1 : static_cast<int>(*channel);
  }
  if (o.loop_digital) plan.loop_digital = OnOff(*o.loop_digital, "--loop-digital") ? 1 : 0;
}

// The files the options name, read and checked whole.
void ReadSimInputs(const SimOptions &o, SimPlan &plan) {
  if (!o.load.empty()) plan.loaded = LoadChanges(o.load);
  if (!o.play.empty()) ReadRecording(o, plan);
}

// What the changes make of a shared board, found on a copy of it.
struct Rehearsal {
  bool retimed = false;  // they change the board's timing
  json config;           // the board's configuration after them, where asked for (--save)
};

// On a shared board the changes are made first on this process's own board,
// set to a copy of the shared one: a value the board refuses, or a change that
// does not fit its state, stops the run before any process attached sees a
// change. (The process's own board dies with it, so there a failure mid-way
// leaves nothing behind.)
Rehearsal Rehearse(const SimApi &sim, const std::string &board, const std::vector<Change> &changes,
                   bool config) {
  std::vector<Change> copy;
  try {
    copy = BoardChanges(ReadBoardConfig(ConfigJson(sim)), "the board " + board);
  } catch (const InputError &error) {
    Fail("the simulated board " + board + " holds a setting no board can have (" + error.what() +
         "): remove it with velkio sim --remove " + board);
  }
  const BoardTiming before = SimTiming(sim);
  if (sim.velk_sim_attach(nullptr) != 0)
    Fail("cannot check the changes on a board of this process: " + Cause(errno));
  for (const Change &change : copy)
    change(sim);
  for (const Change &change : changes)
    change(sim);
  Rehearsal rehearsal{SimTiming(sim) != before, config ? ConfigJson(sim) : json()};
  if (sim.velk_sim_attach(board.c_str()) != 0)
    Fail("cannot use the simulated board " + board + " again: " + Cause(errno));
  return rehearsal;
}

// A run that holds the board took its timing when it started, for its
// samples' times and its pacer's check: the timing changes only while no run
// holds the board, under the hold for that moment, let go of however the run
// goes on.
class RetimingHold {
 public:
  RetimingHold(const SimApi &sim, const std::string &board) : sim_(sim) {
    if (sim.velk_sim_hold(0) != 0)
      FailAs(ExitKind::kHeld,
             "cannot change the timing of the simulated board " + board + " while it is held by " +
                 HolderText(SimBoardHolder(sim, board)) +
                 ", whose samples are timed by the board's timing as it started; change it "
                 "once that process has left the board");
  }
  ~RetimingHold() { sim_.velk_sim_release(); }
  RetimingHold(const RetimingHold &) = delete;
  RetimingHold &operator=(const RetimingHold &) = delete;

 private:
  const SimApi &sim_;
};

// The process that holds the shared board, as {"pid", "command"} (null for
// what cannot be known), or null for nobody and for a board of the run's own.
json HolderJson(const SimApi &sim, const std::string &board) {
  if (board.empty()) return nullptr;
  const BoardHolder holder = SimBoardHolder(sim, board);
  if (!holder.held) return nullptr;
  return {{"pid", holder.pid == 0 ? json(nullptr) : json(holder.pid)},
          {"command", holder.command.empty() ? json(nullptr) : json(holder.command)}};
}

std::optional<Report> RunSim(Session &session, const SimOptions &o, SimPlan &plan) {
  const SimApi *sim = session.sim();
  if (o.remove) {
    RemoveBoard(*sim, o.remove_name, o.remove_named);
    return std::nullopt;
  }
  // Every option and file was checked before the board was attached; what
  // is left to fail (a value that does not fit the board's state, the hold a
  // change of timing needs, the file --save names) fails before the board
  // changes: a run that fails leaves it as it was.
  std::unique_ptr<OutputFile> save;
  if (!o.save.empty()) save = std::make_unique<OutputFile>(o.save);
  const std::vector<Change> changes = OptionChanges(session, o, plan);
  sim->velk_sim_trace_enable(0);
  const std::string &board = session.sim_board();
  if (board.empty()) {
    // A board of the run's own: no other process sees it, and it ends with the run.
    for (const Change &change : changes)
      change(*sim);
    if (save) SaveConfig(ConfigJson(*sim), *save);
  } else {
    const Rehearsal rehearsal = Rehearse(*sim, board, changes, save != nullptr);
    std::optional<RetimingHold> hold;
    if (rehearsal.retimed) hold.emplace(*sim, board);
    // Saved before the board changes, as the changes leave it.
    if (save) SaveConfig(rehearsal.config, *save);
    for (const Change &change : changes)
      change(*sim);
  }

  const json shown = {{"board", session.sim_board().empty() ? "private" : session.sim_board()},
                      {"holder", HolderJson(*sim, session.sim_board())},
                      {"configuration", ConfigJson(*sim)},
                      {"state", StateJson(*sim)}};
  std::fputs((shown.dump(2) + "\n").c_str(), stdout);
  if (std::fflush(stdout) != 0) Fail("cannot write to standard output");
  return std::nullopt;
}

// A number of size below limit, where the board takes no more (the gain error).
CLI::Validator SizeBelow(double limit) {
  auto check = [limit](std::string &text) -> std::string {
    const std::optional<double> value = ParseReal(text);
    if (!value) return "'" + text + "' is not a number";
    if (!(std::fabs(*value) < limit)) return text + " is not below " + Short(limit) + " in size";
    return {};
  };
  return CLI::Validator(check, "", "real");
}

}  // namespace

Command AddSim(CLI::App &app) {
  auto o = std::make_shared<SimOptions>();
  auto plan = std::make_shared<SimPlan>();
  Command command;
  command.prints_itself = true;
  command.sets_timing = true;
  // The bench: it changes a board while an application that holds it runs.
  command.holds_board = false;
  CLI::App &sim = *AddSubcommand(
      app, "sim", "Show, change, save or load the simulated board's configuration",
      "Show the simulated board's configuration and state as JSON, after making the changes "
      "the options ask for, in this order: --reset, --load, the channel's signal, the other "
      "settings; --save saves the configuration they leave, written before the board changes. "
      "Every option, and the files they name, are checked first: a run that fails leaves the "
      "board as it was, and the file --save names too. On a "
      "shared board (--sim-board) every process attached sees a change at once. Here --clock, "
      "--conversion-ns and --bus-cycle-ns (options of every "
      "subcommand, before or after sim) set the board's timing, which every later run on "
      "the board reads back and keeps. The output names the process that holds the board "
      "(holder: its pid and command line, null for nobody): sim works a board without "
      "holding it");
  command.app = &sim;
  auto *remove =
      sim.add_option("--remove", o->remove,
                     "Remove the shared board NAME (without NAME, the board this "
                     "command would use: --sim-board, $" +
                         std::string(kSimBoardVariable) +
                         ", else user-UID) and do nothing else; a board a process holds is "
                         "not removed")
          ->expected(0, 1)
          ->type_name("[NAME]");
  sim.add_flag("--reset", o->reset,
               "Put the board in its power-on state first (for every process attached)");
  sim.add_option("--load", o->load, "Apply the configuration saved in FILE (JSON)")
      ->type_name("FILE");
  sim.add_option("--save", o->save, "Save the whole configuration to FILE (JSON)")
      ->type_name("FILE");
  auto *channel =
      sim.add_option("--channel", o->channel, "The channel whose signal the next options set")
          ->transform(IntegerIn(0, kChannels - 1))
          ->type_name("CH");
  sim.add_option("--wave", o->wave, "Its shape: dc, sine, square, triangle or sawtooth")
      ->check(CLI::IsMember({"dc", "sine", "square", "triangle", "sawtooth"}))
      ->needs(channel);
  sim.add_option("--amplitude", o->amplitude_v, "Its amplitude in volts")
      ->transform(RealIn(-HUGE_VAL, HUGE_VAL))
      ->needs(channel);
  sim.add_option("--frequency", o->frequency_hz, "Its frequency in hertz")
      ->transform(RealIn(0, VELK_SIM_MAX_RATE_HZ))
      ->needs(channel);
  sim.add_option("--offset", o->offset_v, "Its offset in volts")
      ->transform(RealIn(-HUGE_VAL, HUGE_VAL))
      ->needs(channel);
  sim.add_option("--phase", o->phase_deg, "Its phase at time 0 in degrees")
      ->transform(RealIn(-HUGE_VAL, HUGE_VAL))
      ->needs(channel);
  sim.add_option("--noise", o->noise_v, "The standard deviation of its Gaussian noise in volts")
      ->transform(RealIn(0, 100))
      ->needs(channel);
  auto *play = sim.add_option("--play", o->play,
                              "Play FILE on the channel in a loop, at its volts and its own "
                              "rate (its first channel): any sample file velkio writes, a WAV "
                              "(16-bit PCM or 32-bit float; full scale 10 V unless velkio "
                              "wrote it) or NPY of volts, text of one value in volts a line, "
                              "or little-endian int16 codes (.raw) at the run's gain")
                   ->type_name("FILE")
                   ->needs(channel);
  sim.add_option("--play-rate", o->play_rate_hz, "The recording's sample rate in hertz")
      ->transform(PositiveReal(VELK_SIM_MAX_RATE_HZ))
      ->needs(play);
  sim.add_option("--playback", o->playback,
                 "Between recorded values: linear (interpolated) or hold")
      ->check(CLI::IsMember({"linear", "hold"}))
      ->needs(channel);
  sim.add_option("--fault", o->faults,
                 "The faults in force: none, never-ready, absent, or a comma-separated list")
      ->type_name("LIST");
  sim.add_option("--abandon", o->abandon,
                 "on: a start during a conversion abandons it; off (the default): it is ignored")
      ->type_name("on|off");
  sim.add_option("--loop-analog", o->loop_analog, "Wire the analog output into a channel, or off")
      ->type_name("CH|off");
  sim.add_option("--loop-digital", o->loop_digital,
                 "The digital input reads the output latch: on or off")
      ->type_name("on|off");
  sim.add_option("--digital-input", o->digital_input, "The digital input pattern, 0-255")
      ->transform(IntegerIn(0, 255, true));
  sim.add_option("--seed", o->seed, "Restart the noise generator from SEED");
  sim.add_option("--profile", o->profile,
                 "The analog path: ideal (exact) or realistic (offset, gain error, INL, DNL, "
                 "noise and bandwidth of a typical 12-bit board); the options below then "
                 "change its parameters one by one")
      ->check(CLI::IsMember({"ideal", "realistic"}));
  // The bounds the board sets on each: a value past them is a bad option,
  // refused before the board is touched.
  sim.add_option("--offset-lsb", o->offset_lsb, "Offset, in LSB, at most 2048 in size")
      ->transform(RealIn(-VELK_SIM_MAX_OFFSET_LSB, VELK_SIM_MAX_OFFSET_LSB));
  sim.add_option("--gain-error", o->gain_error,
                 "Gain error, relative (0.001 is +0.1 %), below 0.5 in size")
      ->transform(SizeBelow(VELK_SIM_MAX_GAIN_ERROR));
  sim.add_option("--inl-lsb", o->inl_lsb, "Peak integral non-linearity, in LSB, at most 64 in size")
      ->transform(RealIn(-VELK_SIM_MAX_INL_LSB, VELK_SIM_MAX_INL_LSB));
  sim.add_option("--dnl-lsb", o->dnl_lsb, "Peak differential non-linearity, 0-0.9 LSB")
      ->transform(RealIn(0, VELK_SIM_MAX_DNL_LSB));
  sim.add_option("--noise-lsb", o->noise_lsb, "Input noise, LSB rms, 0 or more")
      ->transform(RealIn(0, HUGE_VAL));
  sim.add_option("--bandwidth-hz", o->bandwidth_hz, "Input bandwidth (-3 dB), 0 for unlimited")
      ->transform(RealIn(0, HUGE_VAL));
  command.prepare = [o, plan, &sim, remove](GlobalOptions &global) {
    if (global.board != BoardKind::kSim)
      Misuse("sim works the simulated board only: drop --board hw");
    o->clock_hz = global.clock_hz;
    o->conversion_ns = global.conversion_ns;
    o->bus_cycle_ns = global.bus_cycle_ns;
    CheckOptions(*o, *plan);
    if (!o->remove) return;
    for (const CLI::Option *option : sim.get_options())
      if (option != remove && option->count() > 0)
        Misuse("--remove takes no other option of sim: it removes the board and does nothing else");
    o->remove_name = o->remove->empty() ? SimBoardName(global) : *o->remove;
    o->remove_named = !o->remove->empty() || global.sim_board.has_value();
    if (o->remove_name.empty())
      Misuse("--remove: this run's board is a private one; name the shared board to remove");
    global.own_board = true;
  };
  command.read_inputs = [o, plan] { ReadSimInputs(*o, *plan); };
  command.run = [o, plan](Session &session) { return RunSim(session, *o, *plan); };
  return command;
}

}  // namespace velk::tool
