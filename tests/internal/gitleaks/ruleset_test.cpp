// The rule set derived from a rule file at build time must be that file's
// config in every field the detector reads, and a damaged one must be
// refused without reading outside its bytes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "internal/gitleaks/gitleaks.hpp"

namespace wyrl::gitleaks {
namespace {

void describeList(std::ostringstream& o, const char* name, const std::vector<std::string>& list) {
  o << name << ":";
  for (const std::string& s : list) o << " [" << s << "]";
  o << "\n";
}

void describePatterns(std::ostringstream& o, const char* name,
                      const std::vector<LazyRegexp>& list) {
  o << name << ":";
  for (const LazyRegexp& p : list) o << " [" << p.Pattern() << "]";
  o << "\n";
}

void describe(std::ostringstream& o, const Allowlist& a) {
  o << "allowlist [" << a.Description << "] condition " << static_cast<int>(a.MatchCondition)
    << " target [" << a.RegexTarget << "]\n";
  describeList(o, "commits", a.Commits);
  describeList(o, "commit set", {a.commitSet.begin(), a.commitSet.end()});
  describePatterns(o, "paths", a.Paths);
  describePatterns(o, "regexes", a.Regexes);
  describeList(o, "stop words", a.StopWords);
  o << "joined regexes [" << (a.regexPattern ? a.regexPattern->Pattern() : "-") << "] paths ["
    << (a.pathPattern ? a.pathPattern->Pattern() : "-") << "]\n";
}

// Every field of a config the detector reads, as text: two configs are the
// same rule set when their texts are equal (and a difference shows where).
std::string describe(const Config& c) {
  std::ostringstream o;
  for (const Rule& r : c.Rules) {
    o << "rule [" << r.RuleID << "] [" << r.Description << "] entropy " << r.Entropy << " group "
      << r.SecretGroup << " regex [" << r.Regex.Pattern() << "]\n";
    describeList(o, "keywords", r.Keywords);
    describeList(o, "tags", r.Tags);
    o << "keyword index:";
    for (std::size_t k : r.keywordIndex) o << " " << k;
    o << "\n";
    for (const Allowlist& a : r.Allowlists) describe(o, a);
  }
  for (const Allowlist& a : c.Allowlists) describe(o, a);
  describeList(o, "all keywords", c.Keywords);
  return o.str();
}

const char* const kEveryField = R"(
title = "every field"

[allowlist]
description = "global"
paths = ['''(^|/)vendor/''', '''\.lock$''']
regexes = ['''^EXAMPLE''', '''(?i)dummy''']
stopwords = ["Sample", "placeholder"]
commits = [" ABC123 "]

[[allowlists]]
description = "targeted"
targetRules = ["second", "missing"]
condition = "AND"
regexTarget = "line"
regexes = ['''test''']
stopwords = ["zq"]

[[allowlists]]
regexTarget = "match"
regexes = ['''^x''']

[[rules]]
id = "first"
description = "First rule"
regex = '''(?i)first[_-]?key\s*=\s*([a-z0-9]{8,})'''
secretGroup = 1
entropy = 2.5
keywords = ["First", "FIRST_KEY"]
tags = ["a", "b"]
[[rules.allowlists]]
condition = "or"
paths = ['''docs/''']
regexes = ['''^0+$''']

[[rules]]
id = "no-regex"
path = '''\.pem$'''

[[rules]]
id = "second"
description = "Second rule"
regex = '''sec_[A-Z]{6}'''
entropy = 3
keywords = ["sec_"]
)";

TEST(GitleaksRuleSet, EmbeddedRuleSetIsTheRuleFilesConfig) {
  ASSERT_FALSE(kEmbeddedRuleSet.empty());
  auto fromSet = LoadRuleSet(kEmbeddedRuleSet, kEmbeddedGitleaksToml);
  ASSERT_TRUE(fromSet.has_value()) << fromSet.error().message();
  auto fromFile = LoadConfig(kEmbeddedGitleaksToml);
  ASSERT_TRUE(fromFile.has_value()) << fromFile.error().message();
  const std::string expected = describe(*fromFile);
  EXPECT_EQ(describe(*fromSet), expected);
  auto d = NewDefaultDetector();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(describe((*d)->config()), expected);
}

TEST(GitleaksRuleSet, EveryFieldRoundTripsAndFindsTheSame) {
  auto bytes = CompileRuleSet(kEveryField);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto fromSet = LoadRuleSet(*bytes, kEveryField);
  ASSERT_TRUE(fromSet.has_value()) << fromSet.error().message();
  auto fromFile = LoadConfig(kEveryField);
  ASSERT_TRUE(fromFile.has_value()) << fromFile.error().message();
  EXPECT_EQ(describe(*fromSet), describe(*fromFile));
  ASSERT_EQ(fromSet->Rules.size(), 2u);
  ASSERT_EQ(fromSet->Allowlists.size(), 2u);
  EXPECT_EQ(fromSet->Rules[1].Allowlists.size(), 1u);  // the targeted one joined "second"

  const std::string text =
      "first_key = abcd1234efgh\nfirst_key = sample12345\nsec_QWERTY\nsec_ZQWXAB "
      "test\nsec_ZQWXCD\n";
  const Detector fromSetDetector(std::move(*fromSet));
  const Detector fromFileDetector(std::move(*fromFile));
  std::vector<std::string> got;
  for (const Finding& f : fromSetDetector.DetectString(text))
    got.push_back(f.RuleID + "=" + f.Secret);
  std::vector<std::string> want;
  for (const Finding& f : fromFileDetector.DetectString(text)) {
    want.push_back(f.RuleID + "=" + f.Secret);
  }
  EXPECT_EQ(got, want);
  // The global stop word drops the second key; the targeted allowlist needs
  // both its checks, so only the line holding "test" is allowed.
  EXPECT_EQ(got, (std::vector<std::string>{"first=abcd1234efgh", "second=sec_QWERTY",
                                           "second=sec_ZQWXCD"}));
}

TEST(GitleaksRuleSet, DamagedOrForeignRuleSetIsRefused) {
  auto made = CompileRuleSet(kEveryField);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string good = *made;
  // Cut anywhere short of the end.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(LoadRuleSet(good.substr(0, n), kEveryField).has_value()) << "cut at " << n;
  }
  // Every byte changed in turn: refused, or (a changed character inside a
  // text) loaded without reading past the end; never a crash.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0xff);
    (void)LoadRuleSet(b, kEveryField);
  }
  std::string longer = good + "x";
  EXPECT_FALSE(LoadRuleSet(longer, kEveryField).has_value());
  std::string magic = good;
  magic[0] = 'X';
  EXPECT_FALSE(LoadRuleSet(magic, kEveryField).has_value());
  // A length far beyond the bytes left (the global allowlist's description,
  // right after the magic, the fingerprint and the flag saying there is one)
  // is refused before anything is allocated for it.
  std::string huge = good;
  for (std::size_t i = 0; i < 8; ++i) huge[8 + 8 + 8 + i] = '\x7f';
  EXPECT_FALSE(LoadRuleSet(huge, kEveryField).has_value());
  // Derived from another rule file.
  auto other = LoadRuleSet(good, std::string(kEveryField) + "\n# edited\n");
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().message().find("another rule file"), std::string::npos);
  // A rule file that does not load gives the same error as loading it.
  const std::string bad = "[[rules]]\nid = \"x\"\nregex = '''(unclosed'''\n";
  auto compiled = CompileRuleSet(bad);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().message(), LoadConfig(bad).error().message());
}

}  // namespace
}  // namespace wyrl::gitleaks
