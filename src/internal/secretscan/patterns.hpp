// The scrubber's own patterns: the table of rows (expression, replacement,
// keywords), each row's anchor (a cheap test every match holds a place of,
// scanned sixteen bytes at a time) and its reach (where its matches can
// cross a place in the text, so where a text may be cut for it).
//
// A row's matches are confined by what they can contain: the URL, token and
// key rows never hold whitespace, the "name = value" and bearer rows hold it
// only in a run of whitespace next to ":"/"=" or after "bearer", and a PEM
// block holds anything up to its END line. So a text splits, for each row,
// at places no match can cross, and the row run on each piece alone gives
// what it gives on the whole. Each row splits its own input (the previous
// row's output), so no reasoning about how other rows rewrite is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitleaks/keyword_matcher.hpp"
#include "internal/gitleaks/lazy_regexp.hpp"

namespace wyrl::secretscan {

// Where a row's matches can reach across a place in the text (see
// rowBoundary).
enum class Reach {
  Word,       // never over ASCII other than letters, digits, "_", "-", "."
  NoSpace,    // never over whitespace
  Separator,  // over whitespace only next to ":" or "="
  Bearer,     // over whitespace only right after "bearer"
  Pem,        // over anything between a BEGIN and its END line
};

// Every match of a pattern holds an anchor: a place that a cheap test,
// reading only bytes of the match, accepts. anchor(text, from) is the first
// place at or after `from` the test accepts, or npos; it may accept places
// no match holds, never miss one a match holds. So a text (or a piece of
// one) without an accepted place holds no match.
using AnchorFn = std::size_t (*)(std::string_view text, std::size_t from);

struct PatternSpec {
  std::string_view pattern;
  std::string_view replacement;
  std::vector<std::string_view> keywords;  // lowercase
  Reach reach;
  AnchorFn anchor;
};

// The own patterns, applied in this order. Each runs only when one of its
// keywords occurs in the lowercased input.
const std::vector<PatternSpec>& patternSpecs();

// A row's expression, compiled the first time a row has a piece to run it
// on: most processes that scrub never get that far for most rows.
class RowRegexp {
 public:
  explicit RowRegexp(std::string pattern)
      : lazy_(gitleaks::LazyRegexp::Deferred(std::move(pattern))) {}
  // As regex::Regexp::ReplaceAll; false when the pattern does not compile.
  bool ReplaceAll(std::string_view text, std::string_view tmpl, std::string& out) const;

 private:
  gitleaks::LazyRegexp lazy_;
};

struct OwnPattern {
  RowRegexp regex;
  std::string replacement;
  std::vector<std::size_t> keywords;  // indices into the matcher's keywords
  std::size_t spec = 0;               // row of the table
  Reach reach = Reach::Word;
  AnchorFn anchor = nullptr;

  // False when `text` surely holds no match.
  bool mayMatch(std::string_view text) const;
};

// For each row of the table whose bit is set in `rows`, the place its
// anchor first accepts in `text` (anchor(text, 0)), found in one pass for
// all of them; npos for the others.
std::vector<std::size_t> firstAnchors(std::string_view text, unsigned rows);

struct OwnPatterns {
  std::vector<OwnPattern> rows;
  gitleaks::KeywordMatcher matcher;  // over every row's keywords
};

const OwnPatterns& ownPatterns();

// How far the search for a cut has gone in a text that had no cut yet, so
// that a search over the same text grown longer goes on from there.
struct CutState {
  std::size_t resume = 0;                         // no cut before this
  std::size_t runStart = std::string_view::npos;  // an unfinished whitespace run
  std::size_t runEnd = 0;
  bool open = false;  // inside a PEM block
  std::size_t beginFrom = 0;
  std::size_t endFrom = 0;
};

// The first place p >= minEnd (0 < p <= text.size()) where `text`, which
// begins at a place no match of the row crosses, splits so that no match of
// the row crosses p and the row run on text[0, p) and on what follows gives
// what it gives on the whole. npos when no such place is known yet, which
// needs more text after the end; with atEnd, the end of the text then.
// `state` starts empty for a text and is kept while the same text grows.
std::size_t rowBoundary(Reach reach, std::string_view text, std::size_t minEnd, bool atEnd,
                        CutState& state);

// The last place c in (floor, limit] where `text` splits so that no match of
// a row of this reach crosses c, or floor when none is known. Judged from
// the bytes around c alone, which a PEM block's reach cannot be (floor
// then).
std::size_t lastCutBefore(Reach reach, std::string_view text, std::size_t floor, std::size_t limit);

// The exact test of row `row`'s anchor at one place: whether it accepts
// place `at` of `text` (the test anchor() applies place by place).
using AnchorTest = bool (*)(std::string_view text, std::size_t at);
AnchorTest anchorTest(std::size_t row);

// For each row of the table whose bit is set in `rows`, appends to
// places[row] the offsets at + i, for i below `count`, where the row's
// sixteen-lane test holds at p + i: every place its anchor accepts, and
// maybe others. Reads from p - 1 to p + count + 19, rounded up to whole
// lanes.
void listAnchorPlaces(const char* p, std::size_t count, std::uint64_t at, unsigned rows,
                      std::vector<std::deque<std::uint64_t>>& places);

}  // namespace wyrl::secretscan
