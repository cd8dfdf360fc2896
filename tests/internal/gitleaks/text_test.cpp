// Lowercasing, keyword search and regular-expression iteration: the pieces
// whose Go semantics the rule file depends on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/gitleaks/keyword_matcher.hpp"
#include "internal/regex/regex.hpp"
#include "internal/gitleaks/unicode.hpp"

namespace wyrl::gitleaks {
namespace {

using regex::MatchSpan;
using regex::MatchText;
using regex::Regexp;

TEST(GitleaksText, ToLowerFollowsGo) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ascii", "AbC-09_Z", "abc-09_z"},
      {"latin-1", "\xC3\x80\xC3\x89t\xC3\xA9", "\xC3\xA0\xC3\xA9t\xC3\xA9"},  // ÀÉté
      {"dotted capital I maps to plain i", "\xC4\xB0X", "ix"},
      {"Kelvin sign maps to k (shorter)", "\xE2\x84\xAA", "k"},
      {"capital sigma is always small sigma", "\xCE\xA3\xCE\x91\xCE\xA3",
       "\xCF\x83\xCE\xB1\xCF\x83"},
      {"title-case digraph", "\xC7\x85", "\xC7\x86"},
      {"Deseret (4-byte)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"invalid bytes become U+FFFD each", "A\xFF\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate encoding is invalid", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << c.name;
  }
}

std::vector<std::string> hitWords(const std::vector<std::string>& words, std::string_view text) {
  KeywordMatcher m(words);
  std::vector<bool> hits;
  m.FindInLowercased(text, hits);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (hits[i]) out.push_back(words[i]);
  }
  EXPECT_EQ(m.ContainsAnyInLowercased(text), !out.empty()) << text;
  return out;
}

using Strings = std::vector<std::string>;

TEST(GitleaksText, KeywordMatcherReportsEveryKeywordOccurring) {
  const Strings words = {"he", "she", "his", "hers", "e"};
  EXPECT_EQ(hitWords(words, "USHERS"), (Strings{"he", "she", "hers", "e"}));
  EXPECT_EQ(hitWords(words, "hi s"), Strings{});
  EXPECT_EQ(hitWords(words, ""), Strings{});
  EXPECT_EQ(hitWords({"dup", "dup", "x"}, "a DUP"), (Strings{"dup", "dup"}));
  EXPECT_EQ(hitWords({"", "zz"}, "abc"), Strings{""});  // the empty word is in every text
  EXPECT_EQ(hitWords({}, "abc"), Strings{});
  // Keywords with bytes beyond ASCII match the lowered text's bytes.
  EXPECT_EQ(hitWords({"\xC3\xA9t\xC3\xA9"}, "\xC3\x89T\xC3\x89"), Strings{"\xC3\xA9t\xC3\xA9"});
}

TEST(GitleaksText, KeywordMatcherListsOverlappingOccurrences) {
  const Strings words = {"aa", "a", "ab"};
  KeywordMatcher m(words);
  std::vector<std::pair<std::size_t, std::string>> got;
  m.ForEachOccurrence("aAaab",
                      [&](std::size_t end, std::size_t k) { got.emplace_back(end, words[k]); });
  // Case-sensitive, raw bytes: "A" is not "a".
  const std::vector<std::pair<std::size_t, std::string>> want = {
      {1, "a"}, {3, "a"}, {4, "aa"}, {4, "a"}, {5, "ab"}};
  EXPECT_EQ(got, want);
}

