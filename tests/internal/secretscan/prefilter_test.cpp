// The prefilter only decides which patterns run: with it, scrubbing and the
// rule engine must find exactly what they find without it. Each test here
// runs both ways and compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/gitleaks/gitleaks.hpp"
#include "internal/json/json.hpp"
#include "internal/regex/regex.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/secretscan.hpp"
#include "support/prerequisite.hpp"

namespace wyrl::secretscan {
namespace {

namespace fs = std::filesystem;

const gitleaks::Detector& defaultDetector() {
  auto d = gitleaks::NewDefaultDetector();
  EXPECT_TRUE(d.has_value());
  return **d;
}

const Prefilter& embedded() {
  static const Prefilter* const p = [] {
    auto loaded = Prefilter::Load(defaultDetector().config(), kEmbeddedPrefilter);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded ? new Prefilter(std::move(*loaded)) : nullptr;
  }();
  return *p;
}

const Scrubber& plainScrubber() {
  static const Scrubber s([] { return gitleaks::NewDefaultDetector(); });
  return s;
}

const Scrubber& prefilteredScrubber() {
  static const Scrubber s([] { return gitleaks::NewDefaultDetector(); },
                          [](const gitleaks::Config& c) { return EmbeddedPrefilter(c); });
  return s;
}

using Seen =
    std::tuple<std::string, std::size_t, std::size_t, std::size_t, std::size_t, int, int, int, int>;

// A finding as offsets into the scanned text, so that equal lists mean the
// same secrets at the same places.
std::vector<Seen> seen(std::string_view text, const std::vector<gitleaks::FindingView>& found) {
  std::vector<Seen> out;
  for (const gitleaks::FindingView& f : found) {
    out.emplace_back(f.rule->RuleID, f.Match.data() - text.data(), f.Match.size(),
                     f.Secret.data() - text.data(), f.Secret.size(), f.StartLine, f.StartColumn,
                     f.EndLine, f.EndColumn);
  }
  return out;
}

void expectSameFindings(const gitleaks::Detector& d, const gitleaks::RulePrefilter& p,
                        std::string_view text, const std::string& label) {
  EXPECT_EQ(seen(text, d.Detect(text, &p)), seen(text, d.Detect(text))) << label;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  while (out.size() < n) out += unit;
  return out;
}

constexpr std::string_view kGitHub = "ghp_aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dF3hJ5";
constexpr std::string_view kStripe = "sk_live_4eC39HqLyjWDarjtT1zdp7dc";
constexpr std::string_view kAws = "AKIAZ3MSJV4WWNKWW5FG";
constexpr std::string_view kGenericValue = "Xq7vR2mK9pL4wN8tY3zB6cF1";

TEST(SecretscanPrefilter, EmbeddedDatabaseServesTheEmbeddedRules) {
  const Prefilter& p = embedded();
  EXPECT_EQ(p.rules(), defaultDetector().config().Rules.size());
  EXPECT_EQ(p.ids(), p.rules() + ownPatternExpressions().size());
  EXPECT_TRUE(prefilteredScrubber().prefiltered());
  // A text without a trace of a secret rules every pattern out: the point of
  // the prefilter.
  std::vector<char> may;
  ASSERT_TRUE(p.MayMatch("the model reads a file and then writes tests", may));
  EXPECT_EQ(std::count(may.begin(), may.end(), 1), 0);
}

TEST(SecretscanPrefilter, TrickyTextsGiveTheSameFindingsAndScrubs) {
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx3Vq9f2L8mZ0YtKpQ1rN5sWb\n"
      "c7dE2fG4hJ6kL8mN0pQ2rS4tU6vW8xY0zA2bC4dE6fG8hJ0kL2mN4pQ6rS8t\n"
      "-----END RSA PRIVATE KEY-----";
  const std::string bigPad = repeat("plain words, nothing secret here.\n", kWindowSize);
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"secret is the whole text", std::string(kGitHub)},
      {"secret at the very start", std::string(kAws) + " was used"},
      {"secret at the very end, no newline", "token for ci: " + std::string(kGitHub)},
      {"adjacent secrets of different rules", std::string(kStripe) + std::string(kGitHub)},
      {"overlapping candidates: assignment holding a token",
       "api_key=\"" + std::string(kGitHub) + "\" secret: '" + std::string(kGenericValue) + "'"},
      {"generic assignment over several lines",
       "config:\n  password = \"" + std::string(kGenericValue) +
           "\"\n  auth_token: " + std::string(kGenericValue) + "\n"},
      {"private key block", "key:\n" + pem + "\ntrailing"},
      {"allow marker on the line", "token = \"" + std::string(kGenericValue) +
                                       "\" # gitleaks:allow\nnext: " + std::string(kGitHub)},
      {"invalid UTF-8 around a secret",
       "\xFF\xFEpassword=\"" + std::string(kGenericValue) + "\"\xC3 " + std::string(kGitHub)},
      // Characters the database and the patterns judge differently: the text
      // is left to the patterns alone.
      {"vertical tab inside a generic value",
       "secret =\v\"" + std::string(kGenericValue) + "\" " + std::string(kAws)},
      {"Kelvin sign in a case-insensitive keyword",
       "api_\xE2\x84\xAA"
       "ey = \"" +
           std::string(kGenericValue) + "\""},
      {"long s in a case-insensitive keyword",
       "\xC5\xBF"
       "ecret = \"" +
           std::string(kGenericValue) + "\""},
      {"keywords without secrets", "password=short token: x bearer y api_key=\"\" ghp_short"},
      {"secret straddling the window step",
       bigPad.substr(0, kWindowStep - 10) + " " + std::string(kGitHub) + " " + bigPad},
      {"secrets in the first and last window",
       std::string(kAws) + "\n" + bigPad + bigPad + "\n" + std::string(kStripe)},
  };
  const gitleaks::Detector& d = defaultDetector();
  for (const Case& c : cases) {
    for (const Window& w : scanWindows(c.text.size())) {
      expectSameFindings(d, embedded(), std::string_view(c.text).substr(w.start, w.end - w.start),
                         c.name);
    }
    EXPECT_EQ(prefilteredScrubber().Scrub(c.text).Text, plainScrubber().Scrub(c.text).Text)
        << c.name;
    EXPECT_EQ(prefilteredScrubber().gitleaksSecrets(c.text),
              plainScrubber().gitleaksSecrets(c.text))
        << c.name;
  }
  // The cases are not vacuous: secrets are found and removed.
  EXPECT_EQ(prefilteredScrubber().Scrub(cases[2].text).Text, "token for ci: [REDACTED]");
  EXPECT_EQ(prefilteredScrubber().Scrub(cases[10].text).Text.find(kGenericValue),
            std::string::npos);
}

