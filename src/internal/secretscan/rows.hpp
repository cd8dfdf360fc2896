// The scrubber's own patterns run one after the other over a text, each on
// pieces of its input cut where none of its matches can cross (see
// patterns.hpp): over a whole text (applyRows), or over a text fed in parts,
// in memory that does not grow with it (RowChain). Every function here gives
// exactly the bytes the whole-text form gives; only the memory and the work
// differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitleaks/keyword_matcher.hpp"
#include "internal/secretscan/patterns.hpp"

namespace wyrl::secretscan {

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
