// The secret rule engine: evaluates a gitleaks rule file (the default one is
// embedded in the executable) over plain text. Only text is scanned, so the
// parts of a rule file about paths and commits never allow or restrict
// anything; they are still read and compiled so that a bad one is reported.
//
// Nothing here runs at start-up: the default detector is built on first use,
// once per process, and is read-only afterwards (safe from any thread).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/gitleaks/keyword_matcher.hpp"
#include "internal/gitleaks/lazy_regexp.hpp"
#include "internal/regex/regex.hpp"

namespace wyrl::gitleaks {

// The bytes of the default rule file, embedded at build time.
extern const std::string_view kEmbeddedGitleaksToml;
// The default rule file's rule set (CompileRuleSet), derived from it at build
// time so that no process parses the file; empty in the build tool that
// derives it.
extern const std::string_view kEmbeddedRuleSet;

enum class AllowlistMatchCondition : int {
  Or = 0,   // any one check allows
  And = 1,  // every check of the allowlist must allow
};

struct Allowlist {
  std::string Description;
  AllowlistMatchCondition MatchCondition = AllowlistMatchCondition::Or;
  std::vector<std::string> Commits;
  std::vector<LazyRegexp> Paths;
  // "line", "match", or "" for the secret.
  std::string RegexTarget;
  std::vector<LazyRegexp> Regexes;
  std::vector<std::string> StopWords;  // lowercased

  // Derived when the allowlist is built.
  std::set<std::string> commitSet;         // lowercased, trimmed
  std::optional<LazyRegexp> regexPattern;  // all Regexes as one alternation
  std::optional<LazyRegexp> pathPattern;   // all Paths as one alternation
  LazyKeywordMatcher stopWordMatcher;      // over StopWords

  // True when there is a value pattern, `text` is not empty and the pattern
  // matches somewhere in it.
  bool RegexAllowed(std::string_view text) const;
  // True when `text` is not empty and its lowercased form contains a stop word.
  bool ContainsStopWord(std::string_view text) const;
};

struct Rule {
  std::string RuleID;
  std::string Description;
  double Entropy = 0;   // minimum entropy of the secret; 0: none
  int SecretGroup = 0;  // 0: the first non-empty group
  LazyRegexp Regex;
  std::vector<std::string> Keywords;  // lowercased, file order
  std::vector<std::string> Tags;
  std::vector<Allowlist> Allowlists;  // the rule's own, then targeted global ones

  // Indices of Keywords in Config::Keywords.
  std::vector<std::size_t> keywordIndex;
};

struct Config {
  std::vector<Rule> Rules;            // file order
  std::vector<Allowlist> Allowlists;  // global ones
  std::vector<std::string> Keywords;  // every rule keyword, lowercased, distinct, sorted
  // Over Keywords; built when first used (with a prefilter answering, only
  // once a rule has found something).
  LazyKeywordMatcher prefilter;
};

// One secret found.
struct Finding {
  std::string RuleID;
  std::string Description;
  int StartLine = 0;
  int EndLine = 0;
  int StartColumn = 0;
  int EndColumn = 0;
  std::string Line;
  std::string Match;
  std::string Secret;
  float Entropy = 0;
  std::vector<std::string> Tags;
};

// A finding whose texts point into the scanned text (valid while it lives);
// what the scrubber uses to avoid copying whole lines.
struct FindingView {
  const Rule* rule = nullptr;
  int StartLine = 0;
  int EndLine = 0;
  int StartColumn = 0;
  int EndColumn = 0;
  std::string_view Line;
  std::string_view Match;
  std::string_view Secret;
  float Entropy = 0;
};

// Where the matches of some rules can lie in a text, when a prefilter knows:
// for each listed rule, subject offsets [start, end], sorted and apart, such
// that every match the rule's pattern has in the text lies inside one of them
// and the pattern cannot match the empty string. A rule not listed is
// searched over the whole text.
struct RuleRegions {
  struct Rule {
    std::size_t rule = 0;
    std::vector<regex::MatchSpan> of;
  };
  std::vector<Rule> rules;  // few: the rules reported in one text

  // The regions of `rule`, or null when it is not narrowed.
  const std::vector<regex::MatchSpan>* find(std::size_t rule) const {
    for (const Rule& r : rules) {
      if (r.rule == rule) return &r.of;
    }
    return nullptr;
  }
};

// What a caller knows in advance about which rules can match a text: a
// one-pass filter that answers "no" only when a rule's pattern has no match
// anywhere in the text.
class RulePrefilter {
 public:
  virtual ~RulePrefilter() = default;
  // Sets mayMatch[i] (resized to at least the number of rules) for every
  // rule i, in file order, whose pattern may match somewhere in `subject`
  // (the text as the patterns see it: valid UTF-8). Returns false when it
  // cannot tell, and then every rule runs.
  virtual bool MayMatch(std::string_view subject, std::vector<char>& mayMatch) const = 0;
  // MayMatch, also telling where in `subject` the rules may match. This
  // default knows nothing about where.
  virtual bool MayMatchWithin(std::string_view subject, std::vector<char>& mayMatch,
                              RuleRegions& regions) const {
    regions.rules.clear();
    return MayMatch(subject, mayMatch);
  }
};

class Detector {
 public:
  explicit Detector(Config config) : config_(std::move(config)) {}

  const Config& config() const { return config_; }

  // Every finding in `text`, rule by rule in file order, after the generic
  // filter. The empty text has none.
  std::vector<Finding> DetectString(std::string_view text) const;

  // The same findings as DetectString, pointing into `text`.
  std::vector<FindingView> Detect(std::string_view text) const;

  // The same findings again, running a rule's pattern only on texts, and
  // only over the regions of them, where `prefilter` (when not null) says it
  // may match.
  std::vector<FindingView> Detect(std::string_view text, const RulePrefilter* prefilter) const;

 private:
  Config config_;
};

enum class CompilePatterns {
  Now,         // every pattern compiled and checked while loading
  OnFirstUse,  // only for rule files already checked (the embedded one)
};

// Parses and compiles a rule file. Errors: "parse gitleaks.toml: %w",
// "rule %q: compile regex: %w", "rule %q allowlist: %w", "global allowlist: %w"
// (the pattern errors only when compiling now).
Result<Config> LoadConfig(std::string_view tomlText,
                          CompilePatterns compile = CompilePatterns::Now);

// The rules and allowlists of a rule file (checked and compiled now, errors
// as LoadConfig's) as bytes that LoadRuleSet turns back into the same config
// without parsing the file.
Result<std::string> CompileRuleSet(std::string_view tomlText);

// The config of CompileRuleSet(tomlText), patterns compiled on first use.
// Fails (never crashes) on bytes cut short or damaged and on bytes derived
// from another rule file.
Result<Config> LoadRuleSet(std::string_view bytes, std::string_view tomlText);

// A detector for any rule-file text.
Result<Detector> NewDetector(std::string_view tomlText);

// The detector of the embedded rule file, built on the first call; every later
// call returns the same detector, or the same error.
Result<const Detector*> NewDefaultDetector();

// A copy of `config` keeping only the rules `keep` accepts, with its keyword
// set and prefilter rebuilt for them. Allowlists are kept as they are.
Config FilterRules(const Config& config, const std::function<bool(const Rule&)>& keep);

// Shannon entropy in bits per character of `text`, characters decoded as UTF-8
// (an invalid byte counts as one U+FFFD), probabilities over the byte length.
double shannonEntropy(std::string_view text);

}  // namespace wyrl::gitleaks
