#include <gtest/gtest.h>

#include "internal/json/json.hpp"

namespace wyrl::json {
namespace {
TEST(JsonScan, Placeholder) { EXPECT_TRUE(Validate("{}").has_value()); }
}  // namespace
}  // namespace wyrl::json
