// The Vectorscan/Hyperscan adapter: many regular expressions compiled into one
// database and scanned in one pass, used as a prefilter. The only place that
// includes the library's headers; it owns the database and scratch handles.
//
// A prefilter database answers one question per pattern: may the pattern
// match somewhere in this text? "No" is exact (a pattern it does not report
// has no match); "yes" may be wrong and must be confirmed by the real engine.
// A compiled or loaded Database is immutable and safe to share between
// threads; each scanning thread uses scratch space of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::hyperscan {

struct Pattern {
  std::string expression;  // RE2/PCRE syntax the library accepts
  unsigned id = 0;         // what a scan reports for it
  // When set, a scan reports every offset where a match of the prefilter
  // form of the pattern ends (a superset of the pattern's own match ends);
  // otherwise only the first.
  bool everyEnd = false;
};

// Called for each reported match: the pattern's id and the offset just past
// the match's last byte.
using EndSink = void (*)(void* context, unsigned id, std::size_t end);

class Database {
 public:
  // Loads bytes written by Serialize. Fails (never crashes) on bytes that are
  // not a database, are cut short, or were built for a platform this one
  // cannot run.
  static Result<Database> Deserialize(std::string_view bytes);

  Result<std::string> Serialize() const;

  // Sets mayMatch[id] (resized to `ids`, cleared first) for every pattern
  // that may match somewhere in `text`, which must be valid UTF-8. Fails when
  // the library cannot scan (then nothing may be concluded from mayMatch).
  // `onEnd`, when given, is called for every report as well.
  Status Scan(std::string_view text, std::size_t ids, std::vector<char>& mayMatch,
              EndSink onEnd = nullptr, void* context = nullptr) const;

  struct Handle;  // the library's handle, opaque outside the adapter

 private:
  explicit Database(std::shared_ptr<const Handle> h) : handle_(std::move(h)) {}
  friend struct Compiler;
  std::shared_ptr<const Handle> handle_;
};

struct PrefilterBuild {
  Database database;
  std::vector<unsigned> rejected;  // ids of patterns the library could not take
};

// `expression` with every counted repetition whose upper bound is `from` or
// more left without it ("x{2,50}" and "x{20}" become "x{2,}" and "x{20,}"
// for a `from` of 10): a pattern that matches a superset of the
// expression's matches, ending wherever one of them ends. Counting up to
// long bounds, for every end, was a third of the rule file's database.
// Escapes, "\Q...\E" and character classes are copied as they are.
std::string UnboundedRepeats(std::string_view expression, std::size_t from);

// Compiles `patterns`, each in its UnboundedRepeats form (bounds from 10
// up), in prefilter mode (UTF-8, ASCII word and space classes,
// leftmost-first semantics are irrelevant to a prefilter) for a baseline
// x86-64 or the build host's generic target, so that a serialised database
// runs on any machine the program runs on. A pattern the library rejects is
// left out and listed; it fails only when nothing could be compiled at all.
Result<PrefilterBuild> CompilePrefilter(std::span<const Pattern> patterns);

// What CompilePrefilter compiles for `patterns`, as text: the library's
// version, the target, and each pattern's id, flags and compiled form. A
// build keeps a database it made before only while this is unchanged.
std::string PrefilterRecipe(std::span<const Pattern> patterns);

// Bounds on the length in bytes of a match of the library's prefilter form
// of `expression` (with its counted repetitions as they are), which bound
// the pattern's own matches too since that form matches a superset of them.
struct Widths {
  std::size_t min = 0;
  std::optional<std::size_t> max;  // none: unbounded
};
Result<Widths> PrefilterWidths(std::string_view expression);

}  // namespace wyrl::hyperscan
