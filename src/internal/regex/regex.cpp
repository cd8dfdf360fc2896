#include "internal/regex/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/utf8/utf8.hpp"

namespace wyrl::regex {
namespace {

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Expands a Go replacement template for one match: "$name" takes the longest
// run of letters, digits and underscores, "${name}" the braced name; only
// numeric names are groups here (the program's patterns use no named groups),
// others expand to nothing, as Go does for names that are not groups.
void expand(std::string& out, std::string_view tmpl, const re2::StringPiece* groups, int ngroups) {
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char ch = tmpl[i];
    if (ch != '$' || i + 1 >= tmpl.size()) {
      out.push_back(ch);
      ++i;
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    std::string_view name;
    std::size_t after = i + 1;
    if (tmpl[i + 1] == '{') {
      const std::size_t close = tmpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back('$');  // malformed: Go copies the '$' literally
        ++i;
        continue;
      }
      name = tmpl.substr(i + 2, close - (i + 2));
      after = close + 1;
    } else {
      std::size_t j = i + 1;
      while (j < tmpl.size() &&
             (std::isalnum(static_cast<unsigned char>(tmpl[j])) || tmpl[j] == '_')) {
        ++j;
      }
      name = tmpl.substr(i + 1, j - (i + 1));
      after = j;
    }
    if (name.empty()) {
      out.push_back('$');
      ++i;
      continue;
    }
    bool numeric = true;
    int index = 0;
    for (char d : name) {
      if (d < '0' || d > '9' || index > 100000) {
        numeric = false;
        break;
      }
      index = index * 10 + (d - '0');
    }
    if (numeric && index < ngroups && groups[index].data() != nullptr) {
      out.append(groups[index].data(), groups[index].size());
    }
    i = after;
  }
}

// The offset of the first byte at or after `from` that is not part of valid
// UTF-8 (by Go's rules), or npos.
std::size_t firstInvalid(std::string_view s, std::size_t from) {
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 1;
    if (utf8::InvalidAt(s, i, width)) return i;
    i += width;
  }
  return std::string_view::npos;
}

}  // namespace

MatchText::MatchText(std::string_view text) : original_(text) {
  std::size_t bad = firstInvalid(text, 0);
  if (bad == std::string_view::npos) return;
  std::string repaired;
  repaired.reserve(text.size() + 64);
  std::size_t copied = 0;
  while (bad != std::string_view::npos) {
    repaired.append(text.substr(copied, bad - copied));
    replacements_.push_back(repaired.size());
    repaired += "\xEF\xBF\xBD";
    copied = bad + 1;
    bad = firstInvalid(text, copied);
  }
  repaired.append(text.substr(copied));
  repaired_ = std::move(repaired);
}

std::string_view MatchText::subject() const {
  return repaired_ ? std::string_view(*repaired_) : original_;
}

std::size_t MatchText::toOriginal(std::size_t subjectOffset) const {
  if (replacements_.empty()) return subjectOffset;
  // Each U+FFFD that ends at or before the offset stands for one byte, not three.
  const auto before = static_cast<std::size_t>(
      std::lower_bound(replacements_.begin(), replacements_.end(), subjectOffset) -
      replacements_.begin());
  return subjectOffset - 2 * before;
}

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(piece(pattern), options);
  if (!re->ok()) return fail(re->error());
  return Regexp(std::move(re));
}

const std::string& Regexp::Pattern() const { return re_->pattern(); }

int Regexp::NumGroups() const { return re_->NumberOfCapturingGroups(); }

