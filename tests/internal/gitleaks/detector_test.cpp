/*
 * Drives the secret detector with the embedded default rule file and with small inline TOML rule
 * sets, each aimed at one behaviour. The behaviours covered are finding locations, the allow
 * marker, keyword gating, secret group choice, the entropy threshold, dropping generic findings,
 * allowlists, condition parsing and load errors. Helpers turn TOML into a Detector and reduce
 * findings to their secrets, so most cases compare plain string lists or rule ids.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/gitleaks/gitleaks.hpp"

namespace wyrl::gitleaks {
namespace {

// A load failure is recorded as a test failure, and an empty Config is returned instead of
// aborting, so the calling test still runs to its own assertions.
Detector mustDetector(std::string_view toml) {
  auto d = NewDetector(toml);
  EXPECT_TRUE(d.has_value()) << d.error().message();
  if (!d) return Detector(Config{});
  return std::move(*d);
}

// Keeps each finding's Secret, in the order DetectString returned them.
std::vector<std::string> secrets(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) out.push_back(f.Secret);
  return out;
}

using Strings = std::vector<std::string>;

TEST(GitleaksDefault, EmbeddedRuleFileLoadsEveryRuleOnce) {
  auto first = NewDefaultDetector();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = NewDefaultDetector();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);  // built once, shared

  // These counts and the first rule id pin the embedded rule file, so any change to that file must
  // update them.
  const Config& c = (*first)->config();
  EXPECT_EQ(c.Rules.size(), 221u);  // the one rule without a regex is skipped
  EXPECT_EQ(c.Keywords.size(), 244u);
  ASSERT_EQ(c.Allowlists.size(), 1u);
  EXPECT_EQ(c.Allowlists[0].Description, "global allow lists");
  EXPECT_EQ(c.Rules.front().RuleID, "1password-secret-key");
}

TEST(GitleaksDefault, FindsATokenAndReportsItsRule) {
  auto d = NewDefaultDetector();
  ASSERT_TRUE(d.has_value());
  const std::string token = "ghp_" + std::string("aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dF3hJ5");
  // The finding's Secret must be the token alone, not the whole assignment, and its entropy must
  // exceed 3 bits.
  const auto found = (*d)->DetectString("export GITHUB_TOKEN=" + token + "\n");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].RuleID, "github-pat");
  EXPECT_EQ(found[0].Secret, token);
  EXPECT_GT(found[0].Entropy, 3.0f);
  // Empty text yields no findings.
  EXPECT_TRUE((*d)->DetectString("").empty());
}

// One rule matching "secret_" plus letters, with no keywords (always runs).
constexpr std::string_view kSecretRule = R"(
[[rules]]
id = "word"
description = "a test secret"
regex = '''secret_[a-z]+'''
tags = ["t1"]
)";

TEST(GitleaksDetect, LocatesFindingsLikeTheReferenceEngine) {
  struct Case {
    const char* name;
    std::string text;
    int startLine, endLine, startColumn, endColumn;
    std::string line;
    bool newlineRule = false;  // the pattern may take a newline before the secret
  };
  // Lines are 0-based, and a line other than the first starts at the newline before it. Columns
  // are 1-based, inclusive and counted from that line start. For the middle-line case the newline
  // sits at offset 5 and the match at offset 13, so StartColumn is 13-5+1 = 9 and EndColumn is
  // 9+10-1 = 18.
  const Case cases[] = {
      {"single line: column is offset+1, line is the whole text", "xx secret_abc yy", 0, 0, 4, 13,
       "xx secret_abc yy"},
      {"first line of several", "secret_abc\nrest", 0, 0, 1, 10, "secret_abc"},
      {"middle line starts with the newline before it", "first\nsecond secret_abc\nthird", 1, 1, 9,
       18, "\nsecond secret_abc"},
      {"last line without trailing newline: line number = newline count, line from offset 0",
       "a\nb\nsecret_xyz", 2, 2, 2, 11, "a\nb\nsecret_xyz"},
      {"after the last newline the line ends at a carriage return", "a\nsecret_xyz\rtail", 1, 1, 2,
       11, "a\nsecret_xyz"},
      // The match "\nsecret_q" is trimmed to "secret_q" but its span still
      // starts at the newline, which puts it after the last newline.
      {"leading newline trimmed, span kept at match start", "ab\nsecret_q", 1, 1, 1, 8,
       "ab\nsecret_q", true},
  };
  const Detector plain = mustDetector(kSecretRule);
  // The same rule, but its pattern may take one newline before "secret_". Only the last case needs
  // it.
  const Detector newline = mustDetector(
      "[[rules]]\nid = \"word\"\ndescription = \"a test secret\"\n"
      "regex = '''\\n?secret_[a-z]+'''\ntags = [\"t1\"]\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = (c.newlineRule ? newline : plain).DetectString(c.text);
    ASSERT_EQ(found.size(), 1u);
    const Finding& f = found[0];
    EXPECT_EQ(f.RuleID, "word");
    EXPECT_EQ(f.Description, "a test secret");
    EXPECT_EQ(f.Tags, Strings{"t1"});
    EXPECT_EQ(f.StartLine, c.startLine);
    EXPECT_EQ(f.EndLine, c.endLine);
    EXPECT_EQ(f.StartColumn, c.startColumn);
    EXPECT_EQ(f.EndColumn, c.endColumn);
    EXPECT_EQ(f.Line, c.line);
    // With no capture group the secret is the whole match. For the newline rule the trimmed
    // newline must be gone from Match too, so both begin with 's'.
    EXPECT_EQ(f.Match, f.Secret);
    EXPECT_EQ(f.Match.front(), 's');
  }
}

TEST(GitleaksDetect, LocatesAMatchSpanningLines) {
  const Detector d = mustDetector(R"(
[[rules]]
id = "block"
regex = '''(?s)BEGIN.*?END'''
)");
  const auto found = d.DetectString("x\nBEGIN\nEND\ny");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].StartLine, 1);
  EXPECT_EQ(found[0].EndLine, 2);
  EXPECT_EQ(found[0].StartColumn, 2);
  EXPECT_EQ(found[0].EndColumn, 4);
  EXPECT_EQ(found[0].Line, "\nBEGIN\nEND");
}

TEST(GitleaksDetect, AllowMarkerSilencesOnlyItsOwnLine) {
  const Detector d = mustDetector(kSecretRule);
  EXPECT_EQ(secrets(d.DetectString("a = secret_one # gitleaks:allow\nb = secret_two\n")),
            Strings{"secret_two"});
  // After the last newline a finding's line starts at offset 0, so a marker
  // on any earlier line covers it too.
  EXPECT_EQ(secrets(d.DetectString("a = secret_one # gitleaks:allow\nb = secret_two")), Strings{});
  // With no newline in the text the line is the whole text, so a marker after the secret also
  // covers it.
  EXPECT_EQ(secrets(d.DetectString("secret_one gitleaks:allow")), Strings{});
  // The marker must lie wholly on the finding's line.
  EXPECT_EQ(secrets(d.DetectString("gitleaks:al\nlow secret_one")), Strings{"secret_one"});
}

TEST(GitleaksDetect, KeywordsGateRulesCaseInsensitivelyWithGoLowercasing) {
  const Detector d = mustDetector(R"(
[[rules]]
id = "kw"
regex = '''tok_[a-z]+'''
keywords = ["Kelvin", "idx"]
)");
  // Keywords are stored lowercased. The cases below show the scanned text is lowercased too,
  // including non-ASCII capitals, before the keyword search.
  EXPECT_EQ(d.config().Rules[0].Keywords, (Strings{"kelvin", "idx"}));
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {"tok_abc", false},        // regex matches, no keyword
      {"KELVIN tok_abc", true},  // keyword in another case
      {"\xE2\x84\xAA"
       "elvin tok_abc",
       true},  // Kelvin sign lowercases to "k"
      {"\xC4\xB0"
       "dx tok_abc",
       true},                         // dotted capital I lowercases to "i"
      {"kel\xFFvin tok_abc", false},  // an invalid byte is not skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!d.DetectString(c.text).empty(), c.found) << c.text;
  }
}

TEST(GitleaksDetect, SecretGroupChoosesTheSecret) {
  struct Case {
    const char* name;
    const char* group;  // secretGroup line, or ""
    std::vector<std::string> secrets;
  } cases[] = {
      {"default: first non-empty group", "", {"bbb"}},
      {"explicit group", "secretGroup = 3", {"ccc"}},
      {"group beyond the rule's groups drops the finding", "secretGroup = 4", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Group 1 (x*) matches empty in "k=bbb-ccc", so by default the first non-empty group, group 2,
    // gives "bbb". With secretGroup 3 the secret is "ccc".
    const std::string toml =
        std::string("[[rules]]\nid = \"g\"\nregex = '''k=(x*)(b+)-(c+)'''\n") + c.group + "\n";
    const Detector d = mustDetector(toml);
    EXPECT_EQ(secrets(d.DetectString("k=bbb-ccc")), c.secrets);
  }
}

TEST(GitleaksDetect, EntropyAtTheThresholdIsDropped) {
  struct Case {
    const char* secret;
    const char* threshold;
    bool kept;
  } cases[] = {
      {"aabb", "1.0", false},                       // exactly 1 bit
      {"aabc", "1.0", true},                        // 1.5 bits
      {"abcd", "2", false},                         // exactly 2 bits, integer threshold
      {"abcd", "1.99", true}, {"aaaa", "0", true},  // 0: no threshold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + " vs " + c.threshold);
    const Detector d =
        mustDetector(std::string("[[rules]]\nid = \"e\"\nregex = '''key=([a-d]+)'''\n"
                                 "entropy = ") +
                     c.threshold + "\n");
    // A finding is kept only when its entropy is strictly above the threshold. For "aabc" the
    // probabilities 1/2, 1/4 and 1/4 give 0.5+0.5+0.5 = 1.5 bits, while "abcd" gives exactly 2 and
    // is dropped at threshold 2.
    const auto found = d.DetectString(std::string("key=") + c.secret);
    EXPECT_EQ(found.size(), c.kept ? 1u : 0u);
  }
  EXPECT_DOUBLE_EQ(shannonEntropy("aabb"), 1.0);
  EXPECT_DOUBLE_EQ(shannonEntropy(""), 0.0);
  // Each invalid byte is one U+FFFD; probabilities are over the byte length.
  EXPECT_DOUBLE_EQ(shannonEntropy("\xFF\xFE"), 0.0);
  // Two runes in three bytes: p = 1/3 each.
  EXPECT_NEAR(shannonEntropy("\xC3\xA9"
                             "a"),
              2.0 / 3 * std::log2(3.0), 1e-12);
}

TEST(GitleaksDetect, GenericFindingCoveredBySpecificSecretOnSameLineIsDropped) {
  const Detector d = mustDetector(R"(
[[rules]]
id = "Generic-Thing"
regex = '''key=([a-z_0-9]+)'''

[[rules]]
id = "specific-token"
regex = '''(tok_[a-z]+[0-9]*)'''
)");
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> ruleIDs;
  } cases[] = {
      {"specific secret contains the generic one", "key=tok_abc123", {"specific-token"}},
      {"specific secret does not contain it",
       "key=tok_abc123_x",
       {"Generic-Thing", "specific-token"}},
      {"same secrets on different lines", "key=zz\ntok_zz", {"Generic-Thing", "specific-token"}},
  };
  // The first case shows that the id "Generic-Thing" is treated as generic despite its capitals.
  // Its secret "tok_abc123" lies inside the specific rule's secret on the same line, so only the
  // specific finding remains. Surviving findings keep rule-file order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const Finding& f : d.DetectString(c.text)) ids.push_back(f.RuleID);
    EXPECT_EQ(ids, c.ruleIDs);
  }
}

TEST(GitleaksAllowlist, StopWordsAndPatternsAllow) {
  const Detector d = mustDetector(R"(
[allowlist]
description = "global"
stopwords = ["Example"]
regexes = ['''^fixed''']

[[rules]]
id = "r"
regex = '''key=([A-Za-z]+)'''

[[rules.allowlists]]
regexTarget = "line"
regexes = ['''# test$''']

[[rules.allowlists]]
regexTarget = "match"
regexes = ['''^key=skip''']
)");
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {"key=myrealsecret", true},
      {"key=myEXAMPLEsecret", false},   // stop word, case-insensitively, inside the secret
      {"key=fixedvalue", false},        // global value pattern on the secret
      {"key=realvalue # test", false},  // rule allowlist on the line
      {"key=skipthis", false},          // rule allowlist on the whole match
      {"key=realvalue # test2", true},
  };
  // The last case is still found because "# test$" is anchored at the line end and "# test2" runs
  // past it.
  for (const auto& c : cases) {
    EXPECT_EQ(!d.DetectString(c.text).empty(), c.found) << c.text;
  }
}

TEST(GitleaksAllowlist, AndConditionNeedsEveryCheck) {
  struct Case {
    const char* name;
    const char* extra;
    const char* text;
    bool found;
  } cases[] = {
      {"regex and stop word both hold", "", "key=abcmockzz", false},
      {"only the regex holds", "", "key=abczz", true},
      {"only the stop word holds", "", "key=zzmock", true},
      {"paths never hold for text", "paths = ['''.*''']\n", "key=abcmockzz", true},
      {"commits never hold for text", "commits = ['''abc''']\n", "key=abcmockzz", true},
  };
  // Under "and" every configured check must hold. DetectString scans text with no path or commit,
  // so adding either kind of check keeps this allowlist from ever applying, and the finding stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Detector d = mustDetector(std::string(R"(
[[rules]]
id = "r"
regex = '''key=([a-z]+)'''
[[rules.allowlists]]
condition = "and"
regexes = ['''^abc''']
stopwords = ["mock"]
)") + c.extra);
    EXPECT_EQ(!d.DetectString(c.text).empty(), c.found);
  }
}

TEST(GitleaksAllowlist, TargetedAllowlistsJoinTheirRules) {
  const Detector d = mustDetector(R"(
[[rules]]
id = "one"
regex = '''one=([a-z]+)'''
[[rules]]
id = "two"
regex = '''two=([a-z]+)'''

[[allowlists]]
targetRules = ["two", "nosuchrule"]
regexes = ['''^ok''']

[[allowlists]]
stopwords = ["zzz"]
)");
  // An allowlist with targetRules is attached to each named rule that exists and no longer counts
  // as global. A target naming no rule does not make loading fail.
  ASSERT_EQ(d.config().Allowlists.size(), 1u);  // only the untargeted one is global
  EXPECT_EQ(d.config().Rules[0].Allowlists.size(), 0u);
  EXPECT_EQ(d.config().Rules[1].Allowlists.size(), 1u);
  // "one" has no allowlist, so only its "okay" is reported. "two"'s secret "okay" matches ^ok and
  // is allowed.
  EXPECT_EQ(secrets(d.DetectString("one=okay two=okay")), Strings{"okay"});
  EXPECT_EQ(d.DetectString("one=okay two=okay")[0].RuleID, "one");
  EXPECT_TRUE(d.DetectString("one=zzzz").empty());  // global stop word
}

TEST(GitleaksAllowlist, QueriesOnEmptyText) {
  auto c = LoadConfig("[allowlist]\nregexes = ['''.*''']\nstopwords = [\"\"]\n");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const Allowlist& a = c->Allowlists[0];
  // Here empty input is never allowed, even by a pattern that matches the empty string or by an
  // empty stop word. Any non-empty text is allowed by both.
  EXPECT_FALSE(a.RegexAllowed(""));
  EXPECT_TRUE(a.RegexAllowed("x"));
  EXPECT_FALSE(a.ContainsStopWord(""));
  EXPECT_TRUE(a.ContainsStopWord("x"));
}

TEST(GitleaksLoad, ConditionsParseCaseInsensitively) {
  struct Case {
    const char* condition;
    AllowlistMatchCondition want;
  } cases[] = {
      {"", AllowlistMatchCondition::Or},     {"OR", AllowlistMatchCondition::Or},
      {"or", AllowlistMatchCondition::Or},   {"||", AllowlistMatchCondition::Or},
      {"AND", AllowlistMatchCondition::And}, {"and", AllowlistMatchCondition::And},
      {"&&", AllowlistMatchCondition::And},
  };
  for (const Case& c : cases) {
    // An empty condition defaults to Or, and the symbols "||" and "&&" are accepted alongside the
    // words in any case.
    auto config = LoadConfig(std::string("[allowlist]\ncondition = \"") + c.condition + "\"\n");
    ASSERT_TRUE(config.has_value()) << c.condition << ": " << config.error().message();
    EXPECT_EQ(config->Allowlists[0].MatchCondition, c.want) << c.condition;
  }
}

TEST(GitleaksLoad, ErrorsNameWhatFailed) {
  struct Case {
    const char* name;
    std::string toml;
    std::string message;  // whole message, or its prefix when it ends in "..."
  } cases[] = {
      {"unknown global condition", "[allowlist]\ncondition = \"XOR\"\n",
       "global allowlist: unknown allowlist condition \"XOR\""},
      {"unknown rule condition",
       "[[rules]]\nid = \"r1\"\nregex = 'x'\n[[rules.allowlists]]\ncondition = \"xor\"\n",
       "rule \"r1\" allowlist: unknown allowlist condition \"xor\""},
      {"unknown condition in [[allowlists]]", "[[allowlists]]\ncondition = \"x\"\n",
       "global allowlist: unknown allowlist condition \"x\""},
      {"bad rule regex", "[[rules]]\nid = \"bad\"\nregex = '(unclosed'\n",
       "rule \"bad\": compile regex: ..."},
      {"bad allowlist regex",
       "[[rules]]\nid = \"r\"\nregex = 'x'\n[[rules.allowlists]]\nregexes = ['a[']\n",
       "rule \"r\" allowlist: allowlist regex \"a[\": ..."},
      {"bad allowlist path", "[allowlist]\npaths = ['(']\n",
       "global allowlist: allowlist path \"(\": ..."},
      {"TOML syntax", "[[rules]\nid = 1\n", "parse gitleaks.toml: line 1..."},
      {"wrong type", "[[rules]]\nid = \"r\"\nregex = 5\n",
       "parse gitleaks.toml: rules[0].regex: expected a string, found integer"},
      {"wrong element type", "[[rules]]\nid = \"r\"\nregex = 'x'\nkeywords = [\"a\", 2]\n",
       "parse gitleaks.toml: rules[0].keywords[1]: expected a string, found integer"},
  };
  // Messages say where the failure sits: "global allowlist" covers both [allowlist] and
  // [[allowlists]], a rule is named by its quoted id, and a TOML type error gives the field path
  // with array indexes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadConfig(c.toml);
    ASSERT_FALSE(config.has_value());
    const std::string& got = config.error().message();
    // A trailing "..." marks a message whose tail is not fixed here. Only the prefix is checked,
    // plus at least one more character after it.
    if (c.message.ends_with("...")) {
      const std::string prefix = c.message.substr(0, c.message.size() - 3);
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
  }
}

TEST(GitleaksLoad, RuleWithoutRegexIsSkippedAndLaterIdTakesTargets) {
  auto config = LoadConfig(R"(
[[rules]]
id = "path-only"
path = '''\.p12$'''
[[rules]]
id = "dup"
regex = 'a'
[[rules]]
id = "dup"
regex = 'b'
[[allowlists]]
targetRules = ["dup", "path-only"]
stopwords = ["s"]
)");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // The regex-less rule is dropped, so both "dup" rules remain. The target "dup" reaches only the
  // later of the two, Rules[1], and "path-only" matches no loaded rule.
  ASSERT_EQ(config->Rules.size(), 2u);
  EXPECT_EQ(config->Rules[0].Allowlists.size(), 0u);
  EXPECT_EQ(config->Rules[1].Allowlists.size(), 1u);
}

}  // namespace
}  // namespace wyrl::gitleaks
