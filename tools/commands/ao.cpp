// The subcommand ao: the analog output, one value, a wave or a file of codes.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <numbers>

#include "cli/common.h"
#include "commands/command.h"
#include "files/inputs.h"

namespace velk::tool {

namespace {

// The analog output spans -10 V (code -2048) to +10 V * 2047/2048 (code 2047).
constexpr double kOutputVoltsPerCode = 10.0 / kCodesPerRange;

// --- ao -------------------------------------------------------------------

struct WaveOptions {
  std::string shape;
  double amplitude_v = 5;
  double offset_v = 0;
  uint32_t points = 100;
  double cycles = 1;
};

struct AnalogOutputOptions {
  std::optional<int> code;
  std::optional<double> volts;
  WaveOptions wave;
  std::string file;
  std::optional<int> readback;
  bool leave_interrupts = false;
  std::vector<int16_t> values;  // made by prepare
};

double WaveAt(const std::string &shape, double phase) {
  const double cycle = phase - std::floor(phase);
  if (shape == "sine") return std::sin(2 * std::numbers::pi * cycle);
  if (shape == "square") return cycle < 0.5 ? 1 : -1;
  if (shape == "triangle")
    return cycle < 0.25 ? 4 * cycle : cycle < 0.75 ? 2 - 4 * cycle : 4 * cycle - 4;
  // sawtooth: 0 at phase 0, rising from -1 to +1 over the period
  return cycle < 0.5 ? 2 * cycle : 2 * cycle - 2;
}

int16_t OutputCode(double volts, const std::string &what) {
  const long code = std::lround(volts / kOutputVoltsPerCode);
  if (code < VELKIO_SAMPLE_MIN || code > VELKIO_SAMPLE_MAX) {
    char why[160];
    std::snprintf(why, sizeof why,
                  "%s reaches %.4g V, outside the analog output's -10 V to +9.995 V", what.c_str(),
                  volts);
    Misuse(why);
  }
  return static_cast<int16_t>(code);
}

std::vector<int16_t> WaveValues(const WaveOptions &wave) {
  std::vector<int16_t> values;
  for (uint32_t i = 0; i < wave.points; ++i) {
    const double phase = wave.cycles * i / wave.points;
    values.push_back(
        OutputCode(wave.offset_v + wave.amplitude_v * WaveAt(wave.shape, phase), "the waveform"));
  }
  return values;
}

// Codes from a file: little-endian int16 for a name ending in .raw, else text
// with one code per line (blank lines and lines from # on are skipped).
std::vector<int16_t> FileValues(const std::string &path) {
  const bool raw = path.size() > 4 && path.compare(path.size() - 4, 4, ".raw") == 0;
  const std::string bytes =
      ReadInputFile(path, raw ? uint64_t{2} * kMaxSamples : kMaxOutputFileBytes, "--file");
  std::vector<int16_t> values;
  try {
    values = raw ? ParseInt16(bytes, kMaxSamples)
                 : ParseCodeLines(bytes, VELKIO_SAMPLE_MIN, VELKIO_SAMPLE_MAX, kMaxSamples);
  } catch (const InputError &error) {
    FailAs(ExitKind::kBadInput,
           "--file " + Printable(path, std::string::npos) + ": " + error.what());
  }
  if (values.empty())
    FailAs(ExitKind::kBadInput,
           "--file " + Printable(path, std::string::npos) + " holds no values");
  return values;
}

void PrepareAnalogOutput(AnalogOutputOptions &options) {
  const int sources = options.code.has_value() + options.volts.has_value() +
                      !options.wave.shape.empty() + !options.file.empty();
  if (sources != 1) Misuse("ao needs exactly one of: a CODE, --volts, --wave or --file");
  if (options.code) options.values = {static_cast<int16_t>(*options.code)};
  if (options.volts) options.values = {OutputCode(*options.volts, "--volts")};
  if (!options.wave.shape.empty()) options.values = WaveValues(options.wave);
  if (options.readback && options.file.empty() && options.values.size() != 1)
    Misuse("--readback applies to one value, not a block");
}

std::optional<Report> RunAnalogOutput(Session &session, const AnalogOutputOptions &options) {
  const LibraryApi &lib = session.lib();
  auto values = std::make_shared<const std::vector<int16_t>>(options.values);
  if (values->size() == 1) {
    lib.DAVelk(values->front());
  } else {
    if (options.leave_interrupts) lib.IRQVelk(1);
    lib.DAMultiVelk(values->data(), static_cast<uint32_t>(values->size()));
  }

  Report report;
  report.settings = session.Settings("ao");
  report.settings.push_back({"method", Cell::Text(values->size() == 1 ? "DAVelk" : "DAMultiVelk")});
  if (const SimApi *sim = session.sim())
    report.settings.push_back({"output_volts", Cell::Real(sim->velk_sim_da_volts())});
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

  if (options.readback) {
    // At gain code 0 the input range matches the output's, so a code reads back as itself.
    const auto channel = static_cast<uint16_t>(*options.readback);
    if (session.gain_given())
      session.ApplyGain();
    else
      lib.SetADGainVelk(0);
    const double volts_per_code =
        (session.gain_given() ? session.RangeVolts() : 10.0) / kCodesPerRange;
    if (const SimApi *sim = session.sim()) sim->velk_sim_loop_analog(channel);
    const int16_t code = lib.ADChanVelk(channel);
    if (code == kTimeoutSample)
      Fail("ao --readback timed out: ADChanVelk on channel " + std::to_string(channel) +
           " saw no conversion ready within " + std::to_string(kSinglePollBudget) +
           " status reads.");
    report.columns.push_back(
        {"readback_channel", [channel](size_t) { return Cell::Integer(channel); }});
    report.columns.push_back({"readback_code", [code](size_t) { return Cell::Integer(code); }});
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
                "A block of codes from FILE: little-endian int16 if its name ends in .raw "
                "(as --format raw writes), else text, one code per line")
      ->type_name("FILE");
  ao.add_option("--readback", options->readback,
                "After writing one value, read it back on A/D channel CH (ADChanVelk) at gain "
                "code 0 unless --gain is given. The simulated board wires the output to CH; "
                "on the board, wire it yourself")
      ->transform(IntegerIn(0, VELKIO_CHANNELS - 1))
      ->type_name("CH");
  AddLeaveInterruptsOption(ao, options->leave_interrupts);
  command.prepare = [options](const GlobalOptions &) { PrepareAnalogOutput(*options); };
  command.read_inputs = [options] {
    if (options->file.empty()) return;
    options->values = FileValues(options->file);
    if (options->readback && options->values.size() != 1)
      Misuse("--readback applies to one value, not a block");
  };
  command.reads_board = [options] { return options->readback.has_value(); };
  command.run = [options](Session &session) { return RunAnalogOutput(session, *options); };
  return command;
}

}  // namespace velk::tool
