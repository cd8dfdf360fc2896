#include "internal/gitleaks/regexp.hpp"

#include <re2/re2.h>

#include <cctype>

#include "internal/common/strutil.hpp"

namespace wyrl::gitleaks {
namespace {

// Large rules (the generic one, the YAML ones) need more than RE2's default
// budget to keep their DFA cached over a 64 KiB text; without it RE2 falls
// back to its much slower NFA. Memory is only taken as states are built.
constexpr int64_t kMaxMem = int64_t{64} << 20;

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Expands a Go replacement template for one match: "$name" takes the longest
// run of letters, digits and underscores, "${name}" the braced name; only
// numeric names are groups here (the program's patterns use no named groups),
// others expand to nothing, as Go does for names that are not groups.
void expand(std::string& out, std::string_view tmpl, const re2::StringPiece* groups,
            int ngroups) {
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
      while (j < tmpl.size() && (std::isalnum(static_cast<unsigned char>(tmpl[j])) ||
                                 tmpl[j] == '_')) {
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

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxMem);
  auto re = std::make_shared<const RE2>(piece(pattern), options);
  if (!re->ok()) return fail(re->error());
  return Regexp(std::move(re));
}

const std::string& Regexp::Pattern() const { return re_->pattern(); }

int Regexp::NumGroups() const { return re_->NumberOfCapturingGroups(); }

bool Regexp::MatchString(std::string_view text) const {
  return re_->Match(piece(text), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

void Regexp::ForEachMatch(std::string_view text,
                          const std::function<bool(const MatchSpan&)>& visit) const {
  std::size_t pos = 0;
  std::ptrdiff_t prevEnd = -1;
  const re2::StringPiece input = piece(text);
  while (pos <= text.size()) {
    re2::StringPiece m;
    // Matching within the whole input keeps the context for \b and ^ at pos.
    if (!re_->Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) return;
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t end = start + m.size();
    bool accept = true;
    if (end == pos) {
      // An empty match: never one right after the previous match, and always
      // move on by one character so the search ends.
      if (static_cast<std::ptrdiff_t>(start) == prevEnd) accept = false;
      std::size_t width = 1;
      if (pos < text.size()) common::DecodeRune(text, pos, width);
      pos += width;
    } else {
      pos = end;
    }
    prevEnd = static_cast<std::ptrdiff_t>(end);
    if (accept && !visit(MatchSpan{start, end})) return;
  }
}

std::vector<MatchSpan> Regexp::FindAll(std::string_view text) const {
  std::vector<MatchSpan> out;
  ForEachMatch(text, [&out](const MatchSpan& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::vector<std::optional<std::string_view>> Regexp::FindSubmatch(std::string_view text) const {
  const int n = 1 + re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  if (!re_->Match(piece(text), 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return {};
  std::vector<std::optional<std::string_view>> out;
  out.reserve(groups.size());
  for (const re2::StringPiece& g : groups) {
    if (g.data() == nullptr) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::string_view(g.data(), g.size()));
    }
  }
  return out;
}

bool Regexp::ReplaceAll(std::string_view text, std::string_view tmpl, std::string& out) const {
  const int n = 1 + re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  const re2::StringPiece input = piece(text);
  std::string result;
  std::size_t copied = 0;
  bool any = false;
  ForEachMatch(text, [&](const MatchSpan& m) {
    // Groups come from matching the found span again, anchored at both ends,
    // within the full input so that context assertions see the same bytes.
    if (!re_->Match(input, m.start, m.end, RE2::ANCHOR_BOTH, groups.data(), n)) return true;
    if (!any) {
      result.reserve(text.size());
      any = true;
    }
    result.append(text.substr(copied, m.start - copied));
    expand(result, tmpl, groups.data(), n);
    copied = m.end;
    return true;
  });
  if (!any) return false;
  result.append(text.substr(copied));
  out = std::move(result);
  return true;
}

}  // namespace wyrl::gitleaks