TEST(SecretscanPrefilter, EveryRuleSampleIsACandidateAndFindsTheSame) {
  const std::string path = std::string(WYRL_CORPUS_DIR) + "/gitleaks/cases.jsonl";
  std::ifstream in(path);
  WYRL_REQUIRE_PREREQUISITE(in.good(), "rule samples at " + path);
  const gitleaks::Detector& d = defaultDetector();
  const auto& rules = d.config().Rules;
  int tp = 0;
  std::string line;
  std::vector<char> may;
  while (std::getline(in, line)) {
    auto members = json::ScanObject(line);
    ASSERT_TRUE(members.has_value());
    auto field = [&](const char* key) {
      const json::Member* m = json::FindMember(*members, key);
      return m == nullptr ? std::string() : json::DecodeString(m->raw).value_or("");
    };
    const std::string rule = field("rule_id");
    const std::string text = field("text");
    expectSameFindings(d, embedded(), text, rule + ": " + text);
    if (field("kind") != "tp") continue;
    // The sample matches its rule's pattern, so the database must never rule
    // that pattern out on it.
    const regex::MatchText subject(text);
    if (!embedded().MayMatch(subject.subject(), may)) continue;
    ++tp;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].RuleID == rule) {
        EXPECT_EQ(may[i], 1) << rule << ": " << text;
      }
    }
  }
  EXPECT_GT(tp, 100);
}

TEST(SecretscanPrefilter, AgentLogsScrubTheSame) {
  const fs::path root = fs::path(WYRL_CORPUS_DIR) / "agents";
  WYRL_REQUIRE_PREREQUISITE(fs::is_directory(root), "agent logs at " + root.string());
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // A slice of every log keeps this quick under the sanitizers.
  const KeySet skip;
  std::size_t lines = 0;
  for (const fs::path& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    for (std::size_t bytes = 0; bytes < 64 * 1024 && std::getline(in, line); bytes += line.size()) {
      ++lines;
      const Scrubbed a = prefilteredScrubber().ScrubJSON(line, skip);
      const Scrubbed b = plainScrubber().ScrubJSON(line, skip);
      EXPECT_EQ(a.Text, b.Text) << p << " line " << lines;
      EXPECT_EQ(a.Changed, b.Changed) << p << " line " << lines;
    }
  }
  EXPECT_GT(lines, 0u);
}

