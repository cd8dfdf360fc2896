#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/gitleaks/gitleaks.hpp"
#include "internal/logger/logger.hpp"
#include "internal/secretscan/replace.hpp"
#include "internal/secretscan/secretscan.hpp"
#include "support/scratch.hpp"

namespace wyrl::secretscan {
namespace {

using Strings = std::vector<std::string>;

// A detector from a rule file of our own, living for the whole test run.
const gitleaks::Detector* detectorFrom(std::string_view toml) {
  auto d = gitleaks::NewDetector(toml);
  EXPECT_TRUE(d.has_value()) << d.error().message();
  if (!d) return nullptr;
  return new gitleaks::Detector(std::move(*d));
}

// Only the own patterns: a rule engine without rules.
const Scrubber& ownPatternsOnly() {
  static const gitleaks::Detector* const none = detectorFrom("");
  static const Scrubber s([] { return Result<const gitleaks::Detector*>(none); });
  return s;
}

// A rule that finds "tok_" plus 20 lowercase letters or digits.
const gitleaks::Detector* tokenDetector() {
  static const gitleaks::Detector* const d =
      detectorFrom("[[rules]]\nid = \"tok\"\nregex = '''tok_[a-z0-9]{20}'''\n");
  return d;
}

constexpr std::string_view kStripe = "sk_live_4eC39HqLyjWDarjtT1zdp7dc";
constexpr std::string_view kGitHub = "ghp_aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dF3hJ5";

TEST(SecretscanScrub, OwnPatternsReplaceWhatTheyFind) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"URL credentials: scheme and host part stay",
       "dsn postgres://admin:hunter2@db.internal:5432/app",
       "dsn postgres://[REDACTED]@db.internal:5432/app"},
      {"URL credentials holding bytes that are not UTF-8", "https://b\xFFob:p\xFEw@h \xFF",
       "https://[REDACTED]@h \xFF"},
      {"assignment keeps name and spaced separator, drops quoted value",
       "API_KEY = \"abcdef123456\"\nnext", "API_KEY = [REDACTED]\nnext"},
      {"assignment with colon, single quotes", "refresh-token: 'x.y~z+1/2='",
       "refresh-token: [REDACTED]"},
      {"value shorter than six characters stays", "password=abc12", "password=abc12"},
      {"PEM blocks, each to its nearest end line",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIB\n-----END RSA PRIVATE KEY-----\nb\n"
       "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n",
       "a\n[REDACTED]\nb\n[REDACTED]\n"},
      {"PEM begin line without end stays", "-----BEGIN EC PRIVATE KEY-----\nMHcC",
       "-----BEGIN EC PRIVATE KEY-----\nMHcC"},
      {"JSON Web Token", "jwt eyJhbGciOi.eyJzdWIiOi.SflKxwRJSM end", "jwt [REDACTED] end"},
      {"GitHub tokens of every kind",
       "ghp_0123456789abcdefghij gho_0123456789abcdefghij ghu_0123456789abcdefghij "
       "ghs_0123456789abcdefghij ghr_0123456789abcdefghij ghx_0123456789abcdefghij",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] ghx_0123456789abcdefghij"},
      {"GitHub token too short stays", "ghp_0123456789abcdefghi", "ghp_0123456789abcdefghi"},
      {"AWS access key id", "id AKIAIOSFODNN7EXAMPLE.", "id [REDACTED]."},
      {"bearer credential in any case",
       "Authorization: BEARER abcdefgh12345678==", "Authorization: [REDACTED]"},
      {"rows apply in order to the rewritten text",
       "https://u:p@h token=\"eyJhbGciOi.eyJzdWIiOi.SflKxwRJSM\"",
       "https://[REDACTED]@h token=[REDACTED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scrubbed got = ownPatternsOnly().Scrub(c.in);
    EXPECT_EQ(got.Text, c.want);
    EXPECT_EQ(got.Changed, c.want != c.in);
  }
}

TEST(SecretscanScrub, RuleEngineSecretsAreReplacedEverywhere) {
  const std::string text =
      "charge with " + std::string(kStripe) + " now; again " + std::string(kStripe) + ".";
  EXPECT_EQ(gitleaksSecrets(text), Strings{std::string(kStripe)});
  const Scrubbed got = Scrub(text);
  EXPECT_EQ(got.Text, "charge with [REDACTED] now; again [REDACTED].");
  EXPECT_TRUE(got.Changed);
}

TEST(SecretscanScrub, UnchangedTextsComeBackAsTheyWere) {
  const std::string cases[] = {
      "",
      "Plain prose about keys, tokens and passwords, with no secret in it.",
      "value: [REDACTED] and token=[REDACTED]",  // already scrubbed
      "caf\xC3\xA9 \xFF\xFE invalid bytes stay",
  };
  for (const std::string& in : cases) {
    const Scrubbed got = Scrub(in);
    EXPECT_EQ(got.Text, in);
    EXPECT_FALSE(got.Changed) << in;
  }
}

TEST(SecretscanScrub, SecretsNextToOwnReplacementsAreNotReReported) {
  // The own row replaces the token; the engine then sees only the marker.
  const std::string text = "export GITHUB_TOKEN=" + std::string(kGitHub) + "\n";
  EXPECT_EQ(Scrub(text).Text, "export GITHUB_TOKEN=[REDACTED]\n");
  EXPECT_EQ(gitleaksSecrets("export GITHUB_TOKEN=[REDACTED]\n"), Strings{});
}

