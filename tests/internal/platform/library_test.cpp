#include <gtest/gtest.h>

#include "internal/platform/platform.hpp"

namespace wyrl::platform {
namespace {

TEST(PlatformLibrary, LoadsSymbolsAndSaysWhyALibraryIsMissing) {
  auto missing = OpenLibrary("libwyrl-no-such-library.so.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("libwyrl-no-such-library.so.1"), std::string::npos)
      << missing.error().message();

  auto libm = OpenLibrary("libm.so.6");
  ASSERT_TRUE(libm.has_value()) << libm.error().message();
  double (*cosine)(double) = nullptr;
  ASSERT_TRUE(LoadSymbol(*libm, "cos", cosine));
  EXPECT_EQ(cosine(0.0), 1.0);
  int (*none)() = nullptr;
  EXPECT_FALSE(LoadSymbol(*libm, "wyrl_no_such_symbol", none));
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace wyrl::platform
