// velkio demo: a tour of the library on the simulated board, for people.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <memory>

#include "cli/common.h"
#include "commands/command.h"
#include "formats/plot.h"

namespace velk::tool {

namespace {

constexpr uint16_t kSineChannel = 0;         // 4 V, 50 Hz on the simulated board
constexpr uint16_t kPacedDivisor = 250;      // 10 kHz at 10 MHz
constexpr uint32_t kPacedSamples = 400;      // two periods of 50 Hz
constexpr uint32_t kTriggeredSamples = 200;  // one period
constexpr double kTriggerVolts = 2.0;
constexpr uint16_t kLoopChannel = 15;
constexpr double kOutputVolts = 6.0;
constexpr uint8_t kDigitalPattern = 0x5A;
constexpr uint16_t kCounter = 2;
constexpr uint16_t kSquareWave = 3;
constexpr uint16_t kCounterCount = 10000;  // 1 kHz at 10 MHz
// This count appears in each heading as "n/7" and in the summary, so it has to equal the number of
// steps RunDemo calls.
constexpr int kSteps = 7;
// Each chart line is indented by this many spaces, and the chart is drawn this much narrower than
// the terminal so the indented lines still fit.
constexpr int kIndent = 4;

// For example, step 3 prints "\n3/7  A paced block (ADChanMultiVelk)".
void Heading(int step, const char *title) {
  std::printf("\n%d/%d  %s\n", step, kSteps, title);
}

// A chart fitted to the terminal, indented under its heading.
void PrintChart(const Series &series) {
  // Plot returns the whole chart as one string. The loop prints it one line at a time, and "%*s"
  // with an empty string prints the kIndent spaces in front of each line.
  const std::string chart = Plot({series}, TerminalWidth() - kIndent);
  size_t start = 0;
  while (start < chart.size()) {
    const size_t end = chart.find('\n', start);
    std::printf("%*s%s\n", kIndent, "", chart.substr(start, end - start).c_str());
    start = end + 1;
  }
}

// The value is shown with its sign and three decimals, so 2.0 becomes "+2.000 V".
std::string Volts(double volts) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.3f V", volts);
  return text;
}

std::string SignalText(const velk_sim_signal &signal) {
  static const char *const kWaves[] = {"DC", "sine", "square", "triangle", "sawtooth", "recording"};
  // The wave number indexes kWaves, and a number outside 0-5 is shown as "?".
  const char *wave = signal.wave >= 0 && signal.wave <= 5 ? kWaves[signal.wave] : "?";
  char text[96];
  // A DC signal shows only its offset, such as "DC +1.50 V". Every other wave shows its amplitude
  // and frequency, such as "sine 4.00 V 50 Hz", and leaves out the offset.
  if (signal.wave == VELK_SIM_DC)
    std::snprintf(text, sizeof text, "DC %+.2f V", signal.offset_v);
  else
    std::snprintf(text, sizeof text, "%s %.2f V %g Hz", wave, signal.amplitude_v,
                  signal.frequency_hz);
  std::string described = text;
  // The noise is added to the text only when it is above zero.
  if (signal.noise_v > 0) {
    std::snprintf(text, sizeof text, ", noise %.2f V", signal.noise_v);
    described += text;
  }
  return described;
}

// Ends the demo with status 1 when what the board shows is not what was set.
void Expect(bool holds, const std::string &what) {
  if (!holds) Fail("demo: " + what);
}

void BoardStep(Session &session) {
  const LibraryApi &lib = session.lib();
  Heading(1, "Board");
  // InitVelk comes first because it sets gain code 1. The session's gain is applied straight after
  // it.
  const uint16_t init = lib.InitVelk();
  session.ApplyGain();
  // The ready bit is read before RequireBoardAnswers, because that check's own TestVelk and ADVelk
  // reads take the data word and clear the bit.
  const uint16_t ready = lib.TestVelk();
  // Flushing here gets the heading out before RequireBoardAnswers can end the run.
  std::fflush(stdout);
  // Passing convert as true also requires ADVelk to finish a conversion, which uses up that
  // result.
  RequireBoardAnswers(session, true);
  std::printf(
      "    InitVelk returned %u; TestVelk returned %u: %s\n", init, ready,
      ready ? "the board answers, a result is waiting" : "the board answers, no result is waiting");
}

void ChannelStep(Session &session) {
  const LibraryApi &lib = session.lib();
  Heading(2, "Every channel once (ADChanVelk)");
  std::printf("    gain code %u: +-%g V, %.3f mV per code\n", session.gain(), session.RangeVolts(),
              session.VoltsPerCode() * 1000);
  // session.sim() is dereferenced without a check because prepare allows only --board sim.
  // Dividing nanoseconds by 1e6 gives milliseconds.
  std::printf("    simulated time %.3f ms: the periodic signals are near their phase 0\n\n",
              static_cast<double>(session.sim()->velk_sim_time_ns()) * 1e-6);
  std::printf("    %2s  %6s  %9s   %s\n", "ch", "code", "volts", "signal on the simulated board");
  for (uint16_t channel = 0; channel < VELKIO_CHANNELS; ++channel) {
    const int16_t code = lib.ADChanVelk(channel);
    Expect(code != kTimeoutSample, "ADChanVelk timed out on channel " + std::to_string(channel));
    velk_sim_signal signal{};
    // The simulator's signal for the channel is printed next to the code that was read, so the two
    // can be compared.
    session.sim()->velk_sim_get_signal(channel, &signal);
    std::printf("    %2u  %6d  %9s   %s\n", channel, code,
                Volts(code * session.VoltsPerCode()).c_str(), SignalText(signal).c_str());
  }
}

Trace InVolts(const std::vector<int16_t> &codes, double volts_per_code) {
  Trace volts;
  for (int16_t code : codes)
    volts.push_back(code * volts_per_code);
  return volts;
}

// Returns the first sample in volts, and TriggerStep contrasts it with a triggered start. period_s
// is the prescale times the divisor, divided by the clock.
double PacedStep(Session &session) {
  const LibraryApi &lib = session.lib();
  const double period_s = double{VELKIO_PACER_PRESCALE} * kPacedDivisor / session.clock_hz();
  Heading(3, "A paced block (ADChanMultiVelk)");
  std::printf("    %u samples of channel %u, divisor %u: one every %g ms (%g Hz)\n", kPacedSamples,
              kSineChannel, kPacedDivisor, period_s * 1000, 1 / period_s);
  std::vector<int16_t> codes(kPacedSamples);
  // Any non-zero return from ADChanMultiVelk counts as a timeout and ends the demo.
  Expect(lib.ADChanMultiVelk(codes.data(), kPacedSamples, kSineChannel, kPacedDivisor) == 0,
         "ADChanMultiVelk timed out");
  Series series{"", InVolts(codes, session.VoltsPerCode()), "V", "0 s", "", {}, {}};
  char last[32];
  // The last sample falls at (400 - 1) periods. At a 0.1 ms period that is 0.0399 s, which "%.4g"
  // prints as "0.0399 s".
  std::snprintf(last, sizeof last, "%.4g s", (kPacedSamples - 1) * period_s);
  series.last_x = last;
  PrintChart(series);
  // front() is safe because the block always holds kPacedSamples values.
  return series.values.front();
}

void TriggerStep(Session &session, double untriggered_start) {
  const LibraryApi &lib = session.lib();
  // The trigger voltage becomes a code by dividing it by the volts per code and rounding. At 0.005
  // V per code, 2.0 V becomes code 400.
  const auto level = static_cast<int16_t>(std::lround(kTriggerVolts / session.VoltsPerCode()));
  Heading(4, "A level-triggered block (ADChanMultiSyncVelk)");
  std::printf("    channel %u, rising through %s (code %d), %u samples at divisor %u\n",
              kSineChannel, Volts(kTriggerVolts).c_str(), level, kTriggeredSamples, kPacedDivisor);
  std::vector<int16_t> codes(kTriggeredSamples);
  Expect(lib.ADChanMultiSyncVelk(codes.data(), kTriggeredSamples, kSineChannel, kPacedDivisor, 1,
                                 level) == 0,
         "ADChanMultiSyncVelk found no crossing");
  // The start of the block is checked, not assumed: the first sample must lie above the level.
  Expect(codes[0] > level, "the triggered block does not start above its level");
  const double start = codes[0] * session.VoltsPerCode();
  // The size_t{0} and the text after it attach a note to sample 0, giving its voltage and its
  // code.
  Series series{"",
                InVolts(codes, session.VoltsPerCode()),
                "V",
                "0 s",
                "",
                size_t{0},
                "starts here: " + Volts(start) + " (code " + std::to_string(codes[0]) +
                    "), the first sample above the level"};
  char last[32];
  // This is the same period formula as in PacedStep, worked out inline for the 199 intervals of
  // the triggered block.
  std::snprintf(
      last, sizeof last, "%.4g s",
      (kTriggeredSamples - 1) * double{VELKIO_PACER_PRESCALE} * kPacedDivisor / session.clock_hz());
  series.last_x = last;
  PrintChart(series);
  std::printf("    the untriggered block above began wherever the sine was: %s\n",
              Volts(untriggered_start).c_str());
}

void AnalogOutputStep(Session &session) {
  const LibraryApi &lib = session.lib();
  const SimApi &sim = *session.sim();
  // 6 V is turned into a code at the output's 10 V range. If kCodesPerRange were 2048, the code
  // would be lround(0.6 * 2048) = 1229.
  const auto code = static_cast<int16_t>(std::lround(kOutputVolts / 10.0 * kCodesPerRange));
  Heading(5, "Analog output, read back through the loopback (DAVelk, ADChanVelk)");
  // The loopback into channel 15 is set up before the write, so the next read of that channel sees
  // the output.
  sim.velk_sim_loop_analog(kLoopChannel);
  // Gain code 0 stays set for the rest of the demo, and none of the later steps reads an analog
  // input.
  lib.SetADGainVelk(0);  // +-10 V, the output's own range: a code reads back as itself
  lib.DAVelk(code);
  const int16_t back = lib.ADChanVelk(kLoopChannel);
  std::printf("    DAVelk(%d): the output is at %s\n", code,
              Volts(sim.velk_sim_da_volts()).c_str());
  std::printf("    ADChanVelk(%u) at gain code 0 reads code %d (%s)\n", kLoopChannel, back,
              Volts(back * 10.0 / kCodesPerRange).c_str());
  // The step passes only when the code read back equals the code written.
  Expect(back == code, "the analog output read back as " + std::to_string(back) + ", not " +
                           std::to_string(code));
}

void DigitalStep(Session &session) {
  const LibraryApi &lib = session.lib();
  const SimApi &sim = *session.sim();
  Heading(6, "Digital port (DigOutVelk, DigInVelk)");
  // The input is read before the loopback is enabled, so it shows the simulated board's own input
  // pattern.
  const uint16_t input = lib.DigInVelk();
  lib.DigOutVelk(kDigitalPattern);
  // The loopback is switched on only after the output latch holds the pattern, so the next
  // DigInVelk returns 0x5A.
  sim.velk_sim_loop_digital(1);
  const uint16_t back = lib.DigInVelk();
  std::printf("    input pattern %s; wrote %s; with the loopback the input reads %s\n",
              Hex(input, 2).c_str(), Hex(kDigitalPattern, 2).c_str(), Hex(back, 2).c_str());
  Expect(back == kDigitalPattern, "the digital port read back as " + Hex(back, 2));
}

void CounterStep(Session &session) {
  const LibraryApi &lib = session.lib();
  Heading(7, "Counter 2 (SetTimerVelk)");
  // Counter 2 gets mode 3 and count 10000. The expected output is the clock divided by the count,
  // so 10 MHz / 10000 gives 1000 Hz.
  lib.SetTimerVelk(kCounter, kSquareWave, kCounterCount);
  velk_sim_counter state{};
  session.sim()->velk_sim_get_counter(kCounter, &state);
  const double expected_hz = session.clock_hz() / kCounterCount;
  std::printf("    mode %u, count %u: counter 2 is %s at %g Hz (clock / count: %g Hz)\n",
              state.mode, state.count, state.running ? "running" : "stopped", state.output_hz,
              expected_hz);
  // The frequency may differ from clock / count by at most one part in a million.
  Expect(state.running && std::fabs(state.output_hz - expected_hz) < 1e-6 * expected_hz,
         "counter 2 does not run at clock / count");
}

// The steps must run in this order. ChannelStep comes just after initialisation, so the simulated
// time is still small. PacedStep's first value is passed to TriggerStep. AnalogOutputStep changes
// the gain only after every other analog read. No report is returned because the demo prints its
// own output.
std::optional<Report> RunDemo(Session &session) {
  std::printf("velkio demo on the simulated board at base %s\n    library %s\n",
              Hex(session.base()).c_str(), session.library_path().c_str());
  BoardStep(session);
  ChannelStep(session);
  const double untriggered_start = PacedStep(session);
  TriggerStep(session, untriggered_start);
  AnalogOutputStep(session);
  DigitalStep(session);
  CounterStep(session);
  const SimApi &sim = *session.sim();
  std::printf("\nSummary: all %d steps passed: %llu conversions in %.3f s of simulated time.\n",
              kSteps, static_cast<unsigned long long>(sim.velk_sim_conversions()),
              static_cast<double>(sim.velk_sim_time_ns()) * 1e-9);
  std::fflush(stdout);
  return std::nullopt;
}

}  // namespace

Command AddDemo(CLI::App &app) {
  Command command;
  command.prints_itself = true;
  command.own_board = true;  // a tour from the power-on state, the same every time
  command.app = AddSubcommand(
      app, "demo", "A tour of the library on the simulated board",
      "A tour on the simulated board: initialise and test it, read every channel, capture "
      "and plot a paced block, capture a level-triggered block, write and read back the "
      "analog output and the digital port, program counter 2, and sum up");
  // Rejects --board hw while the options are checked, before any board is touched.
  command.prepare = [](const GlobalOptions &global) {
    if (global.board != BoardKind::kSim)
      Misuse("demo runs on the simulated board only (it wires loopbacks): drop --board hw");
  };
  command.run = [](Session &session) { return RunDemo(session); };
  return command;
}

}  // namespace velk::tool