TEST(SecretscanWindows, OverlapFourKiBAndLastRunsToTheEnd) {
  struct Case {
    std::size_t size;
    std::vector<Window> want;
  } cases[] = {
      {0, {{0, 0}}},
      {65536, {{0, 65536}}},
      {65537, {{0, 65536}, {61440, 65537}}},
      {126976, {{0, 65536}, {61440, 126976}}},
      {200000, {{0, 65536}, {61440, 126976}, {122880, 188416}, {184320, 200000}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanWindows(c.size), c.want) << c.size;
  }
}

TEST(SecretscanWindows, LongTextFindsSecretsAcrossWindowBordersOnce) {
  std::string text;
  while (text.size() < 200000) text += "lorem ipsum dolor ";
  text.resize(200000);
  // Offsets: inside window 1 only; inside the 1/2 overlap (seen twice);
  // across the end of window 1, of window 2, of window 3; at the very end.
  const std::size_t offsets[] = {100, 63000, 65530, 126970, 188410, 200000 - 24};
  Strings placed;
  for (std::size_t i = 0; i < std::size(offsets); ++i) {
    std::string secret = "tok_" + std::string(19, static_cast<char>('a' + i)) + "0";
    text.replace(offsets[i], secret.size(), secret);
    placed.push_back(secret);
  }
  ASSERT_EQ(text.size(), 200000u);

  const Scrubber s([] { return Result<const gitleaks::Detector*>(tokenDetector()); });
  EXPECT_EQ(s.gitleaksSecrets(text), placed);
  const Scrubbed got = s.Scrub(text);
  EXPECT_TRUE(got.Changed);
  EXPECT_EQ(got.Text.size(), 200000 - placed.size() * (24 - kRedacted.size()));
  EXPECT_EQ(got.Text.find("tok_"), std::string::npos);
}

TEST(SecretscanFallback, WarnsOnceAndKeepsOwnPatterns) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.path());
  ASSERT_TRUE(logger::Init(logger::Level::Info).has_value());
  int calls = 0;
  const Scrubber s([&calls]() -> Result<const gitleaks::Detector*> {
    ++calls;
    return fail("rule file broken");
  });
  const std::string text = "a " + std::string(kGitHub) + " b " + std::string(kStripe) + " c";
  const std::string want = "a [REDACTED] b " + std::string(kStripe) + " c";
  EXPECT_EQ(s.Scrub(text).Text, want);
  EXPECT_EQ(s.Scrub(text).Text, want);
  EXPECT_EQ(s.gitleaksSecrets(text), Strings{});
  logger::Close();
  EXPECT_EQ(calls, 1);

  const std::string log = testing::readFile(dir.file("wyrl.log"));
  const std::string line =
      "secretscan: gitleaks detector unavailable; falling back to regex-only scan "
      "err=rule file broken\n";
  const std::size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "warned more than once";
  EXPECT_TRUE(log.starts_with("[warn] "));
}

TEST(SecretscanConcurrency, FirstUseFromManyThreadsBuildsOnce) {
  std::atomic<int> calls = 0;
  const Scrubber s([&calls] {
    ++calls;
    return Result<const gitleaks::Detector*>(tokenDetector());
  });
  const std::string text = "x tok_abcdefghij0123456789 y " + std::string(kGitHub);
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) results[i] = s.Scrub(text).Text;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const std::string& r : results) EXPECT_EQ(r, "x [REDACTED] y [REDACTED]");
}

TEST(SecretscanReplace, ReplacesInOrderLeftmostNonOverlapping) {
  struct Case {
    const char* text;
    Strings secrets;
    const char* want;
  } cases[] = {
      {"abcdef", {"abcd", "cdef"}, "[REDACTED]ef"},  // the first secret consumed the overlap
      {"aaaaa", {"aa"}, "[REDACTED][REDACTED]a"},
      {"x ab ab abc", {"abc", "ab"}, "x [REDACTED] [REDACTED] [REDACTED]"},
      {"nothing here", {"zz"}, "nothing here"},
      // A later secret may match inside an inserted marker; order decides.
      {"key ACT", {"key", "ACT"}, "[RED[REDACTED]ED] [REDACTED]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceSecrets(c.text, c.secrets, kRedacted), c.want) << c.text;
  }
}

// Many secrets take the single-pass path; it must give exactly what one pass
// per secret gives, including when secrets overlap each other or the marker.
TEST(SecretscanReplace, SinglePassAgreesWithOnePassPerSecret) {
  std::mt19937 rng(20240611);
  for (const std::string alphabet : {"abc", "ab[]REDACT "}) {
    auto pick = [&](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    for (int iter = 0; iter < 3000; ++iter) {
      const std::string text = pick(rng() % 80);
      Strings secrets;
      const std::size_t count = 9 + rng() % 8;
      for (std::size_t i = 0; i < count; ++i) secrets.push_back(pick(1 + rng() % 5));
      ASSERT_EQ(replaceSecrets(text, secrets, kRedacted),
                replaceSecretsSequential(text, secrets, kRedacted))
          << "text=" << text;
    }
  }
}

}  // namespace
}  // namespace wyrl::secretscan
