// Stops a test whose prerequisite (a tool, a file beside the repository) is
// missing. Under CTest (WYRL_REQUIRE_PREREQUISITES=1) that is a failure, so a
// run can never pass having checked nothing; run by hand, the test is skipped
// and says why.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace wyrl::testing {

inline bool prerequisitesRequired() {
  const char* v = std::getenv("WYRL_REQUIRE_PREREQUISITES");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace wyrl::testing

#define WYRL_REQUIRE_PREREQUISITE(present, what)                        \
  do {                                                                  \
    if (!(present)) {                                                   \
      if (::wyrl::testing::prerequisitesRequired()) {                   \
        FAIL() << "missing prerequisite: " << (what);                   \
      }                                                                 \
      GTEST_SKIP() << (what);                                           \
    }                                                                   \
  } while (0)
