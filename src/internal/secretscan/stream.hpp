// The scrubber's own patterns applied piece by piece, and the pieces of a
// streamed scrub. Every function here gives exactly the bytes the whole-text
// form gives; only the memory and the work differ.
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
#include <functional>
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

// Whether a row may run: only when one of its keywords occurs in the
// lowercased input. Finding that out means a pass over the whole input, and
// most rows never rewrite anything, so it is decided only for a row that
// rewrites a piece, and mostly from that piece alone.
//
// A keyword found in the lowercased piece is found in the lowercased input:
// the piece is part of the row's input, which is the input as earlier rows
// rewrote it, and a rewrite keeps a prefix of the match (its leading groups)
// and puts "[REDACTED]" and then nothing but bytes that end the match in
// place of the rest. A keyword occurrence in the rewritten text either lies
// within bytes that were adjacent in the input, or touches the inserted
// bytes: it would then hold "[", "]" or a byte after the marker, or lie
// within "REDACTED", and no keyword does (the table's tests hold it to that).
// Lowercasing decodes each valid UTF-8 sequence the same wherever it stands,
// so cutting or splicing never makes a keyword appear either.
//
// Only when the piece holds none of the row's keywords is the whole input
// searched, once for all rows, through `wholeInput`.
class RowGate {
 public:
  // Sets hits[k] for every keyword k of the matcher found in the lowercased input.
  using Source = std::function<void(std::vector<bool>& hits)>;
  RowGate(const OwnPatterns& own, Source wholeInput);

  // Whether `row`, having rewritten `piece` of its input, may run.
  bool admits(const OwnPattern& row, std::string_view piece);
  // Whether `row` is known to be barred from running.
  bool barred(const OwnPattern& row) const { return state_[row.spec] == kBarred; }

 private:
  enum : unsigned char { kUnknown, kAdmitted, kBarred };
  const OwnPatterns& own_;
  Source wholeInput_;
  std::vector<unsigned char> state_;  // per row of the table
  bool searched_ = false;
  std::vector<bool> hits_;
};

// The rows applied one after the other to a whole text, each on pieces of
// at least `segment` bytes cut around the places its anchor accepts, as far
// as `gate` admits them. Sets `out` and returns true when a row rewrote
// something (a new text is built only then).
bool applyRows(const OwnPatterns& own, RowGate& gate, std::size_t segment, std::string_view text,
               std::string& out);

// Where a part of the text handed from row to row stands in the text fed to
// the chain: the offset of its first byte when its bytes are the fed bytes
// at that offset, kRewritten when they are not known to be (a row rewrote
// them).
inline constexpr std::uint64_t kRewritten = ~std::uint64_t{0};

using Emit = std::function<void(std::string_view data, std::uint64_t origin)>;

// The rows applied one after the other as far as `gate` admits them, each
// on pieces of at least `segment` bytes of its input: feed the text in any
// number of parts, then finish; the result comes out through `emit` in
// order, each part with its origin (a part a row rewrote comes out with only
// the bytes that differ marked kRewritten). Memory stays near `segment` per
// row unless a row finds no boundary (one line longer than any segment
// holding no whitespace, or a PEM block without its END): then its piece
// grows until one turns up.
//
// The text fed is searched once, for every row at the same time, for the
// places where a row's anchor may stand (its sixteen-lane test, which reads
// only a few bytes around the place); a row then examines a piece of bytes
// it got unchanged only from the first such place in it, and passes a piece
// holding none on without looking at it.
class RowChain {
 public:
  RowChain(const OwnPatterns& own, RowGate& gate, std::size_t segment, Emit emit);
  void feed(std::string_view data);
  void finish();

 private:
  struct Stage {
    const OwnPattern* row;
    std::string pending;        // text not yet split off
    std::size_t rewritten = 0;  // pending[0, rewritten) is not known to be fed bytes
    std::uint64_t origin = 0;   // the fed offset of pending[rewritten]
    CutState cut;               // the search for the next cut in it
  };
  // A text a stage works on: text[0, rewritten) not known to be fed bytes,
  // the rest the fed bytes from `origin` on.
  struct Mapped {
    std::string_view text;
    std::size_t rewritten;
    std::uint64_t origin;
  };
  void push(std::size_t stage, std::string_view data, std::uint64_t origin, bool atEnd);
  // Runs the stage's row on the pieces of `m` it can cut and passes them
  // on; returns where the rest, not cut yet, begins.
  std::size_t work(std::size_t stage, const Mapped& m, bool atEnd);
  // Holds text[from, end) of `m` as the stage's pending text.
  static void keep(Stage& s, const Mapped& m, std::size_t from);
  // Passes text[from, to) on to `stage` with its origins.
  void pass(std::size_t stage, const Mapped& m, std::size_t from, std::size_t to);
  // Whether the stage's row may match text[from, to) of `m`.
  bool mayMatch(std::size_t stage, const Mapped& m, std::size_t from, std::size_t to);
  // Lists the places of `data`, the next part fed, where anchors may stand.
  void note(std::string_view data, bool atEnd);

  std::vector<Stage> stages_;
  RowGate& gate_;
  std::size_t segment_;
  Emit emit_;
  // For each row of the table, the fed offsets where its anchor may stand,
  // in order, from the first its stage has not examined yet: every place
  // from unlisted_[row] up to `judged_` is listed or holds no anchor of the
  // row (the list of a row whose places pile up is dropped, and unlisted_
  // moved past them).
  std::vector<std::deque<std::uint64_t>> places_;
  std::vector<std::uint64_t> unlisted_;
  static constexpr std::size_t kMaxPlaces = 1 << 16;
  std::uint64_t fed_ = 0;
  std::uint64_t judged_ = 0;
  std::string tail_;  // the last fed bytes, for the places near the end of a part
};

// Accumulates which keywords of `matcher` occur in a text given in
// consecutive parts: hits[k] is set when keyword k occurs in the lowercased
// whole, exactly as one FindInLowercased over it would tell. Keywords must
// be shorter than 16 characters.
class KeywordGate {
 public:
  explicit KeywordGate(const gitleaks::KeywordMatcher& matcher);
  void feed(std::string_view data);
  const std::vector<bool>& hits() const { return hits_; }

 private:
  const gitleaks::KeywordMatcher& matcher_;
  std::vector<bool> hits_;
  std::vector<bool> part_;
  std::string tail_;  // the end of the text so far, where a keyword may begin
};

}  // namespace wyrl::secretscan
