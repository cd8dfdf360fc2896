// Evaluating the rules over one text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "internal/gitleaks/gitleaks.hpp"
#include "internal/gitleaks/unicode.hpp"

namespace wyrl::gitleaks {
namespace {

constexpr std::string_view kAllowMarker = "gitleaks:allow";

// Go's math.Log2, which the rule thresholds were tuned against: exact for
// powers of two, otherwise log(frac)/ln 2 + exp.
double log2Go(double x) {
  int exp = 0;
  const double frac = std::frexp(x, &exp);
  if (frac == 0.5) return static_cast<double>(exp - 1);
  constexpr double kLog2E = 1.44269504088896340735992468100189214;
  return std::log(frac) * kLog2E + static_cast<double>(exp);
}

struct Location {
  int startLine = 0;
  int endLine = 0;
  int startColumn = 0;
  int endColumn = 0;
  std::size_t lineStart = 0;
  std::size_t lineEnd = 0;
};

// The line and columns of the span [start, end). `newlines` holds the offset
// of every "\n" (or, for a text without one, the text's length). Lines count
// from 0; a line after the first begins at the newline before it. A span that
// begins after the last newline is put on the line after it, and its line is
// taken from the start of the text. Equivalent to walking the newlines in
// order, found by binary search so that many matches in a text of many lines
// stay cheap.
Location location(std::string_view text, const std::vector<std::size_t>& newlines,
                  std::size_t start, std::size_t end) {
  Location loc;
  const std::size_t count = newlines.size();
  auto prevOf = [&](std::size_t k) { return k == 0 ? std::size_t{0} : newlines[k - 1]; };
  // The line holding start: prev <= start < newline.
  const auto ks = static_cast<std::size_t>(
      std::upper_bound(newlines.begin(), newlines.end(), start) - newlines.begin());
  // The line holding end: prev < end <= newline.
  const auto ke = static_cast<std::size_t>(std::lower_bound(newlines.begin(), newlines.end(), end) -
                                           newlines.begin());
  const bool hasStart = ks < count;
  const bool hasEnd = ke < count && (ke > 0 || end > 0);
  auto applyStart = [&] {
    loc.startLine = loc.endLine = static_cast<int>(ks);
    loc.startColumn = static_cast<int>(start - prevOf(ks) + 1);
    loc.lineStart = prevOf(ks);
    loc.lineEnd = newlines[ks];
  };
  auto applyEnd = [&] {
    loc.endLine = static_cast<int>(ke);
    loc.endColumn = static_cast<int>(end - prevOf(ke));
    loc.lineEnd = newlines[ke];
  };
  // The walk applies whichever line comes later last.
  if (hasStart && hasEnd && ke < ks) {
    applyEnd();
    applyStart();
  } else {
    if (hasStart) applyStart();
    if (hasEnd) applyEnd();
  }
  if (!hasStart) {
    const std::size_t prev = newlines.back();
    loc.startLine = loc.endLine = static_cast<int>(count);
    loc.startColumn = static_cast<int>(start - prev + 1);
    loc.endColumn = static_cast<int>(end - prev);
    loc.lineStart = 0;
    const std::size_t stop = text.find_first_of("\n\r", end);
    loc.lineEnd = stop == std::string_view::npos ? text.size() : stop;
  }
  if (loc.lineEnd < end) loc.lineEnd = end;
  return loc;
}

bool findingAllowed(const std::vector<Allowlist>& allowlists, std::string_view secret,
                    std::string_view match, std::string_view line) {
  for (const Allowlist& a : allowlists) {
    const std::string_view target =
        a.RegexTarget == "line" ? line : (a.RegexTarget == "match" ? match : secret);
    if (a.MatchCondition == AllowlistMatchCondition::Or) {
      if (a.RegexAllowed(target) || a.ContainsStopWord(secret)) return true;
      continue;
    }
    // AND: one check per non-empty part; commits and paths never hold for text.
    if (!a.Commits.empty() || !a.Paths.empty()) continue;
    if (a.Regexes.empty() && a.StopWords.empty()) continue;
    if (!a.Regexes.empty() && !a.RegexAllowed(target)) continue;
    if (!a.StopWords.empty() && !a.ContainsStopWord(secret)) continue;
    return true;
  }
  return false;
}

std::string_view trimNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool isGenericRule(const Rule& r) { return ToLower(r.RuleID).find("generic") != std::string::npos; }

// Drops a generic-rule finding when a specific rule found, on the same line,
// a secret that contains it: the specific finding already covers it.
std::vector<FindingView> filterGeneric(std::vector<FindingView> findings) {
  std::unordered_map<const Rule*, bool> generic;
  auto isGeneric = [&](const Rule* r) {
    auto [it, fresh] = generic.try_emplace(r, false);
    if (fresh) it->second = isGenericRule(*r);
    return it->second;
  };
  std::multimap<int, std::size_t> specificByLine;
  bool anyGeneric = false;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (isGeneric(findings[i].rule)) {
      anyGeneric = true;
    } else {
      specificByLine.emplace(findings[i].StartLine, i);
    }
  }
  if (!anyGeneric || specificByLine.empty()) return findings;
  std::vector<FindingView> kept;
  kept.reserve(findings.size());
  for (const FindingView& f : findings) {
    bool drop = false;
    if (isGeneric(f.rule)) {
      auto [lo, hi] = specificByLine.equal_range(f.StartLine);
      for (auto it = lo; it != hi && !drop; ++it) {
        const FindingView& other = findings[it->second];
        drop = other.rule->RuleID != f.rule->RuleID &&
               other.Secret.find(f.Secret) != std::string_view::npos;
      }
    }
    if (!drop) kept.push_back(f);
  }
  return kept;
}

// Per-text facts computed once and shared by every rule that runs.
struct TextIndex {
  explicit TextIndex(std::string_view t) : text(t), matchText(t) {}
  std::string_view text;
  regex::MatchText matchText;
  std::vector<std::size_t> newlines;
  std::vector<std::size_t> allowMarkers;  // offsets of "gitleaks:allow"
  bool built = false;

