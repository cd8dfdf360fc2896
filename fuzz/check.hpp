// CHECK(cond) for fuzz targets: a failed property aborts with the target's
// name and the line, so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef WYRL_FUZZ_TARGET
#error "define WYRL_FUZZ_TARGET (the target's name) before including check.hpp"
#endif

namespace wyrl_fuzz {

[[noreturn]] inline void failCheck(const char* what, int line) {
  std::fprintf(stderr, "%s: check failed at line %d: %s\n", WYRL_FUZZ_TARGET, line, what);
  std::abort();
}

}  // namespace wyrl_fuzz

#define CHECK(cond)                                      \
  do {                                                   \
    if (!(cond)) ::wyrl_fuzz::failCheck(#cond, __LINE__); \
  } while (0)
