// The rule file's own true positives, each placed where agent logs carry
// them: none may survive, wherever it sits.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/json/json.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::secretscan {
namespace {

struct Sample {
  std::string rule;
  std::string text;
  std::vector<std::string> secrets;  // what the scanner finds in the text alone
};

// The true positives the scanner catches on their own.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::vector<Sample> out;
    std::ifstream in(std::string(WYRL_CORPUS_DIR) + "/gitleaks/cases.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto members = json::ScanObject(line);
      if (!members) continue;
      const json::Member* kind = json::FindMember(*members, "kind");
      const json::Member* rule = json::FindMember(*members, "rule_id");
      const json::Member* text = json::FindMember(*members, "text");
      if (kind == nullptr || rule == nullptr || text == nullptr) continue;
      if (json::DecodeString(kind->raw).value_or("") != "tp") continue;
      Sample s{json::DecodeString(rule->raw).value_or(""),
               json::DecodeString(text->raw).value_or(""),
               {}};
      s.secrets = gitleaksSecrets(s.text);
      if (!s.secrets.empty()) out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

// The string under `key` in the object `doc`, decoded.
std::optional<std::string> member(std::string_view doc, std::string_view key) {
  auto members = json::ScanObject(doc);
  if (!members) return std::nullopt;
  const json::Member* m = json::FindMember(*members, key);
  if (m == nullptr) return std::nullopt;
  auto s = json::DecodeString(m->raw);
  if (!s) return std::nullopt;
  return *s;
}

struct Position {
  const char* name;
  // The sample's text placed in a document, and the way back from the
  // scrubbed document to what the text became (nullopt: the document lost
  // its shape).
  std::function<std::string(const std::string&)> place;
  std::function<std::optional<std::string>(const std::string&)> recover;
  bool asDocument;  // scrubbed as a JSON document, else as a text
};

void expectNoneSurvives(const Position& p) {
  ASSERT_FALSE(samples().empty()) << "no true positives in the corpus";
  std::vector<std::string> failures;
  for (const Sample& s : samples()) {
    const std::string placed = p.place(s.text);
    const std::string out = p.asDocument ? ScrubJSON(placed, SkipScope{}).Text : Scrub(placed).Text;
    const std::optional<std::string> back = p.recover(out);
    if (!back) {
      failures.push_back(s.rule + ": shape lost: " + out);
      continue;
    }
    for (const std::string& secret : s.secrets) {
      if (back->find(secret) != std::string::npos) {
        failures.push_back(s.rule + ": " + secret + " survives in " + out);
        break;
      }
    }
  }
  std::ostringstream report;
  for (std::size_t i = 0; i < failures.size() && i < 20; ++i) report << failures[i] << "\n";
  EXPECT_TRUE(failures.empty()) << p.name << ": " << failures.size() << " of " << samples().size()
                                << " samples fail, first ones:\n"
                                << report.str();
}

TEST(SecretscanPosition, TruePositivesInsideStringsThatHoldJSONDoNotSurvive) {
  const Position positions[] = {
      {"a string value of an object held by a string (a tool call's arguments)",
       [](const std::string& t) {
         return "{\"name\":\"shell\",\"arguments\":" +
                json::Quote("{\"cmd\":" + json::Quote(t) + "}") + "}";
       },
       [](const std::string& out) -> std::optional<std::string> {
         auto args = member(out, "arguments");
         if (!args) return std::nullopt;
         return member(*args, "cmd");
       },
       true},
      {"an item of a list held by a string, laid out on several lines",
       [](const std::string& t) {
         return "{\"params\":" + json::Quote("[\n  \"bash\",\n  " + json::Quote(t) + "\n]") + "}";
       },
       [](const std::string& out) -> std::optional<std::string> {
         auto params = member(out, "params");
         if (!params) return std::nullopt;
         auto items = json::ScanArray(*params);
         if (!items || items->size() != 2) return std::nullopt;
         auto s = json::DecodeString((*items)[1]);
         if (!s) return std::nullopt;
         return *s;
       },
       true},
  };
  for (const Position& p : positions) expectNoneSurvives(p);
}

TEST(SecretscanPosition, ScrubbedJSONInAStringKeepsItsLayout) {
  const std::string token = "ghp_aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dF3hJ5";
  const std::string inner =
      "{\n  \"z\": \"export TOKEN=\\\"" + token + "\\\"\",\n  \"a\": [1, 2]\n}";
  const Scrubbed got = ScrubJSON("{\"arguments\":" + json::Quote(inner) + "}", SkipScope{});
  // The rewrite takes the quotes around the value with it.
  const std::string want = "{\n  \"z\": \"export TOKEN=[REDACTED]\",\n  \"a\": [1, 2]\n}";
  EXPECT_EQ(member(got.Text, "arguments"), want);
  // A string that only looks like JSON is scrubbed as the text it is.
  const Scrubbed broken = ScrubJSON(json::Quote("{\"a\": \"" + token + "\""), SkipScope{});
  EXPECT_EQ(broken.Text, json::Quote("{\"a\": \"[REDACTED]\""));
}

}  // namespace
}  // namespace wyrl::secretscan
