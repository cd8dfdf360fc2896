// The one-pass prefilter of scrubbing: every rule pattern and every own
// pattern in one multi-pattern database. One scan of a text tells which
// patterns may match in it; the others are not run, which is where almost
// all the time of scrubbing went. Findings stay exactly what the patterns
// alone find: a pattern is skipped only when the database proves it has no
// match, and whatever the database cannot judge runs as before.
//
// The database for the embedded rule file is compiled when the program is
// built and embedded in it (compiling takes far longer than a process that
// scrubs one hook's text may spend); loading checks that it was built from
// exactly the patterns in use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/gitleaks/gitleaks.hpp"
#include "internal/hyperscan/hyperscan.hpp"

namespace wyrl::secretscan {

// The serialised prefilter built into the program for the embedded rule
// file (empty in the build tool that produces it).
extern const std::string_view kEmbeddedPrefilter;

// The own patterns' expressions, in the order they are applied.
std::vector<std::string_view> ownPatternExpressions();

// The database's patterns for a rule set: rule i (file order) has id i, own
// pattern j has id rules + j. Every end of a rule's candidate matches is
// reported; an own pattern's first only.
std::vector<hyperscan::Pattern> prefilterPatterns(const gitleaks::Config& config);

// FNV-1a over the ids, reporting modes and expressions: a database is used
// only with the patterns it was built from.
std::uint64_t prefilterFingerprint(std::span<const hyperscan::Pattern> patterns);

// The first bytes of a serialised prefilter (format version 3). Its header
// holds common::Checksum64 of the rules' widths; the database carries a
// checksum of its own, which the library checks when loading it.
inline constexpr std::string_view kPrefilterMagic{"WYRLPF\x03\x00", 8};

class Prefilter final : public gitleaks::RulePrefilter {
 public:
  // For `config`'s rules, from the bytes of Serialize for the same
  // patterns. Fails (never crashes) on bytes cut short or damaged, on a
  // prefilter built from other patterns or by another library version.
  static Result<Prefilter> Load(const gitleaks::Config& config, std::string_view bytes);
  // Compiles the database now (slow: seconds). Patterns the library cannot
  // take always run.
  static Result<Prefilter> Compile(const gitleaks::Config& config);

  // A header (format, pattern fingerprint, the ids that always run, a
  // checksum), the rules' widths and the database, for Load.
  Result<std::string> Serialize() const;

  std::size_t rules() const { return rules_; }
  std::size_t ids() const { return ids_; }
  const std::vector<unsigned>& alwaysRun() const { return alwaysRun_; }

  // mayMatch gets ids() entries: the rules, then the own patterns. False
  // (nothing known) for a text holding a character the database and the
  // patterns could judge differently, or when the scan fails.
  bool MayMatch(std::string_view subject, std::vector<char>& mayMatch) const override;
  // The database reports every end of a rule's candidate matches; with a
  // bound on the length of the rule's matches, each end gives a region that
  // holds the match. A rule is narrowed only when its pattern cannot match
  // the empty string and its ends were not too many to keep.
  bool MayMatchWithin(std::string_view subject, std::vector<char>& mayMatch,
                      gitleaks::RuleRegions& regions) const override;

  // Per rule, the longest match in bytes its regions allow for:
  // kNotNarrowed, kUnbounded (regions start at the text's start) or a length.
  static constexpr std::uint32_t kNotNarrowed = 0;
  static constexpr std::uint32_t kUnbounded = 0xffffffffu;
  const std::vector<std::uint32_t>& widths() const { return widths_; }

 private:
  Prefilter(hyperscan::Database db, std::size_t rules, std::size_t ids,
            std::vector<unsigned> alwaysRun, std::vector<std::uint32_t> widths,
            std::uint64_t fingerprint);
  bool answer(std::string_view subject, std::vector<char>& mayMatch,
              gitleaks::RuleRegions* regions) const;

  hyperscan::Database database_;
  std::size_t rules_;
  std::size_t ids_;
  std::vector<unsigned> alwaysRun_;    // ids the library could not compile
  std::vector<std::uint32_t> widths_;  // per rule
  std::uint64_t fingerprint_;
};

// The prefilter of the embedded database for the default rule set.
Result<std::unique_ptr<const Prefilter>> EmbeddedPrefilter(const gitleaks::Config& config);

}  // namespace wyrl::secretscan
