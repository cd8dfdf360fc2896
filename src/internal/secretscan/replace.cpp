#include "internal/secretscan/replace.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "internal/gitleaks/keyword_matcher.hpp"

namespace wyrl::secretscan {
namespace {

// Up to this many secrets the plain passes are cheaper than building an automaton.
constexpr std::size_t kSequentialUpTo = 8;

std::size_t findFrom(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* p = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  if (p == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(p) - text.data());
}

// True when `secret` could match bytes of an inserted marker: it contains the
// marker, lies inside it, begins with a tail of it or ends with a head of it.
bool touchesMarker(std::string_view secret, std::string_view marker) {
  if (secret.find(marker) != std::string_view::npos) return true;
  if (marker.find(secret) != std::string_view::npos) return true;
  const std::size_t limit = std::min(secret.size(), marker.size());
  for (std::size_t k = 1; k <= limit; ++k) {
    if (secret.substr(0, k) == marker.substr(marker.size() - k)) return true;
    if (secret.substr(secret.size() - k) == marker.substr(0, k)) return true;
  }
  return false;
}

}  // namespace

std::string replaceSecretsSequential(std::string_view text, const std::vector<std::string>& secrets,
                                     std::string_view marker) {
  std::string cur;
  std::string_view view = text;  // the text as rewritten so far
  for (const std::string& secret : secrets) {
    std::size_t pos = findFrom(view, secret, 0);
    if (pos == std::string_view::npos) continue;
    std::string next;
    next.reserve(view.size());
    std::size_t copied = 0;
    while (pos != std::string_view::npos) {
      next.append(view.substr(copied, pos - copied));
      next.append(marker);
      copied = pos + secret.size();
      pos = findFrom(view, secret, copied);
    }
    next.append(view.substr(copied));
    cur = std::move(next);
    view = cur;
  }
  if (view.data() == text.data()) return std::string(text);
  return cur;
}

std::string replaceSecrets(std::string_view text, const std::vector<std::string>& secrets,
                           std::string_view marker) {
  if (secrets.size() <= kSequentialUpTo) return replaceSecretsSequential(text, secrets, marker);
  for (const std::string& s : secrets) {
    if (touchesMarker(s, marker)) return replaceSecretsSequential(text, secrets, marker);
  }
  // No secret can match a marker's bytes, so the occurrences of a secret in
  // the rewritten text are exactly its occurrences in the original that no
  // earlier replacement overlapped.
  std::vector<std::vector<std::size_t>> starts(secrets.size());
  gitleaks::KeywordMatcher(secrets).ForEachOccurrence(
      text, [&](std::size_t end, std::size_t k) { starts[k].push_back(end - secrets[k].size()); });

  std::map<std::size_t, std::size_t> replaced;  // start -> end, disjoint
  auto overlaps = [&replaced](std::size_t b, std::size_t e) {
    auto it = replaced.lower_bound(e);  // first interval starting at or after e
    if (it == replaced.begin()) return false;
    --it;  // the last interval starting before e
    return it->second > b;
  };
  for (std::size_t k = 0; k < secrets.size(); ++k) {
    std::size_t free = 0;  // this secret's own matches do not overlap
    for (std::size_t b : starts[k]) {
      const std::size_t e = b + secrets[k].size();
      if (b < free || overlaps(b, e)) continue;
      replaced.emplace(b, e);
      free = e;
    }
  }
  if (replaced.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [b, e] : replaced) {
    out.append(text.substr(copied, b - copied));
    out.append(marker);
    copied = e;
  }
  out.append(text.substr(copied));
  return out;
}

struct SecretReplacer::Matcher {
  gitleaks::KeywordMatcher occurrences;
};

SecretReplacer::SecretReplacer(const std::vector<std::string>& secrets, std::string_view marker,
                               std::size_t chunk, Emit emit)
    : secrets_(secrets),
      marker_(marker),
      chunk_(std::max<std::size_t>(chunk, 1)),
      emit_(std::move(emit)),
      sequential_(false) {
  for (const std::string& s : secrets_) {
    longest_ = std::max(longest_, s.size());
    sequential_ = sequential_ || touchesMarker(s, marker_);
  }
  if (sequential_) {
    carry_.resize(secrets_.size());
  } else if (!secrets_.empty()) {
    matcher_ = std::make_unique<Matcher>(Matcher{gitleaks::KeywordMatcher(secrets_)});
  }
}

SecretReplacer::~SecretReplacer() = default;

void SecretReplacer::feed(std::string_view data) {
  if (data.empty()) return;
  if (secrets_.empty()) {
    emit_(data);
  } else if (sequential_) {
    push(0, data, false);
  } else {
    pending_.append(data);
    if (pending_.size() >= chunk_) cutAndReplace(false);
  }
}

void SecretReplacer::finish() {
  if (secrets_.empty()) return;
  if (sequential_) {
    push(0, {}, true);
  } else {
    cutAndReplace(true);
  }
}

// Pass `pass` replaces secret `pass` as replaceSecretsSequential does: its
// leftmost non-overlapping occurrences in the text the earlier passes
// produced. An occurrence may begin in the last size - 1 bytes seen, so
// those wait for the next part.
void SecretReplacer::push(std::size_t pass, std::string_view data, bool atEnd) {
  if (pass == secrets_.size()) {
    if (!data.empty()) emit_(data);
    return;
  }
  const std::string& secret = secrets_[pass];
  std::string text = std::move(carry_[pass]);
  text.append(data);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = findFrom(text, secret, 0); pos != std::string_view::npos;
       pos = findFrom(text, secret, copied)) {
    out.append(text, copied, pos - copied);
    out.append(marker_);
    copied = pos + secret.size();
  }
  std::size_t keep = text.size();
  if (!atEnd && text.size() >= secret.size() - 1) keep = text.size() - (secret.size() - 1);
  if (!atEnd && text.size() < secret.size() - 1) keep = 0;
  keep = std::max(keep, copied);
  out.append(text, copied, keep - copied);
  carry_[pass] = text.substr(keep);
  push(pass + 1, out, false);
  if (atEnd) push(pass + 1, {}, true);
}

// No secret can match a marker's bytes, so the occurrences replaced in the
// whole text are among the occurrences in the original: a cut no original
// occurrence crosses splits the text into pieces that replaceSecrets handles
// alone with the same result. A cut at most size - longest + 1 sees every
// occurrence that could cross it.
void SecretReplacer::cutAndReplace(bool atEnd) {
  std::size_t cut = pending_.size();
  if (!atEnd) {
    cut = pending_.size() + 1 > longest_ ? pending_.size() + 1 - longest_ : 0;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    matcher_->occurrences.ForEachOccurrence(pending_, [&](std::size_t end, std::size_t k) {
      spans.emplace_back(end - secrets_[k].size(), end);
    });
    std::sort(spans.begin(), spans.end());
    // Occurrences that overlap form groups; a cut inside a group moves to its start.
    for (std::size_t i = 0; i < spans.size() && spans[i].first < cut;) {
      const std::size_t start = spans[i].first;
      std::size_t end = spans[i].second;
      for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
      if (start < cut && cut < end) {
        cut = start;
        break;
      }
    }
    if (cut == 0) return;  // no cut yet: the piece grows
  }
  emit_(replaceSecrets(std::string_view(pending_).substr(0, cut), secrets_, marker_));
  pending_.erase(0, cut);
}

}  // namespace wyrl::secretscan
