#include "internal/secretscan/secretscan.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "internal/common/strutil.hpp"
#include "internal/gitleaks/keyword_matcher.hpp"
#include "internal/logger/logger.hpp"
#include "internal/regex/regex.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/replace.hpp"

namespace wyrl::secretscan {
namespace {

struct PatternSpec {
  std::string_view pattern;
  std::string_view replacement;
  std::vector<std::string_view> keywords;  // lowercase
};

// The own patterns, applied in this order. Each runs only when one of its
// keywords occurs in the lowercased input.
const std::array<PatternSpec, 7>& patternSpecs() {
  static const std::array<PatternSpec, 7> specs = {{
      // user:password@ inside a URL; the scheme and "@" stay.
      {R"(([a-zA-Z][a-zA-Z0-9+.-]*://)[^/\s:@]+:[^/\s:@]+@)", "$1[REDACTED]@", {"://"}},
      // name = value; the name and the separator stay, the quoted value goes.
      {R"((?i)\b(api[_-]?key|secret|token|password|passwd|client_secret|access[_-]?token|refresh[_-]?token)(\s*[:=]\s*)["']?[A-Za-z0-9._~+/=-]{6,}["']?)",
       "$1$2[REDACTED]",
       {"key", "secret", "token", "password", "passwd"}},
      // A PEM private-key block of any kind (RSA, EC, OPENSSH, ENCRYPTED, ...).
      {R"(-----BEGIN[ A-Z0-9]*PRIVATE KEY-----(?s:.*?)-----END[ A-Z0-9]*PRIVATE KEY-----)",
       "[REDACTED]",
       {"private key"}},
      // A JSON Web Token.
      {R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})", "[REDACTED]", {"eyj"}},
      // GitHub tokens: personal access, OAuth, user-to-server, server-to-server, refresh.
      {R"((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,})",
       "[REDACTED]",
       {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
      // An AWS access key id.
      {R"(AKIA[0-9A-Z]{16})", "[REDACTED]", {"akia"}},
      // A bearer credential.
      {R"((?i)bearer\s+[A-Za-z0-9._~+/-]{8,}=*)", "[REDACTED]", {"bearer"}},
  }};
  return specs;
}

struct OwnPattern {
  regex::Regexp regex;
  std::string replacement;
  std::vector<std::size_t> keywords;  // indices into the matcher's keywords
  std::size_t spec = 0;               // row of the table
};

struct OwnPatterns {
  std::vector<OwnPattern> rows;
  gitleaks::KeywordMatcher matcher;  // over every row's keywords
};

OwnPatterns buildOwnPatterns() {
  OwnPatterns own;
  std::vector<std::string> keywords;
  for (std::size_t n = 0; n < patternSpecs().size(); ++n) {
    const PatternSpec& spec = patternSpecs()[n];
    auto re = regex::Regexp::Compile(spec.pattern);
    if (!re) {
      // Cannot happen with the fixed table (tests compile every row); skip
      // the row rather than stop scrubbing.
      logger::Error("secretscan: own pattern does not compile", "pattern", spec.pattern, "err",
                    re.error());
      continue;
    }
    OwnPattern row{std::move(*re), std::string(spec.replacement), {}, n};
    for (std::string_view k : spec.keywords) {
      row.keywords.push_back(keywords.size());
      keywords.emplace_back(k);
    }
    own.rows.push_back(std::move(row));
  }
  own.matcher = gitleaks::KeywordMatcher(keywords);
  return own;
}

const OwnPatterns& ownPatterns() {
  static const OwnPatterns* const own = new OwnPatterns(buildOwnPatterns());
  return *own;
}

const Scrubber& defaultScrubber() {
  static const Scrubber* const scrubber =
      new Scrubber([] { return gitleaks::NewDefaultDetector(); },
                   [](const gitleaks::Config& config) { return EmbeddedPrefilter(config); });
  return *scrubber;
}

// The prefilter's answer for the text first scanned, kept so that the rule
// engine, handed the same bytes (the usual case: nothing rewritten and a text
// of one window), does not scan them again. The texts it compares must stay
// alive and unchanged while it is in use.
class ScanOnce final : public gitleaks::RulePrefilter {
 public:
  explicit ScanOnce(const Prefilter* p) : prefilter_(p) {}

  bool MayMatch(std::string_view subject, std::vector<char>& mayMatch) const override {
    if (prefilter_ == nullptr) return false;
    if (known_ && subject.data() == subject_.data() && subject.size() == subject_.size()) {
      mayMatch = answer_;
      return true;
    }
    return prefilter_->MayMatch(subject, mayMatch);
  }

  bool MayMatchWithin(std::string_view subject, std::vector<char>& mayMatch,
                      gitleaks::RuleRegions& regions) const override {
    if (prefilter_ == nullptr) return false;
    if (known_ && subject.data() == subject_.data() && subject.size() == subject_.size()) {
      mayMatch = answer_;
      regions = regions_;
      return true;
    }
    return prefilter_->MayMatchWithin(subject, mayMatch, regions);
  }

  // Scans `subject` and keeps the answer; false when nothing is known.
  bool scanFirst(std::string_view subject) {
    if (prefilter_ == nullptr) return false;
    known_ = prefilter_->MayMatchWithin(subject, answer_, regions_);
    subject_ = subject;
    return known_;
  }
  const std::vector<char>& answer() const { return answer_; }

