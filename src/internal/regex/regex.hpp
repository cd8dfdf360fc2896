// The program's regular expressions: RE2 syntax, leftmost-first matching, with
// the semantics of Go's regexp package (which the secret rules and the
// scrubber's own patterns were written for): successive matches iterate as
// Go's FindAll does, and a byte that is not valid UTF-8 is one U+FFFD
// character (so "." and negated classes match it, as in Go; RE2 alone would
// not). The RE2 adapter: the only place that includes RE2. A compiled Regexp is
// immutable and safe to share between threads; copies share the program.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace re2 {
class RE2;
}

namespace wyrl::regex {

struct MatchSpan {
  std::size_t start;
  std::size_t end;
  bool operator==(const MatchSpan&) const = default;
};

// A text prepared for matching: when it holds invalid UTF-8, the patterns see
// a copy with each invalid byte replaced by U+FFFD, and offsets are mapped
// back, so every reported offset is one of the original text. Preparing once
// lets many patterns run over the same text; the text must outlive this.
class MatchText {
 public:
  explicit MatchText(std::string_view text);

  std::string_view original() const { return original_; }
  // What the patterns run over: the text itself when it is valid UTF-8.
  std::string_view subject() const;
  // The original offset of a subject offset on a character boundary.
  std::size_t toOriginal(std::size_t subjectOffset) const;

 private:
  std::string_view original_;
  std::optional<std::string> repaired_;
  std::vector<std::size_t> replacements_;  // subject offsets of each U+FFFD put in
};

class Regexp {
 public:
  // Fails with RE2's description of the problem.
  static Result<Regexp> Compile(std::string_view pattern);

  const std::string& Pattern() const;
  // Number of capture groups (not counting the whole match).
  int NumGroups() const;

  // True when the pattern matches somewhere in `text`.
  bool MatchString(std::string_view text) const;

  // Every successive non-overlapping match, left to right, as Go's
  // FindAllStringIndex reports them: after an empty match the search moves on
  // by one character, and an empty match right after a match is skipped.
  // `visit` returns false to stop early.
  void ForEachMatch(const MatchText& text,
                    const std::function<bool(const MatchSpan&)>& visit) const;
  // The same iteration, searching only inside `regions`: subject offsets of
  // `text`, sorted, not overlapping, each [start, end] searched with the whole
  // text as context (\b, ^ and $ see the bytes around it). It reports what
  // ForEachMatch reports whenever the pattern cannot match the empty string
  // and every match ForEachMatch would report lies inside one region: the
  // search from any point before such a match finds that match first.
  void ForEachMatchWithin(const MatchText& text, std::span<const MatchSpan> regions,
                          const std::function<bool(const MatchSpan&)>& visit) const;
  std::vector<MatchSpan> FindAll(std::string_view text) const;

  // The leftmost match and its groups (index 0 is the whole match), as views
  // of `text`; a group that did not take part is nullopt. Empty result when
  // there is no match.
  std::vector<std::optional<std::string_view>> FindSubmatch(std::string_view text) const;

  // Go's ReplaceAllString: every match replaced by `tmpl` with "$1", "${1}"
  // expanded to the group's text and "$$" to "$". Returns false, leaving
  // `out` alone, when nothing matches.
  bool ReplaceAll(std::string_view text, std::string_view tmpl, std::string& out) const;

 private:
  explicit Regexp(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace wyrl::regex
