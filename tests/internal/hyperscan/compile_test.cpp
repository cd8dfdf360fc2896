#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/hyperscan/hyperscan.hpp"
#include "internal/regex/regex.hpp"

namespace wyrl::hyperscan {
namespace {

// Only a counted repetition loses its upper bound; braces that are not one
// (escaped, in a class, in "\x{..}", "\p{..}" or "\Q..\E", or not a count
// the pattern syntax takes) stay as they are.
TEST(HyperscanUnboundedRepeats, DropsOnlyUpperBoundsOfCountedRepeats) {
  // From a bound of 10 up, as the database is compiled.
  const std::pair<const char*, const char*> longCounts[] = {
      {"x{2,9}y{2,10}", "x{2,9}y{2,}"},
      {"x{9}y{10}z{12}", "x{9}y{10,}z{12,}"},
      {"(?i)[\\w.-]{0,50}?[\\s'\"]{0,3}([a-z0-9]{24})",
       "(?i)[\\w.-]{0,}?[\\s'\"]{0,3}([a-z0-9]{24,})"},
      {"x{2,}y{99999999999999999999}", "x{2,}y{99999999999999999999,}"},
  };
  for (const auto& [in, want] : longCounts) EXPECT_EQ(UnboundedRepeats(in, 10), want) << in;
  // Every bound, for the syntax.
  const std::pair<const char*, const char*> cases[] = {
      {"x{5}", "x{5,}"},
      {"x{2,5}", "x{2,}"},
      {"(?i)[\\w.-]{0,50}?key", "(?i)[\\w.-]{0,}?key"},
      {"x{2,}", "x{2,}"},
      {"(?:ab){1,3}c{4}", "(?:ab){1,}c{4,}"},
      {"x{,5}", "x{,5}"},
      {"x{a}", "x{a}"},
      {"x{5", "x{5"},
      {"x{5,6", "x{5,6"},
      {"\\{5}", "\\{5}"},
      {"\\\\{5}", "\\\\{5,}"},
      {"[{]{5}", "[{]{5,}"},
      {"[]{5}]{2}", "[]{5}]{2,}"},
      {"[^]{5}]{2}", "[^]{5}]{2,}"},
      {"[\\]{5}]{2}", "[\\]{5}]{2,}"},
      {"[[:alpha:]{5}]{2}", "[[:alpha:]{5}]{2,}"},
      {"\\x{41}{3}", "\\x{41}{3,}"},
      {"\\p{Greek}{2,3}", "\\p{Greek}{2,}"},
      {"\\pL{2}", "\\pL{2,}"},
      {"\\Q{5}\\E{2}", "\\Q{5}\\E{2,}"},
      {"\\Q{5}", "\\Q{5}"},
      {"[a-z]{20}[a-f0-9]{4}(?:[\\x60'\"\\s;]|$)", "[a-z]{20,}[a-f0-9]{4,}(?:[\\x60'\"\\s;]|$)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnboundedRepeats(in, 0), want) << in;
}

// The unbounded form matches wherever the pattern matches, and more.
TEST(HyperscanUnboundedRepeats, MatchesASupersetOfThePattern) {
  struct Case {
    const char* pattern;
    const char* matching;  // matched by both
    const char* widened;   // matched by the unbounded form only
  };
  const Case cases[] = {
      {"^ab{2,3}c$", "abbc", "abbbbc"},
      {"^[a-f0-9]{4}$", "beef", "beefbeef"},
      {"^[{]{2}x$", "{{x", "{{{x"},
      // The count applies to the quoted text's last character.
      {"^\\Q{2}\\E{2}$", "{2}}", "{2}}}"},
  };
  for (const Case& c : cases) {
    auto original = regex::Regexp::Compile(c.pattern);
    auto unbounded = regex::Regexp::Compile(UnboundedRepeats(c.pattern, 0));
    ASSERT_TRUE(original.has_value() && unbounded.has_value()) << c.pattern;
    EXPECT_TRUE(original->MatchString(c.matching)) << c.pattern;
    EXPECT_TRUE(unbounded->MatchString(c.matching)) << c.pattern;
    EXPECT_FALSE(original->MatchString(c.widened)) << c.pattern;
    EXPECT_TRUE(unbounded->MatchString(c.widened)) << c.pattern;
  }
}

// A build keeps its database only while the recipe is unchanged, so the
// recipe must follow what is compiled: the compiled form and the flags.
TEST(HyperscanPrefilterRecipe, FollowsWhatIsCompiled) {
  const Pattern a{.expression = "k[a-z]{20}", .id = 0, .everyEnd = true};
  const Pattern b{.expression = "k[a-z]{20,40}", .id = 0, .everyEnd = true};
  const Pattern c{.expression = "k[a-z]{20}", .id = 0, .everyEnd = false};
  const std::string recipe = PrefilterRecipe(std::span(&a, 1));
  EXPECT_NE(recipe.find("k[a-z]{20,}"), std::string::npos) << recipe;
  EXPECT_EQ(PrefilterRecipe(std::span(&b, 1)), recipe);  // the same database
  EXPECT_NE(PrefilterRecipe(std::span(&c, 1)), recipe);
}

}  // namespace
}  // namespace wyrl::hyperscan
