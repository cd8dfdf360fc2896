#include "internal/secretscan/secretscan.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "internal/common/strutil.hpp"
#include "internal/gitleaks/keyword_matcher.hpp"
#include "internal/logger/logger.hpp"
#include "internal/regex/regex.hpp"
#include "internal/secretscan/patterns.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/replace.hpp"
#include "internal/secretscan/rows.hpp"

namespace wyrl::secretscan {
namespace {

// The least length of the pieces a long text's rows run on: small enough
// that a row's matching stays near the places its anchor accepts, large
// enough that the work per piece stays small beside the matching.
constexpr std::size_t kRowSegment = 2 * 1024;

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

// A text of one window takes the whole-text path (one prefilter scan rules
// out most rows and rules at once). A longer one runs each row only on
// pieces around the places its anchor accepts: the pieces are cut where no
// match of the row can cross, so the result is the same. Whether a row may
// run at all (its keywords in the input) is decided only once it rewrites.
std::optional<std::string> Scrubber::scrubChanged(std::string_view text) const {
  return scrubChangedAt(text, 0);
}

// A text that holds JSON is scanned through its decoded strings first (a
// rule that needs the quote or line break around a secret sees them, not
// their escapes), then as the text it is.
std::optional<std::string> Scrubber::scrubChangedAt(std::string_view text, int depth) const {
  std::optional<std::string> embedded = scrubEmbeddedJSON(text, depth);
  if (!embedded) return scrubPlainChanged(text);
  if (std::optional<std::string> more = scrubPlainChanged(*embedded)) return more;
  return embedded;
}

std::optional<std::string> Scrubber::scrubPlainChanged(std::string_view text) const {
  if (text.size() <= kWindowSize) return scrubWholeChanged(text);
  const OwnPatterns& own = ownPatterns();
  detector();  // builds the prefilter too
  RowGate gate(own, [&](std::vector<bool>& hits) { own.matcher.FindInLowercased(text, hits); });
  std::optional<std::string> cur;
  std::string_view view = text;
  if (std::string out; applyRows(own, gate, kRowSegment, text, out)) {
    cur = std::move(out);
    view = *cur;
  }
  const std::vector<std::string> secrets = gitleaksSecrets(view, prefilter_.get());
  if (!secrets.empty()) cur = replaceSecrets(view, secrets, kRedacted);
  if (!cur || *cur == text) return std::nullopt;
  return cur;
}

std::optional<std::string> Scrubber::scrubWholeChanged(std::string_view text) const {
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

// A text given whole is scrubbed as the text it is, as a streamed scrub of
// the same bytes is; strings inside documents are looked into.
Scrubbed Scrubber::Scrub(std::string_view text) const {
  std::optional<std::string> changed = scrubPlainChanged(text);
  if (!changed) return Scrubbed{std::string(text), false};
  return Scrubbed{std::move(*changed), true};
}

Scrubbed Scrubber::ScrubWhole(std::string_view text) const {
  std::optional<std::string> changed = scrubWholeChanged(text);
  if (!changed) return Scrubbed{std::string(text), false};
  return Scrubbed{std::move(*changed), true};
}

Scrubbed Scrub(std::string_view text) { return defaultScrubber().Scrub(text); }

Status ScrubStream(std::FILE* in, std::FILE* out, const StreamLimits& limits) {
  return defaultScrubber().ScrubStream(in, out, limits);
}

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

void Prepare() { defaultScrubber().prefiltered(); }

}  // namespace wyrl::secretscan
