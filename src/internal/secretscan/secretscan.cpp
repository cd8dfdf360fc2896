#include "internal/secretscan/secretscan.hpp"

#include <array>
#include <optional>
#include <unordered_set>

#include "internal/common/strutil.hpp"
#include "internal/gitleaks/keyword_matcher.hpp"
#include "internal/regex/regex.hpp"
#include "internal/logger/logger.hpp"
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
};

struct OwnPatterns {
  std::vector<OwnPattern> rows;
  gitleaks::KeywordMatcher matcher;  // over every row's keywords
};

OwnPatterns buildOwnPatterns() {
  OwnPatterns own;
  std::vector<std::string> keywords;
  for (const PatternSpec& spec : patternSpecs()) {
    auto re = regex::Regexp::Compile(spec.pattern);
    if (!re) {
      // Cannot happen with the fixed table (tests compile every row); skip
      // the row rather than stop scrubbing.
      logger::Error("secretscan: own pattern does not compile", "pattern", spec.pattern, "err",
                    re.error());
      continue;
    }
    OwnPattern row{std::move(*re), std::string(spec.replacement), {}};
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
      new Scrubber([] { return gitleaks::NewDefaultDetector(); });
  return *scrubber;
}

}  // namespace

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

Scrubber::Scrubber(DetectorSource source) : source_(std::move(source)) {}

const gitleaks::Detector* Scrubber::detector() const {
  std::call_once(once_, [this] {
    auto d = source_();
    if (!d) {
      logger::Warn("secretscan: gitleaks detector unavailable; falling back to regex-only scan",
                   "err", d.error());
      return;
    }
    detector_ = *d;
  });
  return detector_;
}

std::vector<std::string> Scrubber::gitleaksSecrets(std::string_view text) const {
  const gitleaks::Detector* d = detector();
  if (d == nullptr) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const Window& w : scanWindows(text.size())) {
    for (const gitleaks::FindingView& f : d->Detect(text.substr(w.start, w.end - w.start))) {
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
  // The gates come from the input, not from the text as rows rewrite it.
  std::vector<bool> hits;
  own.matcher.FindInLowercased(text, hits);
  std::optional<std::string> cur;  // set once something was rewritten
  std::string_view view = text;
  for (const OwnPattern& row : own.rows) {
    bool gated = false;
    for (std::size_t k : row.keywords) gated = gated || hits[k];
    std::string next;
    if (gated && row.regex.ReplaceAll(view, row.replacement, next)) {
      cur = std::move(next);
      view = *cur;
    }
  }
  const std::vector<std::string> secrets = gitleaksSecrets(view);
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

std::vector<std::string> gitleaksSecrets(std::string_view text) {
  return defaultScrubber().gitleaksSecrets(text);
}

}  // namespace wyrl::secretscan