  void build() {
    if (built) return;
    built = true;
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      newlines.push_back(i);
    }
    if (newlines.empty()) newlines.push_back(text.size());
    for (std::size_t i = text.find(kAllowMarker); i != std::string_view::npos;
         i = text.find(kAllowMarker, i + 1)) {
      allowMarkers.push_back(i);
    }
  }
  bool lineAllows(std::size_t lineStart, std::size_t lineEnd) const {
    auto it = std::lower_bound(allowMarkers.begin(), allowMarkers.end(), lineStart);
    return it != allowMarkers.end() && *it + kAllowMarker.size() <= lineEnd;
  }
};

}  // namespace

bool Allowlist::RegexAllowed(std::string_view text) const {
  if (!regexPattern.has_value() || text.empty()) return false;
  const regex::Regexp* re = regexPattern->get();
  return re != nullptr && re->MatchString(text);
}

bool Allowlist::ContainsStopWord(std::string_view text) const {
  return !text.empty() && stopWordMatcher.get(StopWords).ContainsAnyInLowercased(text);
}

double shannonEntropy(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t ascii[128] = {};
  std::map<char32_t, std::size_t> other;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++ascii[b];
      ++i;
      continue;
    }
    std::size_t width = 1;
    ++other[utf8::DecodeAt(text, i, width)];
    i += width;
  }
  const double inv = 1.0 / static_cast<double>(text.size());
  double entropy = 0;
  auto add = [&](std::size_t count) {
    const double p = static_cast<double>(count) * inv;
    entropy -= p * log2Go(p);
  };
  for (std::size_t c : ascii) {
    if (c != 0) add(c);
  }
  for (const auto& [rune, c] : other) add(c);
  return entropy;
}

