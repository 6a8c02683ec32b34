// Helpers every subcommand of the tool shares: the two ways a run ends early,
// strict number parsing, and the argument checks built on it.
#pragma once

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/exit_status.h"

namespace velk::tool {

// A run that cannot go on: a time-out, a refused port, a file that cannot be
// written (kFailed), or read (kBadInput), a board another process holds
// (kHeld). main prints the message as one line on standard error and ends
// with the kind's exit status.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string &message, ExitKind kind = ExitKind::kFailed)
      : std::runtime_error(message), kind_(kind) {}
  ExitKind kind() const { return kind_; }

 private:
  ExitKind kind_;
};

// A command line that parsed but does not make sense (an option that does not
// apply to the board or subcommand). Exit status 2, like a parse error; main
// adds where to read the usage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string &message);
[[noreturn]] void FailAs(ExitKind kind, const std::string &message);
[[noreturn]] void Misuse(const std::string &message);

// A whole decimal integer, or hexadecimal after 0x, with an optional minus
// sign. Leading zeros stay decimal: "010" is ten. Nothing else is accepted.
std::optional<int64_t> ParseInteger(std::string_view text);

// A whole finite decimal number ("5000", "2.5", "1e4", "-0.5").
std::optional<double> ParseReal(std::string_view text);

// A channel list: channels 0-15 and ranges, separated by commas ("0,3,8-11").
std::optional<std::vector<uint16_t>> ParseChannelList(std::string_view text, std::string *why);
// The list as text ParseChannelList reads back, runs written as ranges ("0,3,8-11").
std::string ChannelListText(const std::vector<uint16_t> &channels);

// CLI11 checks built on the parsers above. Each rewrites the argument in a
// canonical form the option's variable converts from, or names the problem.
CLI::Validator IntegerIn(int64_t min, int64_t max, bool hex = false);
CLI::Validator RealIn(double min, double max);
// A number above 0, at most max.
CLI::Validator PositiveReal(double max = HUGE_VAL);
CLI::Validator ChannelList(size_t max_length);

// One of the names of an enumeration: the option's variable receives the value
// the name maps to, so the command line is compared with the names here only.
template <typename Enum>
CLI::Validator OneOf(const std::vector<std::pair<std::string, Enum>> &names) {
  std::string listed;
  for (const auto &[name, value] : names)
    listed += (listed.empty() ? "{" : ",") + name;
  listed += "}";
  auto check = [names, listed](std::string &text) -> std::string {
    for (const auto &[name, value] : names)
      if (text == name) {
        text = std::to_string(static_cast<std::underlying_type_t<Enum>>(value));
        return {};
      }
    return text + " not in " + listed;
  };
  return CLI::Validator(check, listed, "");
}

// A number in messages, to six significant digits ("1e+12", "2.5").
std::string Short(double value);

// "0x300"-style text for port addresses and bytes.
std::string Hex(unsigned value, int digits = 0);

}  // namespace velk::tool
