/*
 * Supplies the tool's shared error exits, its strict number and channel-list parsers, and the
 * CLI11 checks built on them. Fail, FailAs and Misuse only throw a Failure or a UsageError; main
 * turns these into a message and an exit status. ParseInteger and ParseReal accept the whole text
 * or nothing. The numeric checks also rewrite an accepted argument as plain decimal, so the
 * option's variable converts from that text whatever form was typed.
 */
#include "cli/common.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "velkio.h"

namespace velk::tool {

void Fail(const std::string &message) {
  throw Failure(message);
}

void FailAs(ExitKind kind, const std::string &message) {
  throw Failure(message, kind);
}

void Misuse(const std::string &message) {
  throw UsageError(message);
}

// The sign is removed first and the rest is parsed as a magnitude, so "-0x10" gives -16. The 0x
// prefix counts only with a digit after it, so "0x" alone is read as decimal and fails at the 'x'.
std::optional<int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign of its own here, so "--5" and "0x-5" fail below.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// from_chars in its default form reads no leading '+' and no 0x prefix. It does parse "inf" and
// "nan", and the isfinite test turns those away.
std::optional<double> ParseReal(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value))
    return std::nullopt;
  return value;
}

namespace {

// why must point at a string, because the reason is written through it. Only 0 up to
// VELKIO_CHANNELS - 1 is accepted.
std::optional<uint16_t> ParseChannel(std::string_view text, std::string *why) {
  const std::optional<int64_t> channel = ParseInteger(text);
  if (!channel) {
    *why = "'" + std::string(text) + "' is not a channel number";
    return std::nullopt;
  }
  if (*channel < 0 || *channel >= VELKIO_CHANNELS) {
    *why = "channel " + std::string(text) + " is not one of 0-15";
    return std::nullopt;
  }
  return static_cast<uint16_t>(*channel);
}

}  // namespace

// The dash is searched for from the second character, so a leading minus stays with the number and
// fails as a negative channel. For example, "0,3,8-11" gives 0,3,8,9,10,11, and "5-5" gives 5.
// Duplicates and order are kept, and an empty item, as in "1,,2", fails as not a channel number.
std::optional<std::vector<uint16_t>> ParseChannelList(std::string_view text, std::string *why) {
  std::vector<uint16_t> channels;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-', 1);
    const std::optional<uint16_t> first = ParseChannel(item.substr(0, dash), why);
    if (!first) return std::nullopt;
    uint16_t last = *first;
    if (dash != std::string_view::npos) {
      const std::optional<uint16_t> end = ParseChannel(item.substr(dash + 1), why);
      if (!end) return std::nullopt;
      if (*end < *first) {
        *why = "the range " + std::string(item) + " runs backwards";
        return std::nullopt;
      }
      last = *end;
    }
    for (unsigned channel = *first; channel <= last; ++channel)
      channels.push_back(static_cast<uint16_t>(channel));
    if (comma == std::string_view::npos) return channels;
    text.remove_prefix(comma + 1);
  }
}

// Each run of values rising by one becomes a range: {0,3,8,9,10,11} gives "0,3,8-11", {3,4} gives
// "3-4" and {5,5} gives "5,5". Nothing is sorted, and an empty list gives an empty string.
std::string ChannelListText(const std::vector<uint16_t> &channels) {
  std::string text;
  for (size_t i = 0; i < channels.size();) {
    size_t j = i;
    while (j + 1 < channels.size() && channels[j + 1] == channels[j] + 1)
      ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(channels[i]);
    if (j > i) text += "-" + std::to_string(channels[j]);
    i = j + 1;
  }
  return text;
}

// hex only changes how the bounds appear in the message. On success the argument is replaced by
// its decimal value, so "0x300" reaches the option as "768".
CLI::Validator IntegerIn(int64_t min, int64_t max, bool hex) {
  auto check = [min, max, hex](std::string &text) -> std::string {
    const std::optional<int64_t> value = ParseInteger(text);
    if (!value) return "'" + text + "' is not a whole number";
    if (*value < min || *value > max)
      return text + " is out of range (" +
             (hex ? Hex(static_cast<unsigned>(min)) + " to " + Hex(static_cast<unsigned>(max))
                  : std::to_string(min) + " to " + std::to_string(max)) +
             ")";
    text = std::to_string(*value);
    return {};
  };
  return CLI::Validator(check, "", "integer");
}

namespace {

// Seventeen significant digits, so the text converts back to the same double.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

std::string Short(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

CLI::Validator RealIn(double min, double max) {
  auto check = [min, max](std::string &text) -> std::string {
    const std::optional<double> value = ParseReal(text);
    if (!value) return "'" + text + "' is not a number";
    if (*value < min || *value > max)
      return text + " is out of range (" + Short(min) + " to " + Short(max) + ")";
    text = Number(*value);
    return {};
  };
  return CLI::Validator(check, "", "real");
}

CLI::Validator PositiveReal(double max) {
  auto check = [max](std::string &text) -> std::string {
    const std::optional<double> value = ParseReal(text);
    if (!value) return "'" + text + "' is not a number";
    if (*value <= 0) return text + " is not above 0";
    if (*value > max) return text + " is out of range (above 0, at most " + Short(max) + ")";
    text = Number(*value);
    return {};
  };
  return CLI::Validator(check, "", "positive");
}

// Unlike the numeric checks, this one leaves the argument as typed; the subcommands parse it again
// and rely on this check having passed.
CLI::Validator ChannelList(size_t max_length) {
  auto check = [max_length](std::string &text) -> std::string {
    std::string why;
    const auto channels = ParseChannelList(text, &why);
    if (!channels) return why;
    if (channels->size() > max_length)
      return "a list of " + std::to_string(channels->size()) + " channels is longer than " +
             std::to_string(max_length);
    return {};
  };
  return CLI::Validator(check, "", "channels");
}

// digits is a zero-padded minimum width after the 0x: Hex(5, 2) gives "0x05".
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

}  // namespace velk::tool