namespace {

// The findings of one rule, appended to `out`; its pattern is searched only
// inside `within` when given (see RuleRegions).
void detectRule(const Rule& rule, const std::vector<Allowlist>& globalAllowlists,
                std::string_view text, TextIndex& index,
                const std::vector<regex::MatchSpan>* within, std::vector<FindingView>& out) {
  const regex::Regexp* re = rule.Regex.get();
  if (re == nullptr) return;
  auto visit = [&](const regex::MatchSpan& m) {
    index.build();
    const std::string_view match = trimNewlines(text.substr(m.start, m.end - m.start));
    const Location loc = location(text, index.newlines, m.start, m.start + match.size());
    if (index.lineAllows(loc.lineStart, loc.lineEnd)) return true;
    const std::string_view line = text.substr(loc.lineStart, loc.lineEnd - loc.lineStart);

    std::string_view secret = match;
    const auto groups = re->FindSubmatch(match);
    if (groups.size() >= 2) {
      if (rule.SecretGroup >= 1) {
        if (groups.size() - 1 < static_cast<std::size_t>(rule.SecretGroup)) return true;
        secret = groups[static_cast<std::size_t>(rule.SecretGroup)].value_or(std::string_view());
      } else {
        for (std::size_t g = 1; g < groups.size(); ++g) {
          if (groups[g] && !groups[g]->empty()) {
            secret = *groups[g];
            break;
          }
        }
      }
    }

    const double entropy = shannonEntropy(secret);
    if (rule.Entropy != 0 && entropy <= rule.Entropy) return true;
    if (findingAllowed(globalAllowlists, secret, match, line)) return true;
    if (findingAllowed(rule.Allowlists, secret, match, line)) return true;

    out.push_back(FindingView{.rule = &rule,
                              .StartLine = loc.startLine,
                              .EndLine = loc.endLine,
                              .StartColumn = loc.startColumn,
                              .EndColumn = loc.endColumn,
                              .Line = line,
                              .Match = match,
                              .Secret = secret,
                              .Entropy = static_cast<float>(entropy)});
    return true;
  };
  if (within != nullptr) {
    re->ForEachMatchWithin(index.matchText, *within, visit);
  } else {
    re->ForEachMatch(index.matchText, visit);
  }
}

}  // namespace

std::vector<FindingView> Detector::Detect(std::string_view text) const {
  return Detect(text, nullptr);
}

std::vector<FindingView> Detector::Detect(std::string_view text,
                                          const RulePrefilter* prefilter) const {
  if (text.empty()) return {};
  TextIndex index(text);
  std::vector<char> mayMatch;
  RuleRegions regions;
  const bool filtered = prefilter != nullptr &&
                        prefilter->MayMatchWithin(index.matchText.subject(), mayMatch, regions) &&
                        mayMatch.size() >= config_.Rules.size();
  // A rule with keywords counts only when one of them occurs in the
  // lowercased text. Without the prefilter's answer the keywords rule most
  // rules out before they run. With it, the few rules left almost always
  // hold their keyword in what they match, and findings are rare, so the
  // keywords are looked for only once such a rule has found something: most
  // texts never pay for the keyword pass.
  std::vector<bool> hits;
  bool looked = false;
  auto holdsKeyword = [&](const Rule& rule) {
    if (!looked) {
      config_.prefilter.get(config_.Keywords).FindInLowercased(text, hits);
      looked = true;
    }
    return std::any_of(rule.keywordIndex.begin(), rule.keywordIndex.end(),
                       [&hits](std::size_t k) { return hits[k]; });
  };
  std::vector<FindingView> found;
  for (std::size_t i = 0; i < config_.Rules.size(); ++i) {
    const Rule& rule = config_.Rules[i];
    if (filtered && mayMatch[i] == 0) continue;
    const bool gated = !rule.keywordIndex.empty();
    if (gated && !filtered && !holdsKeyword(rule)) continue;
    const std::size_t before = found.size();
    detectRule(rule, config_.Allowlists, text, index, filtered ? regions.find(i) : nullptr, found);
    if (gated && filtered && found.size() != before && !holdsKeyword(rule)) {
      found.erase(found.begin() + static_cast<std::ptrdiff_t>(before), found.end());
    }
  }
  return filterGeneric(std::move(found));
}

std::vector<Finding> Detector::DetectString(std::string_view text) const {
  std::vector<Finding> out;
  for (const FindingView& v : Detect(text)) {
    out.push_back(Finding{.RuleID = v.rule->RuleID,
                          .Description = v.rule->Description,
                          .StartLine = v.StartLine,
                          .EndLine = v.EndLine,
                          .StartColumn = v.StartColumn,
                          .EndColumn = v.EndColumn,
                          .Line = std::string(v.Line),
                          .Match = std::string(v.Match),
                          .Secret = std::string(v.Secret),
                          .Entropy = v.Entropy,
                          .Tags = v.rule->Tags});
  }
  return out;
}

}  // namespace wyrl::gitleaks