TEST(SecretscanPrefilter, PatternsTheDatabaseCannotTakeAlwaysRun) {
  // "(?U)" (lazy by default) is valid for the patterns' engine, not for the
  // database's.
  auto d = gitleaks::NewDetector(
      "[[rules]]\nid = \"lazy\"\nregex = '''(?U)zk_[a-z]{8,}'''\n"
      "[[rules]]\nid = \"tok\"\nregex = '''tok_[a-z0-9]{20}'''\n");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto p = Prefilter::Compile(d->config());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->alwaysRun(), std::vector<unsigned>{0});
  std::vector<char> may;
  ASSERT_TRUE(p->MayMatch("nothing here", may));
  EXPECT_EQ(may[0], 1);  // the rejected rule
  EXPECT_EQ(may[1], 0);
  for (std::string text :
       {"zk_abcdefghij and tok_abcdefghij0123456789", "nothing here", "tok_abcdefghij0123456789"}) {
    expectSameFindings(*d, *p, text, text);
    EXPECT_FALSE(d->Detect(text, &*p).empty() && text != "nothing here") << text;
  }
  // What the build tool writes loads back with the same rejected list.
  auto bytes = p->Serialize();
  ASSERT_TRUE(bytes.has_value());
  auto loaded = Prefilter::Load(d->config(), *bytes);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->alwaysRun(), std::vector<unsigned>{0});
}

TEST(SecretscanPrefilter, KeywordGateIsAnsweredExactly) {
  // With a prefilter the rule engine looks for keywords only once a rule
  // with keywords is a candidate: every way a keyword can be present or
  // absent in the lowercased text must still gate as without one.
  auto d = gitleaks::NewDetector(
      "[[rules]]\nid = \"plain\"\nregex = '''tok_[a-z0-9]{20}'''\nkeywords = [\"zebra\"]\n"
      "[[rules]]\nid = \"dotted\"\nregex = '''dot_[a-z0-9]{20}'''\nkeywords = [\"a.b\", \"(x\"]\n"
      "[[rules]]\nid = \"dotless\"\nregex = '''kiw_[a-z0-9]{20}'''\nkeywords = [\"kiwi\"]\n"
      "[[rules]]\nid = \"accent\"\nregex = '''cle_[a-z0-9]{20}'''\nkeywords = [\"cl\\u00e9\"]\n"
      "[[rules]]\nid = \"none\"\nregex = '''bare_[a-z0-9]{20}'''\n");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto p = Prefilter::Compile(d->config());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const std::string v = "abcdefghij0123456789";
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {"tok_" + v, false},
      {"zebra tok_" + v, true},
      {"ZeBrA tok_" + v, true},
      {"zebr tok_" + v + " a", false},
      {"axb dot_" + v, false},
      {"A.B dot_" + v, true},
      {"(X dot_" + v, true},
      {"kiw_" + v + " KIWI", true},
      {"kiw_" + v + " kiw\xC4\xB0", true},   // the dotted capital I lowercases to i
      {"kiw_" + v + " k\xC4\xB1wi", false},  // the dotless small i stays itself
      {"cle_" + v + " CL\xC3\x89", true},    // the accented capital lowercases too
      {"cle_" + v + " cle", false},
      {"bare_" + v, true},
      {"zebra and nothing else", false},
  };
  for (const Case& c : cases) {
    expectSameFindings(*d, *p, c.text, c.text);
    EXPECT_EQ(d->Detect(c.text, &*p).empty(), !c.found) << c.text;
  }
}

