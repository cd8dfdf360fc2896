// Secret scrubbing: every text that leaves the machine in a raw artifact
// passes through here. Secrets become "[REDACTED]", in two passes: the
// program's own seven patterns, each behind cheap keywords, then every secret
// the rule engine finds. JSON documents keep their structure: string values
// and member names are scrubbed, and a document with nothing to scrub keeps
// its bytes.
//
// The patterns and the rule engine are built on first use, once per process
// (nothing at start-up), and everything here is safe to call from several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/gitleaks/gitleaks.hpp"

namespace wyrl::secretscan {

inline constexpr std::string_view kRedacted = "[REDACTED]";

struct Scrubbed {
  std::string Text;
  bool Changed = false;
};

using KeySet = std::set<std::string, std::less<>>;

// The members a JSON scrub leaves alone: those named in `keys` among the
// members of the object the scope applies to (their values are not looked
// into at all), and, through `nested`, the scope of the value of a member
// (an object, or each object of a list). Members of objects no scope reaches
// are all scrubbed, whatever their names: a skip list meant for a document's
// envelope must not shelter secrets deep inside its payload.
struct SkipScope {
  SkipScope() = default;
  SkipScope(KeySet k) : keys(std::move(k)) {}  // NOLINT: a plain key set is a scope
  SkipScope(KeySet k, std::vector<std::pair<std::string, SkipScope>> n)
      : keys(std::move(k)), nested(std::move(n)) {}

  // The scope of member `name`'s value, or nullptr.
  const SkipScope* member(std::string_view name) const;

  KeySet keys;
  std::vector<std::pair<std::string, SkipScope>> nested;
};

// Member names already found free of secrets, remembered across the
// documents of one stream: a log's lines share a small vocabulary of names,
// and scrubbing each again would cost more than all the rest of a line.
// Long names (typically data, not schema) are not remembered, and the memo
// stops growing at a fixed size. One per stream; not for concurrent use.
class NameMemo {
 public:
  bool known(std::string_view name) const { return names_.contains(name); }
  void remember(std::string_view name) {
    if (name.size() <= kMaxName && names_.size() < kMaxNames) names_.emplace(name);
  }

 private:
  static constexpr std::size_t kMaxName = 64;
  static constexpr std::size_t kMaxNames = 4096;
  std::set<std::string, std::less<>> names_;
};

// The text with every secret replaced; Changed when its bytes differ.
Scrubbed Scrub(std::string_view text);

// The document with every string value and every member name scrubbed,
// except the members `skip` shelters; the input itself, unchanged, when
// nothing changed (or it is not JSON). Changed containers are re-encoded
// compact with sorted keys (a renamed member sorts under its new name).
// With a memo, names it knows are not scrubbed again and clean ones are added.
Scrubbed ScrubJSON(std::string_view raw, const SkipScope& skip, NameMemo* memo = nullptr);

// A log line no redaction rule applies to (JSON that is not an object, or
// not JSON at all: a foreign line, or one cut short): its secrets still go.
// JSON is scrubbed as a document with nothing sheltered, anything else as
// text. The new line, or nullopt when nothing changed.
std::optional<std::string> ScrubUnshapedLine(std::string_view line, bool isJSON,
                                             NameMemo* memo = nullptr);

// The distinct secrets the rule engine finds in `text`, in order of
// discovery, scanning long texts in overlapping windows.
std::vector<std::string> gitleaksSecrets(std::string_view text);

// Builds the rule set and loads the prefilter now rather than at the first
// scrub: a process that knows it will scrub can do it on a thread of its
// own while it reads its input. Safe from any thread, any number of times.
void Prepare();

// Window size and step of the rule-engine scan: consecutive windows share
// kWindowSize - kWindowStep bytes, so a secret up to that long is never cut.
inline constexpr std::size_t kWindowSize = 64 * 1024;
inline constexpr std::size_t kWindowStep = 60 * 1024;

struct Window {
  std::size_t start;
  std::size_t end;
  bool operator==(const Window&) const = default;
};

// The windows over a text of `size` bytes; the last one runs to the end.
std::vector<Window> scanWindows(std::size_t size);

class Prefilter;

// Sizes of the bounded buffers of a streamed scrub (tests make them tiny to
// force many cuts).
struct StreamLimits {
  std::size_t chunk = 256 * 1024;              // bytes read or cut at a time
  std::size_t segment = 16 * 1024;             // the own patterns run on pieces at least this long
  std::size_t inMemoryUpTo = 4 * 1024 * 1024;  // inputs up to this size are scrubbed whole
  std::size_t keptParts = 1 << 16;  // parts of the rows' output kept as places in the input
};

// Scrubs everything `in` holds to `out`: the bytes Scrub gives for the whole
// input, in memory that does not grow with it (see Scrubber::ScrubStream).
Status ScrubStream(std::FILE* in, std::FILE* out, const StreamLimits& limits = {});

// A scrubber drawing its rule engine from a given source. The package
// functions above use one whose source is the embedded rule file; tests and
// tools may use others. The source is called once, on first need; when it
// fails, a warning is logged once and only the own patterns are used.
//
// The prefilter source, when given, is called once after the detector is
// built, with its rules; it only saves time (the output is the same with or
// without one), so when it fails a warning is logged and every pattern runs.
class Scrubber {
 public:
  using DetectorSource = std::function<Result<const gitleaks::Detector*>()>;
  using PrefilterSource =
      std::function<Result<std::unique_ptr<const Prefilter>>(const gitleaks::Config&)>;

