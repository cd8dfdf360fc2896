#include "internal/progress/progress.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace wyrl::progress {
namespace {

std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(Progress, SilentUnlessTerminalWithTwoSteps) {
  std::FILE* f = std::tmpfile();
  Bar one("Processing claude sessions", 1, f, true);
  one.Increment();
  one.Finish();
  Bar redirected("Processing claude sessions", 5, f, false);
  redirected.Increment();
  redirected.Finish();
  EXPECT_EQ(drain(f), "");
  std::fclose(f);
}

TEST(Progress, RendersFirstAndLastIncrementsThenClears) {
  std::FILE* f = std::tmpfile();
  Bar bar("Processing x", 3, f, true);
  bar.Increment();
  bar.Increment();  // within 100 ms of the first: not drawn
  bar.Increment();
  bar.Finish();
  bar.Increment();  // finished bars stay silent
  std::string out = drain(f);
  std::fclose(f);
  // Each render starts with a carriage return; the clear line is the third.
  size_t renders = 0;
  for (size_t p = out.find("\rProcessing x ["); p != std::string::npos; p = out.find("\rProcessing x [", p + 1)) ++renders;
  EXPECT_EQ(renders, 2u) << out;
  EXPECT_NE(out.find(" 1/3 (33%) "), std::string::npos) << out;
  EXPECT_NE(out.find(" 3/3 (100%) "), std::string::npos) << out;
  // 9 of 28 cells filled at one third.
  std::string third;
  for (int i = 0; i < 9; ++i) third += "\u2588";
  for (int i = 0; i < 19; ++i) third += "\u2591";
  EXPECT_NE(out.find("[" + third + "]"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r" + std::string(12 + 68, ' ') + "\r")) << out;
}

}  // namespace
}  // namespace wyrl::progress
