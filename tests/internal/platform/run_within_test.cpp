#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/platform/process.hpp"

namespace wyrl::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunCaptureWithin, ReturnsOutputAndReportsFailures) {
  auto ok = RunCaptureWithin({"/bin/sh", "-c", "echo 1.0.1; echo noise >&2"}, 30s);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "1.0.1\n");

  auto status = RunCaptureWithin({"/bin/sh", "-c", "echo partial; exit 3"}, 30s);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "exit status 3");

  auto missing = RunCaptureWithin({"/nonexistent/wyrl", "version"}, 30s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("/nonexistent/wyrl"), std::string::npos);

  auto capped = RunCaptureWithin({"/bin/sh", "-c", "head -c 100000 /dev/zero"}, 30s, 10);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), 10u);
}

TEST(RunCaptureWithin, KillsAChildThatOutlivesTheLimit) {
  // One child keeps its output open, the other closes it and lingers: both
  // are stopped at the limit rather than waited for.
  for (const char* script : {"exec sleep 600", "exec >&-; exec sleep 600"}) {
    auto r = RunCaptureWithin({"/bin/sh", "-c", script}, 300ms);
    ASSERT_FALSE(r.has_value()) << script;
    EXPECT_EQ(r.error().message(), "timed out after 0.3 s") << script;
  }
}

}  // namespace
}  // namespace wyrl::platform
