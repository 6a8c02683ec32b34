// The output formats' cost: a paced acquisition on the simulated board, taken
// in the tool's blocks, written through the tool's own sample sink in each
// format to a file (on tmpfs by default), against the same acquisition with
// nothing written (the library alone). Rounds run each case once, in turn,
// so that the load of a shared machine falls on all of them alike; the
// figures are medians over the rounds.
//
// Usage: velkio_format_bench [--samples N] [--divisor D] [--rounds R] [--dir DIR]
// (defaults: 10^7 samples of channel 0, divisor 10, 5 rounds, /dev/shm).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/blocks.h"
#include "acquisition/sink.h"
#include "formats/output_format.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace {

using velk::tool::OutputFormat;

struct Settings {
  uint64_t samples = 10'000'000;
  uint16_t divisor = 10;
  int rounds = 5;
  std::string dir = "/dev/shm";
};

constexpr uint16_t kChannel = 0;

// One acquisition of settings.samples samples; with format, written to path
// through the sink. Returns its seconds.
double Acquire(const Settings &settings, const OutputFormat *format, const std::string &path) {
  velk_sim_reset();
  velk_sim_trace_enable(0);
  velk_sim_config config{};
  velk_sim_get_config(&config);
  const double period_s =
      VELKIO_PACER_PRESCALE * settings.divisor / static_cast<double>(config.clock_hz);
  const uint32_t block_scans = velk::tool::BlockScans(period_s, 1);
  std::vector<int16_t> codes(block_scans);

  const auto start = std::chrono::steady_clock::now();
  std::FILE *out = nullptr;
  std::optional<velk::tool::SampleSink> sink;
  if (format != nullptr) {
    out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
    velk::tool::SampleLayout layout{{{"command", velk::tool::Cell::Text("bench")},
                                     {"block_scans", velk::tool::Cell::Integer(block_scans)}},
                                    {kChannel},
                                    period_s,
                                    5.0 / 2048};
    sink.emplace(*format, std::move(layout), settings.samples, out);
    sink->Begin();
  }
  double origin = -1;
  for (uint64_t taken = 0, block = 0; taken < settings.samples; ++block) {
    const auto scans =
        static_cast<uint32_t>(std::min<uint64_t>(block_scans, settings.samples - taken));
    if (ADChanMultiVelk(codes.data(), scans, kChannel, settings.divisor) != 0) {
      std::fputs("velkio_format_bench: the library timed out\n", stderr);
      std::exit(1);
    }
    // The block's first scan, as the tool places it: (scans - 1) periods
    // before the library returned.
    const double first = static_cast<double>(velk_sim_time_ns()) * 1e-9 - (scans - 1) * period_s;
    if (origin < 0) origin = first;
    if (sink) {
      sink->Block(codes.data(), scans, block, first - origin);
      if (!sink->Flush()) {
        std::fprintf(stderr, "velkio_format_bench: cannot write %s: %s\n", path.c_str(),
                     std::strerror(sink->error()));
        std::exit(1);
      }
    }
    taken += scans;
  }
  if (sink && !sink->Finish(true)) {
    std::fprintf(stderr, "velkio_format_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  if (out != nullptr) std::fclose(out);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (out != nullptr) unlink(path.c_str());
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Settings Parse(int argc, char **argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 == argc) {
      std::fprintf(stderr,
                   "usage: velkio_format_bench [--samples N] [--divisor D] "
                   "[--rounds R] [--dir DIR]\n");
      std::exit(2);
    }
    const char *value = argv[++i];
    if (option == "--samples")
      settings.samples = std::strtoull(value, nullptr, 10);
    else if (option == "--divisor")
      settings.divisor = static_cast<uint16_t>(std::strtoul(value, nullptr, 10));
    else if (option == "--rounds")
      settings.rounds = std::atoi(value);
    else if (option == "--dir")
      settings.dir = value;
    else
      --i, settings.rounds = 0;
  }
  if (settings.samples == 0 || settings.divisor == 0 || settings.rounds <= 0) {
    std::fprintf(stderr,
                 "usage: velkio_format_bench [--samples N] [--divisor D] "
                 "[--rounds R] [--dir DIR]\n");
    std::exit(2);
  }
  return settings;
}

}  // namespace

int main(int argc, char **argv) {
  const Settings settings = Parse(argc, argv);
  // The library alone first, then every format of the tool's table.
  std::vector<const OutputFormat *> cases = {nullptr};
  for (const OutputFormat &format : velk::tool::OutputFormats())
    cases.push_back(&format);
  std::vector<std::vector<double>> rates(cases.size());
  const std::string stem = settings.dir + "/velkio-format-bench-" + std::to_string(getpid());
  for (int round = 0; round < settings.rounds; ++round)
    for (size_t c = 0; c < cases.size(); ++c) {
      const std::string path =
          cases[c] != nullptr ? stem + "." + cases[c]->extension : std::string();
      rates[c].push_back(static_cast<double>(settings.samples) / Acquire(settings, cases[c], path));
    }

  std::printf("%llu samples of channel 0 at divisor %u, %d rounds, files in %s\n",
              static_cast<unsigned long long>(settings.samples), settings.divisor, settings.rounds,
              settings.dir.c_str());
  std::printf("%-8s %14s %14s %14s %10s\n", "case", "median M/s", "slowest M/s", "fastest M/s",
              "ratio");
  const double library = Median(rates[0]);
  for (size_t c = 0; c < cases.size(); ++c) {
    const auto [slowest, fastest] = std::minmax_element(rates[c].begin(), rates[c].end());
    std::printf("%-8s %14.3f %14.3f %14.3f %10.3f\n", cases[c] ? cases[c]->name : "library",
                Median(rates[c]) / 1e6, *slowest / 1e6, *fastest / 1e6, Median(rates[c]) / library);
  }
  return 0;
}