bool Regexp::MatchString(std::string_view text) const {
  const MatchText t(text);
  const std::string_view subject = t.subject();
  return re_->Match(piece(subject), 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
}

namespace {

// Go's FindAll iteration over the subject, in subject offsets, searching
// from `pos` for matches that end by `limit`; `pos` and `prevEnd` carry the
// iteration from one call to the next. False when `visit` stopped it.
template <class F>
bool forEachSubjectMatch(const RE2& re, std::string_view subject, std::size_t limit,
                         std::size_t& pos, std::ptrdiff_t& prevEnd, F&& visit) {
  const re2::StringPiece input = piece(subject);
  while (pos <= limit) {
    re2::StringPiece m;
    // Matching within the whole input keeps the context for \b, ^ and $ at
    // both ends of the searched range.
    if (!re.Match(input, pos, limit, RE2::UNANCHORED, &m, 1)) return true;
    const auto start = static_cast<std::size_t>(m.data() - subject.data());
    const std::size_t end = start + m.size();
    bool accept = true;
    if (end == pos) {
      // An empty match: never one right after the previous match, and always
      // move on by one character so the search ends.
      if (static_cast<std::ptrdiff_t>(start) == prevEnd) accept = false;
      std::size_t width = 1;
      if (pos < subject.size()) utf8::DecodeAt(subject, pos, width);
      pos += width;
    } else {
      pos = end;
    }
    prevEnd = static_cast<std::ptrdiff_t>(end);
    if (accept && !visit(start, end)) return false;
  }
  return true;
}

template <class F>
void forEachSubjectMatch(const RE2& re, std::string_view subject, F&& visit) {
  std::size_t pos = 0;
  std::ptrdiff_t prevEnd = -1;
  forEachSubjectMatch(re, subject, subject.size(), pos, prevEnd, std::forward<F>(visit));
}

}  // namespace

void Regexp::ForEachMatch(const MatchText& text,
                          const std::function<bool(const MatchSpan&)>& visit) const {
  forEachSubjectMatch(*re_, text.subject(), [&](std::size_t start, std::size_t end) {
    return visit(MatchSpan{text.toOriginal(start), text.toOriginal(end)});
  });
}

void Regexp::ForEachMatchWithin(const MatchText& text, std::span<const MatchSpan> regions,
                                const std::function<bool(const MatchSpan&)>& visit) const {
  const std::string_view subject = text.subject();
  std::size_t pos = 0;
  std::ptrdiff_t prevEnd = -1;
  for (const MatchSpan& r : regions) {
    const std::size_t limit = std::min(r.end, subject.size());
    pos = std::max(pos, r.start);
    if (pos > limit) continue;
    const bool more =
        forEachSubjectMatch(*re_, subject, limit, pos, prevEnd, [&](std::size_t s, std::size_t e) {
          return visit(MatchSpan{text.toOriginal(s), text.toOriginal(e)});
        });
    if (!more) return;
  }
}

std::vector<MatchSpan> Regexp::FindAll(std::string_view text) const {
  std::vector<MatchSpan> out;
  ForEachMatch(MatchText(text), [&out](const MatchSpan& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::vector<std::optional<std::string_view>> Regexp::FindSubmatch(std::string_view text) const {
  const MatchText t(text);
  const std::string_view subject = t.subject();
  const int n = 1 + re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  if (!re_->Match(piece(subject), 0, subject.size(), RE2::UNANCHORED, groups.data(), n)) {
    return {};
  }
  std::vector<std::optional<std::string_view>> out;
  out.reserve(groups.size());
  for (const re2::StringPiece& g : groups) {
    if (g.data() == nullptr) {
      out.emplace_back(std::nullopt);
      continue;
    }
    const auto b = static_cast<std::size_t>(g.data() - subject.data());
    const std::size_t ob = t.toOriginal(b);
    out.emplace_back(text.substr(ob, t.toOriginal(b + g.size()) - ob));
  }
  return out;
}

bool Regexp::ReplaceAll(std::string_view text, std::string_view tmpl, std::string& out) const {
  const MatchText t(text);
  const std::string_view subject = t.subject();
  const int n = 1 + re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  std::vector<re2::StringPiece> originals(static_cast<std::size_t>(n));
  const re2::StringPiece input = piece(subject);
  std::string result;
  std::size_t copied = 0;
  bool any = false;
  forEachSubjectMatch(*re_, subject, [&](std::size_t start, std::size_t end) {
    // Groups come from matching the found span again, anchored at both ends,
    // within the full input so that context assertions see the same bytes.
    if (!re_->Match(input, start, end, RE2::ANCHOR_BOTH, groups.data(), n)) return true;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].data() == nullptr) {
        originals[g] = re2::StringPiece();
        continue;
      }
      const auto b = static_cast<std::size_t>(groups[g].data() - subject.data());
      const std::size_t ob = t.toOriginal(b);
      originals[g] = piece(text.substr(ob, t.toOriginal(b + groups[g].size()) - ob));
    }
    if (!any) {
      result.reserve(text.size());
      any = true;
    }
    const std::size_t ostart = t.toOriginal(start);
    result.append(text.substr(copied, ostart - copied));
    expand(result, tmpl, originals.data(), n);
    copied = t.toOriginal(end);
    return true;
  });
  if (!any) return false;
  result.append(text.substr(copied));
  out = std::move(result);
  return true;
}

}  // namespace wyrl::regex
