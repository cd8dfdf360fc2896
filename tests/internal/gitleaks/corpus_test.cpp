// The rule file's own true- and false-positive samples: each "tp" text must
// be found by its rule evaluated alone (with the global allowlists), each
// "fp" text must not.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/gitleaks/gitleaks.hpp"
#include "internal/json/json.hpp"

namespace wyrl::gitleaks {
namespace {

// One sample line: the rule it exercises, its kind ("tp" or "fp"), and the text to scan.
struct Case {
  std::string ruleID;
  std::string kind;
  std::string text;
};

// Takes the three string members from one JSON object line. A missing member, or a value that does
// not decode as a JSON string, fails the whole line and names the cause.
Result<Case> parseCase(std::string_view line) {
  auto members = json::ScanObject(line);
  if (!members) return fail(members.error());
  Case c;
  for (auto [key, out] :
       {std::pair{"rule_id", &c.ruleID}, std::pair{"kind", &c.kind}, std::pair{"text", &c.text}}) {
    const json::Member* m = json::FindMember(*members, key);
    if (m == nullptr) return fail(std::string("missing ") + key);
    auto s = json::DecodeString(m->raw);
    if (!s) return fail(s.error());
    *out = std::move(*s);
  }
  return c;
}

TEST(GitleaksCorpus, EverySampleMatchesItsKindWithItsRuleAlone) {
  const std::string path = std::string(WYRL_CORPUS_DIR) + "/gitleaks/cases.jsonl";
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "cannot read " << path;

  auto config = LoadConfig(kEmbeddedGitleaksToml);
  ASSERT_TRUE(config.has_value()) << config.error().message();

  // One detector per rule id, built the first time a sample names that rule. The rule set is
  // filtered only once however many samples use the rule.
  std::map<std::string, Detector> alone;
  std::map<std::string, int> seen;  // kind -> count
  std::vector<std::string> failures;
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    auto c = parseCase(line);
    ASSERT_TRUE(c.has_value()) << "line " << lineNo << ": " << c.error().message();
    auto it = alone.find(c->ruleID);
    if (it == alone.end()) {
      Config one = FilterRules(*config, [&](const Rule& r) { return r.RuleID == c->ruleID; });
      ASSERT_EQ(one.Rules.size(), 1u) << "line " << lineNo << ": no rule " << c->ruleID;
      it = alone.emplace(c->ruleID, Detector(std::move(one))).first;
    }
    const std::vector<Finding> found = it->second.DetectString(c->text);
    // A "tp" sample passes when at least one finding comes back, and an "fp" sample passes when
    // none do. Any other kind is judged like "fp", and the seen.size() check below then reports
    // it.
    const bool ok = c->kind == "tp" ? !found.empty() : found.empty();
    ++seen[c->kind];
    // Failures are collected rather than asserted, so one run lists every failing sample.
    if (!ok) {
      failures.push_back("line " + std::to_string(lineNo) + " " + c->ruleID + " " + c->kind + ": " +
                         std::to_string(found.size()) + " findings in " + c->text);
    }
  }
  EXPECT_GT(seen["tp"], 0);
  EXPECT_GT(seen["fp"], 0);
  EXPECT_EQ(seen.size(), 2u) << "unknown case kind";
  std::ostringstream report;
  for (const std::string& f : failures) report << f << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " cases fail:\n" << report.str();
}

}  // namespace
}  // namespace wyrl::gitleaks
