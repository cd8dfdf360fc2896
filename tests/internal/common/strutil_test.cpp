/*
 * Checks the string helpers against fixed input and output tables: quoting, Unicode-aware
 * trimming, timestamp parsing and its dashed UTC form, the short hash, line splitting with and
 * without line ends, and ReplaceAll.
 */
#include "internal/common/strutil.hpp"

#include <gtest/gtest.h>

#include "internal/anonymize/anonymize.hpp"
#include "internal/common/timeutil.hpp"

namespace wyrl::common {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  // Valid UTF-8 such as é passes through. Quotes, backslashes and control bytes get backslash
  // escapes, a lone invalid byte becomes \xff, and U+2028 is escaped even though it is valid
  // UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"claude", "\"claude\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"héllo", "\"héllo\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\u2028", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  /a  "), "/a");
  // No-break space and ideographic space are trimmed as well, so white space here means Unicode
  // white space, not only ASCII.
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
}

TEST(Time, DashedTimestamp) {
  // Offsets are folded into UTC before dashing, so +01:00 moves the hour back one and -01:00 late
  // in the year rolls into the next year. Fractions are dropped, and an impossible day, junk or a
  // space instead of T all give an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-04T05:06:07Z", "2025-03-04T05-06-07Z"},
      {"2025-03-04T05:06:07.891+01:00", "2025-03-04T04-06-07Z"},
      {"2025-12-31T23:30:00-01:00", "2026-01-01T00-30-00Z"},
      {"not a time", ""},
      {"2025-02-30T00:00:00Z", ""},
      {"2025-03-04 05:06:07Z", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DashedTimestamp(in), want) << in;
  // The parsed time splits into whole unix seconds and nanoseconds: 1.5 s gives 1 and 500000000.
  auto t = ParseRFC3339("1970-01-01T00:00:01.5Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unixSeconds, 1);
  EXPECT_EQ(t->nanos, 500000000);
}

// Only the first 16 hex digits of the SHA-256 digest are kept; they match the starts of the
// Sha256Hex values in the crypto tests.
TEST(HashString, FirstSixteenHexDigitsOfSha256) {
  EXPECT_EQ(anonymize::HashString(""), "e3b0c44298fc1c14");
  EXPECT_EQ(anonymize::HashString("abc"), "ba7816bf8f01cfea");
}

TEST(SplitLines, LinesWithAndWithoutTheirEnds) {
  using Lines = std::vector<std::string_view>;
  // Only \n ends a line, so \r stays in plain output. A final \n adds no empty line, blank lines
  // in the middle are kept, and empty text gives no lines.
  const struct {
    std::string_view text;
    Lines plain, keep;
  } cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a\n"}},
      {"a\r\nb", {"a\r", "b"}, {"a\r\n", "b"}},
      {"\n\nb\n", {"", "", "b"}, {"\n", "\n", "b\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.text), c.plain) << Quote(c.text);
    EXPECT_EQ(SplitLines(c.text, true), c.keep) << Quote(c.text);
  }
}

// Scanning resumes after the inserted text, so "%s" inside the replacement is left alone, and an
// empty from changes nothing.
TEST(ReplaceAll, NeverRescansWhatItPutIn) {
  const struct {
    std::string in, from, to, want;
  } cases[] = {
      {"a-a-a", "a", "b", "b-b-b"},
      {"aa", "a", "aa", "aaaa"},  // a rescan would never end
      {"tok tok", "tok", "[REDACTED]", "[REDACTED] [REDACTED]"},
      {"abc", "", "x", "abc"},
      {"%s and %s", "%s", "http://h/?q=%s", "http://h/?q=%s and http://h/?q=%s"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    ReplaceAll(s, c.from, c.to);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

}  // namespace
}  // namespace wyrl::common