  explicit Scrubber(DetectorSource source, PrefilterSource prefilter = {});
  ~Scrubber();
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;

  Scrubbed Scrub(std::string_view text) const;
  // Scrub done the plain way: each own pattern over the entire text. The
  // reference every piecewise form must equal, byte for byte.
  Scrubbed ScrubWhole(std::string_view text) const;
  // Scrub of everything `in` holds, written to `out`. Inputs up to
  // limits.inMemoryUpTo are scrubbed in memory. A longer one is read in
  // bounded parts: in place when `in` is a regular file (from its position
  // to the end it has at the start; a file that changes size meanwhile is
  // an error), else from an unlinked temporary file (mode 0600, in $TMPDIR
  // or /tmp) it is copied to. The own patterns run piece by piece (the
  // input's keywords read only if a row needs them) and the rule engine
  // window by window over their output as it comes; the output is kept as
  // places in the input, with what the rows rewrote in a second temporary
  // file (up to limits.keptParts places; past them, everything goes to that
  // file), and read back once every secret is known, to replace them.
  Status ScrubStream(std::FILE* in, std::FILE* out, const StreamLimits& limits = {}) const;
  Scrubbed ScrubJSON(std::string_view raw, const SkipScope& skip, NameMemo* memo = nullptr) const;
  std::vector<std::string> gitleaksSecrets(std::string_view text) const;

  // Whether a prefilter is in use (built on first need).
  bool prefiltered() const;

 private:
  const gitleaks::Detector* detector() const;
  std::vector<std::string> gitleaksSecrets(std::string_view text,
                                           const gitleaks::RulePrefilter* prefilter) const;
  // The scrubbed text, or nullopt when scrubbing changes nothing (so callers
  // that keep the original need not copy it).
  std::optional<std::string> scrubChanged(std::string_view text) const;
  // scrubChanged for a text found `depth` levels deep inside strings that
  // hold JSON.
  std::optional<std::string> scrubChangedAt(std::string_view text, int depth) const;
  // The text, when it is a JSON object or array, with every secret its
  // decoded strings and member names hold replaced in place (the document
  // keeps its layout); nullopt when it is not JSON or nothing changed.
  std::optional<std::string> scrubEmbeddedJSON(std::string_view text, int depth) const;
  std::optional<std::string> scrubPlainChanged(std::string_view text) const;
  std::optional<std::string> scrubWholeChanged(std::string_view text) const;

  DetectorSource source_;
  PrefilterSource prefilterSource_;
  mutable std::once_flag once_;
  mutable const gitleaks::Detector* detector_ = nullptr;
  mutable std::unique_ptr<const Prefilter> prefilter_;
};

}  // namespace wyrl::secretscan