TEST(GitleaksText, FindAllIteratesLikeGo) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<MatchSpan> want;
  } cases[] = {
      {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},  // no empty match right after a match
      {"x*", "\xC3\xA9", {{0, 0}, {2, 2}}},       // empty matches step over whole characters
      {"ab", "abab ab", {{0, 2}, {2, 4}, {5, 7}}},
      {R"(\bk\b)", "k kk k", {{0, 1}, {5, 6}}},  // word boundaries see the text around pos
      {"^a", "aa", {{0, 1}}},
      // An invalid byte is one U+FFFD: "." and negated classes match it.
      {"x[^a]y", "x\xFFy x\xC3y", {{0, 3}, {4, 7}}},
      {"\\x{FFFD}+", "a\xFF\xFE\xEF\xBF\xBD" "b", {{1, 6}}},
      {"x*", "\xFF", {{0, 0}, {1, 1}}},
  };
  for (const Case& c : cases) {
    auto re = Regexp::Compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error().message();
    EXPECT_EQ(re->FindAll(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(GitleaksText, SearchWithinRegionsSeesTheWholeText) {
  // Regions are subject offsets; the search inside one sees the bytes around
  // it, so assertions at its edges judge as a search over the whole text.
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<MatchSpan> regions;
    std::vector<MatchSpan> want;
  } cases[] = {
      {R"(\btok_[a-z]{4}\b)", "tok_abcdx tok_efgh", {{0, 8}, {10, 18}}, {{10, 18}}},
      {R"(\btok_[a-z]{4})", "xtok_abcd tok_efgh", {{1, 9}, {10, 18}}, {{10, 18}}},
      {"^a", "aa", {{1, 2}}, {}},
      {"a$", "aa", {{0, 1}, {1, 2}}, {{1, 2}}},
      {"(?m)^ab$", "ab\nab\nxab", {{3, 5}, {7, 9}}, {{3, 5}}},
      {"ab", "abab ab", {{0, 4}, {5, 7}}, {{0, 2}, {2, 4}, {5, 7}}},
      {"tok", "\xFF tok", {{4, 7}}, {{2, 5}}},  // the invalid byte is three bytes of subject
      {"lng_(?:[a-z]{6}|[a-z]{2})", "lng_abcdef", {{0, 10}}, {{0, 10}}},
      // A region that cuts the preferred match short yields another one: why
      // every region must hold whole matches.
      {"lng_(?:[a-z]{6}|[a-z]{2})", "lng_abcdef", {{0, 8}}, {{0, 6}}},
  };
  for (const Case& c : cases) {
    auto re = Regexp::Compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error().message();
    const MatchText text(c.text);
    std::vector<MatchSpan> got;
    re->ForEachMatchWithin(text, c.regions, [&got](const MatchSpan& m) {
      got.push_back(m);
      return true;
    });
    EXPECT_EQ(got, c.want) << c.pattern << " on " << c.text;
  }
}

TEST(GitleaksText, ReplaceAllExpandsGoTemplates) {
  auto re = Regexp::Compile(R"((\w+)@(\w+))");
  ASSERT_TRUE(re.has_value());
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"$2 at $1", "<b at a> <d at c>"},
      {"${1}x", "<ax> <cx>"},
      {"$1x", "<> <>"},  // "$1x" names group "1x", which does not exist
      {"$$1", "<$1> <$1>"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(re->ReplaceAll("<a@b> <c@d>", c.tmpl, out));
    EXPECT_EQ(out, c.want) << c.tmpl;
  }
  // Groups and copied text keep the original bytes, invalid ones included.
  auto user = Regexp::Compile(R"(//([^:@]+):[^@]+@)");
  ASSERT_TRUE(user.has_value());
  std::string out;
  ASSERT_TRUE(user->ReplaceAll("a\xFF //b\xFEob:p\xFFw@h", "//<$1>@", out));
  EXPECT_EQ(out, "a\xFF //<b\xFEob>@h");
  const auto groups = user->FindSubmatch("//b\xFEob:pw@");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1], std::optional<std::string_view>("b\xFEob"));
  EXPECT_TRUE(Regexp::Compile("^.$")->MatchString("\xFF"));

  std::string untouched = "kept";
  EXPECT_FALSE(re->ReplaceAll("no match", "$1", untouched));
  EXPECT_EQ(untouched, "kept");
  EXPECT_FALSE(Regexp::Compile("(").has_value());
}

}  // namespace
}  // namespace wyrl::gitleaks