TEST(SecretscanPrefilter, NarrowedSearchFindsWhatTheWholeTextSearchFinds) {
  // Each rule's pattern runs only around the ends the database reports, so
  // the context at both edges of a region (\b, ^, $), several matches close
  // together or far apart, characters of several bytes and patterns without
  // a bound on their length must give the findings of a search over the
  // whole text.
  auto d = gitleaks::NewDetector(
      "[[rules]]\nid = \"bounded\"\nregex = '''\\btok_[a-z]{4}\\b'''\n"
      "[[rules]]\nid = \"start\"\nregex = '''^sta_[a-z]{4}'''\n"
      "[[rules]]\nid = \"line\"\nregex = '''(?m)^lin_[a-z]{4}$'''\n"
      "[[rules]]\nid = \"end\"\nregex = '''end_[a-z]{4}$'''\n"
      "[[rules]]\nid = \"longer\"\nregex = '''lng_(?:[a-z]{6}|[a-z]{2})'''\n"
      "[[rules]]\nid = \"wide\"\nregex = '''wid_.{4}'''\n"
      "[[rules]]\nid = \"open\"\nregex = '''opn_[a-z]{4,}'''\n"
      "[[rules]]\nid = \"empty\"\nregex = '''(?:emp_[a-z]{4})?'''\n");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto p = Prefilter::Compile(d->config());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->widths()[0], 8u);
  EXPECT_EQ(p->widths()[6], Prefilter::kUnbounded);
  EXPECT_EQ(p->widths()[7], Prefilter::kNotNarrowed);
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "tok_abcd" + std::string(20, ' ');
  const std::string gap(3000, ' ');
  const std::string cases[] = {
      "tok_abcd",
      "xtok_abcd tok_efgh",
      "tok_abcdx tok_efgh",
      "tok_abcdtok_efgh tok_ijkl",
      "tok_abcd" + gap + "tok_efgh" + gap + "tok_ijkl",
      "sta_abcd sta_efgh",
      " sta_abcd",
      "lin_abcd\nlin_efgh\nxlin_ijkl\nlin_mnop",
      "lin_abcdx\n" + gap + "\nlin_efgh",
      "end_abcd",
      "end_abcd\n",
      "end_abcd end_efgh",
      "lng_abcdef lng_ab lng_abc",
      "wid_\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z wid_abcd",
      "\xFF tok_abcd\xFE tok_efgh",
      "opn_" + std::string(5000, 'a') + " " + gap + "opn_abcd",
      "emp_abcd x emp_efgh",
      many,
  };
  for (const std::string& text : cases) {
    for (const Window& w : scanWindows(text.size())) {
      const std::string_view t = std::string_view(text).substr(w.start, w.end - w.start);
      expectSameFindings(*d, *p, t, std::string(t.substr(0, 40)));
    }
  }
  // The regions are what the search gets: tight around each candidate.
  std::vector<char> may;
  gitleaks::RuleRegions regions;
  ASSERT_TRUE(p->MayMatchWithin("some words tok_abcd" + gap + "tok_efgh", may, regions));
  ASSERT_EQ(may[0], 1);
  const std::vector<regex::MatchSpan> expected = {{11, 19}, {3019, 3027}};
  ASSERT_NE(regions.find(0), nullptr);
  EXPECT_EQ(*regions.find(0), expected);
  // Too many ends to keep: the rule is searched whole.
  ASSERT_TRUE(p->MayMatchWithin(many, may, regions));
  EXPECT_EQ(may[0], 1);
  EXPECT_EQ(regions.find(0), nullptr);
  std::vector<std::string_view> bounded;
  const std::string text = "some words tok_abcd" + gap + "tok_efgh";
  for (const gitleaks::FindingView& f : d->Detect(text, &*p)) {
    if (f.rule->RuleID == "bounded") bounded.push_back(f.Secret);
  }
  EXPECT_EQ(bounded, (std::vector<std::string_view>{"tok_abcd", "tok_efgh"}));
}

TEST(SecretscanPrefilter, DamagedOrForeignPrefilterIsRefusedAndScrubbingGoesOn) {
  const gitleaks::Config& config = defaultDetector().config();
  const std::string good(kEmbeddedPrefilter);
  ASSERT_TRUE(Prefilter::Load(config, good).has_value());
  auto flip = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x5a);
    return b;
  };
  const gitleaks::Config fewer = gitleaks::FilterRules(
      config, [](const gitleaks::Rule& r) { return r.RuleID != "github-pat"; });
  struct Case {
    const char* name;
    const gitleaks::Config* config;
    std::string bytes;
  } cases[] = {
      {"empty", &config, ""},
      {"header only", &config, good.substr(0, 24)},
      {"cut short", &config, good.substr(0, good.size() / 2)},
      {"magic changed", &config, flip(0)},
      {"fingerprint changed", &config, flip(9)},
      {"database byte changed", &config, flip(good.size() - 100)},
      {"database middle changed", &config, flip(good.size() / 2)},
      {"widths changed", &config, flip(40)},
      {"other rules", &fewer, good},
      {"not a prefilter", &config, std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    auto p = Prefilter::Load(*c.config, c.bytes);
    EXPECT_FALSE(p.has_value()) << c.name;
  }
  // A scrubber whose prefilter will not load scrubs exactly as without one.
  const Scrubber broken([] { return gitleaks::NewDefaultDetector(); },
                        [&](const gitleaks::Config& c) -> Result<std::unique_ptr<const Prefilter>> {
                          auto p = Prefilter::Load(c, flip(good.size() - 100));
                          if (!p) return fail(p.error());
                          return std::make_unique<const Prefilter>(std::move(*p));
                        });
  const std::string text = "export GITHUB_TOKEN=" + std::string(kGitHub) + "\n";
  EXPECT_EQ(broken.Scrub(text).Text, plainScrubber().Scrub(text).Text);
  EXPECT_FALSE(broken.prefiltered());
  EXPECT_EQ(broken.Scrub(text).Text.find(kGitHub), std::string::npos);
}

}  // namespace
}  // namespace wyrl::secretscan