 private:
  const Prefilter* prefilter_;
  bool known_ = false;
  std::string_view subject_;
  std::vector<char> answer_;
  gitleaks::RuleRegions regions_;
};

}  // namespace

std::vector<std::string_view> ownPatternExpressions() {
  std::vector<std::string_view> out;
  for (const PatternSpec& spec : patternSpecs()) out.push_back(spec.pattern);
  return out;
}

std::vector<Window> scanWindows(std::size_t size) {
  if (size <= kWindowSize) return {Window{0, size}};
  std::vector<Window> out;
  for (std::size_t start = 0;; start += kWindowStep) {
    if (start + kWindowSize >= size) {
      out.push_back(Window{start, size});
      return out;
    }
    out.push_back(Window{start, start + kWindowSize});
  }
}

Scrubber::Scrubber(DetectorSource source, PrefilterSource prefilter)
    : source_(std::move(source)), prefilterSource_(std::move(prefilter)) {}

Scrubber::~Scrubber() = default;

const gitleaks::Detector* Scrubber::detector() const {
  std::call_once(once_, [this] {
    auto d = source_();
    if (!d) {
      logger::Warn("secretscan: gitleaks detector unavailable; falling back to regex-only scan",
                   "err", d.error());
      return;
    }
    detector_ = *d;
    if (!prefilterSource_) return;
    auto p = prefilterSource_(detector_->config());
    if (!p) {
      logger::Warn("secretscan: prefilter unavailable; every pattern runs on every text", "err",
                   p.error());
      return;
    }
    prefilter_ = std::move(*p);
  });
  return detector_;
}

bool Scrubber::prefiltered() const {
  detector();
  return prefilter_ != nullptr;
}

std::vector<std::string> Scrubber::gitleaksSecrets(std::string_view text) const {
  detector();
  return gitleaksSecrets(text, prefilter_.get());
}

std::vector<std::string> Scrubber::gitleaksSecrets(std::string_view text,
                                                   const gitleaks::RulePrefilter* prefilter) const {
  const gitleaks::Detector* d = detector();
  if (d == nullptr) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const Window& w : scanWindows(text.size())) {
    for (const gitleaks::FindingView& f :
         d->Detect(text.substr(w.start, w.end - w.start), prefilter)) {
      const std::string_view candidate = common::TrimSpace(f.Secret.empty() ? f.Match : f.Secret);
      if (candidate.empty() || candidate.find(kRedacted) != std::string_view::npos) continue;
      if (!taken.emplace(candidate).second) continue;
      out.emplace_back(candidate);
    }
  }
  return out;
}

std::optional<std::string> Scrubber::scrubChanged(std::string_view text) const {
  if (text.empty()) return std::nullopt;
  const OwnPatterns& own = ownPatterns();
  detector();  // builds the prefilter too
  // A text of one window is scanned once, for the own patterns and the rules
  // alike. A longer one is scanned window by window for the rules only: a
  // whole-text scan for the own patterns would cost more than running the
  // few of them its keywords let through.
  ScanOnce scan(prefilter_.get());
  std::optional<regex::MatchText> input;
  if (prefilter_ && text.size() <= kWindowSize) input.emplace(text);
  const bool known = input && scan.scanFirst(input->subject());
  // No candidate for any pattern: no row and no rule would run, so nothing
  // can change (most texts of a log end here).
  if (known &&
      std::none_of(scan.answer().begin(), scan.answer().end(), [](char c) { return c != 0; })) {
    return std::nullopt;
  }
  // The gates come from the input, not from the text as rows rewrite it.
  std::vector<bool> hits;
  own.matcher.FindInLowercased(text, hits);
  std::optional<std::string> cur;  // set once something was rewritten
  std::string_view view = text;
  for (const OwnPattern& row : own.rows) {
    bool gated = false;
    for (std::size_t k : row.keywords) gated = gated || hits[k];
    // The scan saw the input: it rules a row out only while nothing has been
    // rewritten.
    if (gated && known && !cur && scan.answer()[prefilter_->rules() + row.spec] == 0) {
      gated = false;
    }
    std::string next;
    if (gated && row.regex.ReplaceAll(view, row.replacement, next)) {
      cur = std::move(next);
      view = *cur;
    }
  }
  const std::vector<std::string> secrets = gitleaksSecrets(view, &scan);
  if (!secrets.empty()) {
    std::string next = replaceSecrets(view, secrets, kRedacted);
    cur = std::move(next);
  }
  if (!cur || *cur == text) return std::nullopt;
  return cur;
}

Scrubbed Scrubber::Scrub(std::string_view text) const {
  std::optional<std::string> changed = scrubChanged(text);
  if (!changed) return Scrubbed{std::string(text), false};
  return Scrubbed{std::move(*changed), true};
}

Scrubbed Scrub(std::string_view text) { return defaultScrubber().Scrub(text); }

Scrubbed ScrubJSON(std::string_view raw, const SkipScope& skip, NameMemo* memo) {
  return defaultScrubber().ScrubJSON(raw, skip, memo);
}

std::optional<std::string> ScrubUnshapedLine(std::string_view line, bool isJSON, NameMemo* memo) {
  auto scrubbed = isJSON ? ScrubJSON(line, SkipScope{}, memo) : Scrub(line);
  if (!scrubbed.Changed) return std::nullopt;
  return std::move(scrubbed.Text);
}

std::vector<std::string> gitleaksSecrets(std::string_view text) {
  return defaultScrubber().gitleaksSecrets(text);
}

}  // namespace wyrl::secretscan
