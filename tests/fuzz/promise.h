// What a fuzz target does when a promise is broken: say which, and abort, so
// that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void Broken(const char *what, const char *detail = nullptr) {
  if (detail != nullptr)
    std::fprintf(stderr, "\n*** broken promise: %s: %s\n", what, detail);
  else
    std::fprintf(stderr, "\n*** broken promise: %s\n", what);
  std::abort();
}
