// What a fuzz target does when a promise is broken: say which, and abort, so
// that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

[[noreturn]] inline void Broken(const char *what, const char *detail = nullptr) {
  if (detail != nullptr)
    std::fprintf(stderr, "\n*** broken promise: %s: %s\n", what, detail);
  else
    std::fprintf(stderr, "\n*** broken promise: %s\n", what);
  std::abort();
}

// A message the tool may print: no raw control byte of the input in it.
inline void CheckPrintable(std::string_view message) {
  for (const char c : message)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      Broken("a message with a raw control byte", std::string(message).c_str());
}
