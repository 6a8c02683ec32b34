// The subcommand ao: the analog output, one value, a wave or a file of codes.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>

#include "cli/common.h"
#include "commands/command.h"
#include "files/captures.h"
#include "files/inputs.h"

namespace velk::tool {

namespace {

// The analog output spans -10 V (code -2048) to +10 V * 2047/2048 (code 2047).
constexpr double kOutputVoltsPerCode = 10.0 / kCodesPerRange;

// --- ao -------------------------------------------------------------------

struct WaveOptions {
  // Empty means no --wave. PrepareAnalogOutput counts the wave as a source only when shape is
  // non-empty.
  std::string shape;
  double amplitude_v = 5;
  double offset_v = 0;
  uint32_t points = 100;
  double cycles = 1;
};

// Exactly one of code, volts, wave or file must be set; values ends up holding the codes to write.
struct AnalogOutputOptions {
  std::optional<int> code;
  std::optional<double> volts;
  WaveOptions wave;
  std::string file;
  std::string file_codes;           // --codes: adc or dac, for a file of bare codes
  std::optional<int> file_channel;  // the recorded channel to play
  // Overwritten in prepare from the global --gain, so it is the gain used to read --codes adc
  // files.
  int gain = kDefaultGain;          // of A/D codes: the run's --gain
  std::optional<int> readback;
  bool leave_interrupts = false;
  std::vector<int16_t> values;  // made by prepare
};

// phase is in periods, and only its fraction is used, so 1.25 acts as 0.25. The result lies in -1
// to +1. The triangle passes 0, 1, 0 and -1 at 0, 0.25, 0.5 and 0.75. The sawtooth reaches +1 just
// before 0.5 and drops to -1 there. Any shape not matched falls through to sawtooth; --wave admits
// only the four names.
double WaveAt(const std::string &shape, double phase) {
  const double cycle = phase - std::floor(phase);
  if (shape == "sine") return std::sin(2 * std::numbers::pi * cycle);
  if (shape == "square") return cycle < 0.5 ? 1 : -1;
  if (shape == "triangle")
    return cycle < 0.25 ? 4 * cycle : cycle < 0.75 ? 2 - 4 * cycle : 4 * cycle - 4;
  // sawtooth: 0 at phase 0, rising from -1 to +1 over the period
  return cycle < 0.5 ? 2 * cycle : 2 * cycle - 2;
}

// The output code nearest volts (halves away from 0), where the output reaches it.
std::optional<int16_t> NearestOutputCode(double volts) {
  // With 10/2048 V per code, as ao's help states, 5 V gives 1024. 10 V gives 2048, which lies
  // above the top code, so the result is nullopt. lround rounds halves away from zero.
  const long code = std::lround(volts / kOutputVoltsPerCode);
  if (code < VELKIO_SAMPLE_MIN || code > VELKIO_SAMPLE_MAX) return std::nullopt;
  return static_cast<int16_t>(code);
}

// what names the source in the message. Misuse stops the run, so the dereference is reached only
// with a value.
int16_t OutputCode(double volts, const std::string &what) {
  const std::optional<int16_t> code = NearestOutputCode(volts);
  if (!code) {
    char why[160];
    std::snprintf(why, sizeof why,
                  "%s reaches %.4g V, outside the analog output's -10 V to +9.995 V", what.c_str(),
                  volts);
    Misuse(why);
  }
  return *code;
}

// Phase i is cycles*i/points, so the block never repeats its start point. Worked example: points
// 4, cycles 1, amplitude 5, offset 0 on a sine give phases 0, 0.25, 0.5 and 0.75, volts 0, 5, ~0
// and -5, codes 0, 1024, 0 and -1024. A single point out of range stops the whole run.
std::vector<int16_t> WaveValues(const WaveOptions &wave) {
  std::vector<int16_t> values;
  for (uint32_t i = 0; i < wave.points; ++i) {
    const double phase = wave.cycles * i / wave.points;
    values.push_back(
        OutputCode(wave.offset_v + wave.amplitude_v * WaveAt(wave.shape, phase), "the waveform"));
  }
  return values;
}

// The output codes of a recording: the volts of any sample file the tool
// writes (or a column of volts), or bare codes at the scale --codes gives,
// each to the nearest output code; a value the output cannot reach stops the
// run before the board is touched.
std::vector<int16_t> FileValues(const AnalogOutputOptions &options) {
  // shown prefixes every error about the file; Printable limits which characters of the name are
  // printed.
  const std::string shown = "--file " + Printable(options.file, std::string::npos);
  // A raw file holds at most the codes a block takes.
  const bool raw =
      options.file.size() > 4 && options.file.compare(options.file.size() - 4, 4, ".raw") == 0;
  const std::string bytes =
      ReadInputFile(options.file, raw ? uint64_t{2} * kMaxSamples : kMaxOutputFileBytes, "--file");
  // Without --codes, scale keeps its default. adc reads codes at the run's gain; dac ignores the
  // gain.
  CodeScale scale;
  if (options.file_codes == "adc") scale = {CodeScale::Kind::kAdc, options.gain};
  if (options.file_codes == "dac") scale = {CodeScale::Kind::kDac, 0};
  Recording recording;
  try {
    // The file is parsed and one channel is taken per --file-channel. Any InputError becomes a
    // bad-input exit, with shown in front of its message.
    recording = TakeChannel(ParseCapture(bytes, options.file, scale, kMaxSamples),
                            options.file_channel, false);
  } catch (const InputError &error) {
    FailAs(ExitKind::kBadInput, shown + ": " + error.what());
  }
  std::vector<int16_t> values;
  values.reserve(recording.volts.size());
  // Positions in messages count from 1, so the first value out of range is reported as value 1.
  for (size_t i = 0; i < recording.volts.size(); ++i) {
    const std::optional<int16_t> code = NearestOutputCode(recording.volts[i]);
    if (!code) {
      char why[200];
      std::snprintf(why, sizeof why,
                    "%s: value %zu is %.6g V, outside the analog output's -10 V to +9.995 V",
                    shown.c_str(), i + 1, recording.volts[i]);
      FailAs(ExitKind::kBadInput, why);
    }
    values.push_back(*code);
  }
  return values;
}

void PrepareAnalogOutput(AnalogOutputOptions &options) {
  // Each present source adds 1; zero sources, or two or more, stop the run.
  const int sources = options.code.has_value() + options.volts.has_value() +
                      !options.wave.shape.empty() + !options.file.empty();
  if (sources != 1) Misuse("ao needs exactly one of: a CODE, --volts, --wave or --file");
  // The cast keeps the value, because the CODE transform limits it to VELKIO_SAMPLE_MIN to
  // VELKIO_SAMPLE_MAX.
  if (options.code) options.values = {static_cast<int16_t>(*options.code)};
  if (options.volts) options.values = {OutputCode(*options.volts, "--volts")};
  if (!options.wave.shape.empty()) options.values = WaveValues(options.wave);
  // --file is left out here because its values are only read later, in read_inputs, which repeats
  // this check.
  if (options.readback && options.file.empty() && options.values.size() != 1)
    Misuse("--readback applies to one value, not a block");
  if (options.file.empty() && (!options.file_codes.empty() || options.file_channel))
    Misuse("--codes and --file-channel apply to --file");
}

std::optional<Report> RunAnalogOutput(Session &session, const AnalogOutputOptions &options) {
  const LibraryApi &lib = session.lib();
  // The values sit behind a shared_ptr so the column lambdas, which outlive this call, keep them
  // alive.
  auto values = std::make_shared<const std::vector<int16_t>>(options.values);
  // One value is written by DAVelk. Several are written by DAMultiVelk, with IRQVelk(1) first when
  // --leave-interrupts is given.
  if (values->size() == 1) {
    lib.DAVelk(values->front());
  } else {
    if (options.leave_interrupts) lib.IRQVelk(1);
    lib.DAMultiVelk(values->data(), static_cast<uint32_t>(values->size()));
  }

  Report report;
  report.settings = session.Settings("ao");
  report.settings.push_back({"method", Cell::Text(values->size() == 1 ? "DAVelk" : "DAMultiVelk")});
  // Only on the simulated board, read after the write, so it is the volts the output now holds.
  if (const SimApi *sim = session.sim())
    report.settings.push_back({"output_volts", Cell::Real(sim->velk_sim_da_volts())});
  // One row per value written; the code column is the raw column.
  report.rows = values->size();
  report.raw_column = "code";
  report.columns = {
      {"index", [](size_t row) { return Cell::Integer(static_cast<int64_t>(row)); }},
      {"code", [values](size_t row) { return Cell::Integer((*values)[row]); }},
      {"volts", [values](size_t row) { return Cell::Real((*values)[row] * kOutputVoltsPerCode); }},
  };
  Series series{
      "analog output", {}, "V", "value 0", "value " + std::to_string(values->size() - 1), {}, {}};
  for (int16_t code : *values)
    series.values.push_back(code * kOutputVoltsPerCode);
  report.plot.push_back(std::move(series));

  // Without --gain, the channel is read at gain code 0 with a 10 V range. With --gain, the
  // session's gain and range are used.
  if (options.readback) {
    // At gain code 0 the input range matches the output's, so a code reads back as itself.
    const auto channel = static_cast<uint16_t>(*options.readback);
    if (session.gain_given())
      session.ApplyGain();
    else
      lib.SetADGainVelk(0);
    const double range_volts = session.gain_given() ? session.RangeVolts() : 10.0;
    const double volts_per_code = range_volts / kCodesPerRange;
    // The settings say the gain the value was read back at.
    for (Setting &setting : report.settings) {
      if (setting.name == "gain")
        setting.value = Cell::Integer(session.gain_given() ? session.gain() : 0);
      if (setting.name == "range_volts") setting.value = Cell::Real(range_volts);
    }
    // On the simulated board the output is looped to channel before the read; on hardware the
    // wiring is up to the user.
    if (const SimApi *sim = session.sim()) sim->velk_sim_loop_analog(channel);
    const int16_t code = lib.ADChanVelk(channel);
    if (code == kTimeoutSample)
      Fail("ao --readback timed out: ADChanVelk on channel " + std::to_string(channel) +
           " saw no conversion ready within " + std::to_string(kSinglePollBudget) +
           " status reads.");
    report.columns.push_back(
        {"readback_channel", [channel](size_t) { return Cell::Integer(channel); }});
    report.columns.push_back({"readback_code", [code](size_t) { return Cell::Integer(code); }});
    // Worked example: code 1024 at gain code 0 is 1024 * 10/2048 = 5 V.
    report.columns.push_back(
        {"readback_volts", [v = code * volts_per_code](size_t) { return Cell::Real(v); }});
  }
  return report;
}

}  // namespace

Command AddAnalogOutput(CLI::App &app) {
  auto options = std::make_shared<AnalogOutputOptions>();
  Command command;
  command.samples = true;
  CLI::App &ao = *AddSubcommand(
      app, "ao", "Write the analog output: one value or a waveform block",
      "Write the analog output: one value (DAVelk), or a block of values in order "
      "(DAMultiVelk) from a waveform or a file. The output spans -10 V (code -2048) to "
      "+9.995 V (code 2047): volts = code * 10 / 2048. Prints the values written");
  command.app = &ao;
  ao.add_option("CODE", options->code, "One output code, -2048 to 2047")
      ->transform(IntegerIn(VELKIO_SAMPLE_MIN, VELKIO_SAMPLE_MAX));
  ao.add_option("--volts", options->volts, "One output value in volts, -10 to 9.995")
      ->transform(RealIn(-10, 10));
  ao.add_option("--wave", options->wave.shape,
                "A waveform block: sine, square, triangle or sawtooth")
      ->check(CLI::IsMember({"sine", "square", "triangle", "sawtooth"}));
  // --amplitude, --offset, --points and --cycles need --wave, so CLI11 rejects them when no wave
  // is given.
  auto *wave = ao.get_option("--wave");
  ao.add_option("--amplitude", options->wave.amplitude_v, "Waveform amplitude in volts")
      ->transform(RealIn(0, 20))
      ->capture_default_str()
      ->needs(wave);
  ao.add_option("--offset", options->wave.offset_v, "Waveform offset in volts")
      ->transform(RealIn(-10, 10))
      ->capture_default_str()
      ->needs(wave);
  ao.add_option("--points", options->wave.points, "Values in the waveform block")
      ->transform(IntegerIn(1, kMaxSamples))
      ->capture_default_str()
      ->needs(wave);
  ao.add_option("--cycles", options->wave.cycles, "Periods of the waveform in the block")
      ->transform(PositiveReal())
      ->capture_default_str()
      ->needs(wave);
  ao.add_option("--file", options->file,
                "A block from FILE, played at the volts it holds: any sample file velkio "
                "writes (csv, json, wav, npy, npz; A/D codes at the gain they were taken "
                "with), a WAV or NPY of volts from elsewhere (a WAV's full scale is 10 V "
                "unless velkio wrote it), or text with one value in volts per line. Bare "
                "codes (a .raw file, or text or CSV of codes) need --codes")
      ->type_name("FILE");
  ao.add_option("--codes", options->file_codes,
                "With --file of bare codes: adc (A/D codes, at --gain, else the library's "
                "gain code 1, as a run without --gain took them) or dac (output codes, "
                "played as they are)")
      ->check(CLI::IsMember({"adc", "dac"}));
  ao.add_option("--file-channel", options->file_channel,
                "With --file of several channels: the A/D channel to play (for a file that "
                "names none, its column from 0)")
      ->transform(IntegerIn(0, VELKIO_CHANNELS - 1))
      ->type_name("CH");
  ao.add_option("--readback", options->readback,
                "After writing one value, read it back on A/D channel CH (ADChanVelk) at gain "
                "code 0 unless --gain is given. The simulated board wires the output to CH; "
                "on the board, wire it yourself")
      ->transform(IntegerIn(0, VELKIO_CHANNELS - 1))
      ->type_name("CH");
  AddLeaveInterruptsOption(ao, options->leave_interrupts);
  // When --gain is absent, kDefaultGain is used. PrepareAnalogOutput runs after the gain is set.
  command.prepare = [options](const GlobalOptions &global) {
    options->gain = global.gain.value_or(static_cast<int>(kDefaultGain));
    PrepareAnalogOutput(*options);
  };
  // Runs after prepare. The readback check is repeated because a file's length is only known once
  // it has been read.
  command.read_inputs = [options] {
    if (options->file.empty()) return;
    options->values = FileValues(*options);
    if (options->readback && options->values.size() != 1)
      Misuse("--readback applies to one value, not a block");
  };
  // The board is read only for --readback; otherwise ao only writes.
  command.reads_board = [options] { return options->readback.has_value(); };
  command.run = [options](Session &session) { return RunAnalogOutput(session, *options); };
  return command;
}

}  // namespace velk::tool
