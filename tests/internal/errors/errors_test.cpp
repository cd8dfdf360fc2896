/*
 * Checks that wrap prefixes each context to a sentinel error's message with ": ", that is() still
 * finds the sentinel through every level of wrapping, and that Result<int> holds either a value or
 * a wrapped Error.
 */
#include "internal/errors/errors.hpp"

#include <gtest/gtest.h>

namespace wyrl {
namespace {

inline constexpr Sentinel kTestMissing{"thing not found"};
inline constexpr Sentinel kOther{"thing not found"};

TEST(Errors, WrapBuildsMessageAndKeepsSentinelThroughChain) {
  Error base(kTestMissing);
  Error mid = wrap("loading thing", base);
  Error top = wrap("running command", mid);
  EXPECT_EQ(top.message(), "running command: loading thing: thing not found");
  EXPECT_TRUE(is(top, kTestMissing));
  // Same text, different identity: not the same condition.
  EXPECT_FALSE(is(top, kOther));
  // An Error built from plain text carries no sentinel, even when its text matches one.
  EXPECT_FALSE(is(Error("thing not found"), kTestMissing));
}

TEST(Errors, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return failWrap("ctx", Error(kTestMissing));
    return 7;
  };
  ASSERT_TRUE(f(true).has_value());
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ctx: thing not found");
  EXPECT_TRUE(is(r.error(), kTestMissing));
}

}  // namespace
}  // namespace wyrl
