#include "internal/secretscan/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "internal/logger/logger.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/replace.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::secretscan {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// RE2's \s.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// A character of a PEM BEGIN or END line: "-", space, A-Z, 0-9.
bool isPemByte(char c) {
  return c == '-' || c == ' ' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isPemClass(char c) { return c == ' ' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII letters compared in any case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `a` against a lowercase word, ASCII letters in any case.
bool equalsFold(std::string_view a, std::string_view lowerWord) {
  if (a.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lowerWord[i]) return false;
  }
  return true;
}

std::size_t find(std::string_view text, std::string_view needle, std::size_t from) {
  if (from >= text.size()) return npos;
  const void* p = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  if (p == nullptr) return npos;
  return static_cast<std::size_t>(static_cast<const char*>(p) - text.data());
}

// The first occurrence of `needle` within text[from, limit), or npos.
std::size_t findWithin(std::string_view text, std::string_view needle, std::size_t from,
                       std::size_t limit) {
  if (limit > text.size() || from >= limit || limit - from < needle.size()) return npos;
  const void* p = ::memmem(text.data() + from, limit - from, needle.data(), needle.size());
  if (p == nullptr) return npos;
  return static_cast<std::size_t>(static_cast<const char*>(p) - text.data());
}

std::size_t firstCandidate(std::size_t minEnd, const CutState& st) {
  return std::max(minEnd == 0 ? 0 : minEnd - 1, st.resume);
}

// The first p >= minEnd after a byte `separator` accepts (no match of a row
// that cannot hold such a byte crosses it).
template <class Pred>
std::size_t afterByte(std::string_view text, std::size_t minEnd, bool atEnd, CutState& st,
                      Pred separator) {
  for (std::size_t i = firstCandidate(minEnd, st); i < text.size(); ++i) {
    if (separator(text[i])) return i + 1;
  }
  st.resume = text.size();
  return atEnd ? text.size() : npos;
}

// A place inside a run of whitespace [a, b) is crossed only by a match that
// holds the run: for "name = value", a run right before ":"/"=" (the spaces
// after the name) or right after one (the spaces before the value); for a
// bearer credential, a run right after "bearer". A run starting at the
// beginning of the text is judged unsafe: what precedes it is not known.
std::size_t afterSpaceRun(std::string_view text, std::size_t minEnd, bool atEnd, Reach reach,
                          CutState& st) {
  for (std::size_t i = firstCandidate(minEnd, st); i < text.size(); ++i) {
    if (!isSpace(text[i])) continue;
    std::size_t a = i;
    std::size_t b = i + 1;
    if (st.runStart != npos) {  // the run the last call stopped in
      a = st.runStart;
      b = std::max(b, st.runEnd);
      st.runStart = npos;
    } else {
      while (a > 0 && isSpace(text[a - 1])) --a;
    }
    while (b < text.size() && isSpace(text[b])) ++b;
    if (b == text.size() && !atEnd) {  // what follows is not known yet
      st.resume = i;
      st.runStart = a;
      st.runEnd = b;
      return npos;
    }
    bool safe = a > 0;
    if (safe && reach == Reach::Separator) {
      const auto sep = [](char c) { return c == ':' || c == '='; };
      safe = !sep(text[a - 1]) && (b == text.size() || !sep(text[b]));
    } else if (safe && reach == Reach::Bearer) {
      safe = a >= 6 && !equalsFold(text.substr(a - 6, 6), "bearer");
    }
    if (safe) return i + 1;
    i = b - 1;  // every place in this run has the same answer
  }
  st.resume = text.size();
  return atEnd ? text.size() : npos;
}

constexpr std::string_view kBegin = "-----BEGIN";
constexpr std::string_view kEnd = "-----END";

// The end of a PEM END line starting at `at`, or npos: "-----END", then
// characters of [ A-Z0-9] ending in "PRIVATE KEY", then "-----".
std::size_t pemEndLine(std::string_view text, std::size_t at) {
  if (text.substr(at, kEnd.size()) != kEnd) return npos;
  std::size_t j = at + kEnd.size();
  while (j < text.size() && isPemClass(text[j])) ++j;
  const std::size_t runStart = at + kEnd.size();
  constexpr std::string_view kKey = "PRIVATE KEY";
  if (j - runStart < kKey.size() || text.substr(j - kKey.size(), kKey.size()) != kKey) return npos;
  if (text.substr(j, 5) != "-----") return npos;
  return j + 5;
}

// A block runs from a BEGIN line to the first END line starting after that
// BEGIN line's end, and holds anything; a place is crossed by none when the
// last "-----BEGIN" before it is followed, before the place, by a complete
// END line starting at or after where that BEGIN line would end. (Every
// earlier BEGIN line then ends before the same END line.) Places sit after a
// byte no BEGIN or END line holds, so none of those lines is cut.
std::size_t pemBoundary(std::string_view text, std::size_t minEnd, bool atEnd, CutState& st) {
  // st.beginFrom: BEGIN lines starting before it are accounted for.
  // st.endFrom: an END line closing the open block starts there or later.
  for (std::size_t i = firstCandidate(minEnd, st); i < text.size(); ++i) {
    if (isPemByte(text[i]) || !isAscii(text[i])) continue;
    const std::size_t p = i + 1;
    // No BEGIN or END line crosses p, so searching [from, p) misses none.
    for (std::size_t q; (q = findWithin(text, kBegin, st.beginFrom, p)) != npos;
         st.beginFrom = q + 1) {
      st.open = true;
      std::size_t r = q + kBegin.size();
      while (r < text.size() && isPemClass(text[r])) ++r;
      st.endFrom = r + 5;  // at least where the BEGIN line ends, whether or not it is one
    }
    st.beginFrom = p;
    for (std::size_t q; st.open && (q = findWithin(text, kEnd, st.endFrom, p)) != npos;
         st.endFrom = q + 1) {
      if (pemEndLine(text, q) != npos) st.open = false;
    }
    if (!st.open) return p;
    st.endFrom = std::max(st.endFrom, p);
  }
  st.resume = text.size();
  return atEnd ? text.size() : npos;
}

bool endsWithFold(std::string_view text, std::size_t end, std::string_view lowerWord) {
  return end >= lowerWord.size() &&
         equalsFold(text.substr(end - lowerWord.size(), lowerWord.size()), lowerWord);
}

// Every match holds "://" and then "@".
bool mayHoldUrlCredentials(std::string_view t) {
  const std::size_t scheme = find(t, "://", 0);
  return scheme != npos && t.find('@', scheme) != npos;
}

// Every match holds a name ending in key, secret, token, passwd or password
// (in any case), then whitespace, then ":" or "=". Without a folded letter
// those names are plain ASCII.
bool mayHoldNameValue(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\xC5' || t[i] == '\xE2') {
      if (t.substr(i, 2) == "\xC5\xBF" || t.substr(i, 3) == "\xE2\x84\xAA") return true;
      continue;
    }
    if (t[i] != ':' && t[i] != '=') continue;
    std::size_t j = i;
    while (j > 0 && isSpace(t[j - 1])) --j;
    for (std::string_view word : {"key", "secret", "token", "passwd", "password"}) {
      if (endsWithFold(t, j, word)) return true;
    }
  }
  return false;
}

bool mayHoldPemBlock(std::string_view t) { return find(t, "PRIVATE KEY-----", 0) != npos; }

bool mayHoldJwt(std::string_view t) { return find(t, "eyJ", 0) != npos; }

bool mayHoldGitHubToken(std::string_view t) {
  for (std::size_t i = 3; i < t.size(); ++i) {
    if (t[i] == '_' && t[i - 3] == 'g' && t[i - 2] == 'h' &&
        std::string_view("pousr").find(t[i - 1]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool mayHoldAwsKeyId(std::string_view t) { return find(t, "AKIA", 0) != npos; }

// "bearer" in any case (no letter of it folds outside ASCII), then whitespace.
bool mayHoldBearer(std::string_view t) {
  for (std::size_t i = 0; i + 6 < t.size(); ++i) {
    if (lower(t[i]) == 'b' && equalsFold(t.substr(i, 6), "bearer") && isSpace(t[i + 6])) {
      return true;
    }
  }
  return false;
}

}  // namespace

const std::vector<PatternSpec>& patternSpecs() {
  static const std::vector<PatternSpec> specs = {
      // user:password@ inside a URL; the scheme and "@" stay.
      {R"(([a-zA-Z][a-zA-Z0-9+.-]*://)[^/\s:@]+:[^/\s:@]+@)",
       "$1[REDACTED]@",
       {"://"},
       Reach::NoSpace,
       mayHoldUrlCredentials},
      // name = value; the name and the separator stay, the quoted value goes.
      {R"((?i)\b(api[_-]?key|secret|token|password|passwd|client_secret|access[_-]?token|refresh[_-]?token)(\s*[:=]\s*)["']?[A-Za-z0-9._~+/=-]{6,}["']?)",
       "$1$2[REDACTED]",
       {"key", "secret", "token", "password", "passwd"},
       Reach::Separator,
       mayHoldNameValue},
      // A PEM private-key block of any kind (RSA, EC, OPENSSH, ENCRYPTED, ...).
      {R"(-----BEGIN[ A-Z0-9]*PRIVATE KEY-----(?s:.*?)-----END[ A-Z0-9]*PRIVATE KEY-----)",
       "[REDACTED]",
       {"private key"},
       Reach::Pem,
       mayHoldPemBlock},
      // A JSON Web Token.
      {R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})",
       "[REDACTED]",
       {"eyj"},
       Reach::Word,
       mayHoldJwt},
      // GitHub tokens: personal access, OAuth, user-to-server, server-to-server, refresh.
      {R"((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,})",
       "[REDACTED]",
       {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"},
       Reach::Word,
       mayHoldGitHubToken},
      // An AWS access key id.
      {R"(AKIA[0-9A-Z]{16})", "[REDACTED]", {"akia"}, Reach::Word, mayHoldAwsKeyId},
      // A bearer credential.
      {R"((?i)bearer\s+[A-Za-z0-9._~+/-]{8,}=*)",
       "[REDACTED]",
       {"bearer"},
       Reach::Bearer,
       mayHoldBearer},
  };
  return specs;
}

namespace {

OwnPatterns buildOwnPatterns() {
  OwnPatterns own;
  std::vector<std::string> keywords;
  for (std::size_t n = 0; n < patternSpecs().size(); ++n) {
    const PatternSpec& spec = patternSpecs()[n];
    auto re = regex::Regexp::Compile(spec.pattern);
    if (!re) {
      // Cannot happen with the fixed table (tests compile every row); skip
      // the row rather than stop scrubbing.
      logger::Error("secretscan: own pattern does not compile", "pattern", spec.pattern, "err",
                    re.error());
      continue;
    }
    OwnPattern row{std::move(*re), std::string(spec.replacement), {}, n, spec.reach, spec.mayMatch};
    for (std::string_view k : spec.keywords) {
      row.keywords.push_back(keywords.size());
      keywords.emplace_back(k);
    }
    own.rows.push_back(std::move(row));
  }
  own.matcher = gitleaks::KeywordMatcher(keywords);
  return own;
}

}  // namespace

const OwnPatterns& ownPatterns() {
  static const OwnPatterns* const own = new OwnPatterns(buildOwnPatterns());
  return *own;
}

std::size_t rowBoundary(Reach reach, std::string_view text, std::size_t minEnd, bool atEnd,
                        CutState& state) {
  switch (reach) {
    case Reach::Word:
      return afterByte(text, minEnd, atEnd, state,
                       [](char c) { return isAscii(c) && !isWordByte(c); });
    case Reach::NoSpace:
      return afterByte(text, minEnd, atEnd, state, isSpace);
    case Reach::Separator:
    case Reach::Bearer:
      return afterSpaceRun(text, minEnd, atEnd, reach, state);
    case Reach::Pem:
      return pemBoundary(text, minEnd, atEnd, state);
  }
  return atEnd ? text.size() : npos;
}

bool holdsFoldedLetter(std::string_view text) {
  return find(text, "\xC5\xBF", 0) != npos || find(text, "\xE2\x84\xAA", 0) != npos;
}

std::vector<bool> rowGates(const OwnPatterns& own, std::string_view text) {
  std::vector<bool> hits;
  own.matcher.FindInLowercased(text, hits);
  std::vector<bool> gated(patternSpecs().size(), false);
  for (const OwnPattern& row : own.rows) {
    for (std::size_t k : row.keywords) gated[row.spec] = gated[row.spec] || hits[k];
  }
  return gated;
}

bool applyRows(const OwnPatterns& own, const std::vector<bool>& gated, std::size_t segment,
               std::string_view text, std::string& out) {
  std::string cur;
  std::string_view view = text;
  bool changed = false;
  for (const OwnPattern& row : own.rows) {
    if (row.spec >= gated.size() || !gated[row.spec] || !row.mayMatch(view)) continue;
    std::string next;  // built once the row rewrites a piece
    bool rewrote = false;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < view.size();) {
      CutState state;
      const std::string_view rest = view.substr(at);
      const std::size_t p =
          rowBoundary(row.reach, rest, std::max<std::size_t>(segment, 1), true, state);
      const std::string_view piece = rest.substr(0, p);
      std::string replaced;
      if (row.mayMatch(piece) && row.regex.ReplaceAll(piece, row.replacement, replaced)) {
        if (at == 0) {
          next = std::move(replaced);  // a text that is one piece is not copied again
        } else {
          if (!rewrote) next.reserve(view.size() + view.size() / 8);
          next.append(view.substr(copied, at - copied));
          next.append(replaced);
        }
        rewrote = true;
        copied = at + p;
      }
      at += p;
    }
    if (!rewrote) continue;
    next.append(view.substr(copied));
    cur = std::move(next);
    view = cur;
    changed = true;
  }
  if (changed) out = std::move(cur);
  return changed;
}

RowChain::RowChain(const OwnPatterns& own, const std::vector<bool>& gated, std::size_t segment,
                   Emit emit)
    : segment_(segment == 0 ? 1 : segment), emit_(std::move(emit)) {
  for (const OwnPattern& row : own.rows) {
    if (row.spec < gated.size() && gated[row.spec]) stages_.push_back(Stage{&row, {}, {}});
  }
}

void RowChain::feed(std::string_view data) {
  if (!data.empty()) push(0, data, false);
}

void RowChain::finish() { push(0, {}, true); }

void RowChain::push(std::size_t stage, std::string_view data, bool atEnd) {
  if (stage == stages_.size()) {
    if (!data.empty()) emit_(data);
    return;
  }
  Stage& s = stages_[stage];
  // Work on the data in place when nothing is pending; keep only the rest.
  std::string_view text = data;
  if (!s.pending.empty()) {
    s.pending.append(data);
    text = s.pending;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const std::string_view rest = text.substr(done);
    const std::size_t p = rowBoundary(s.row->reach, rest, segment_, atEnd, s.cut);
    if (p == npos) break;
    s.cut = CutState{};  // the next piece begins where no match crosses
    run(stage, rest.substr(0, p));
    done += p;
  }
  if (text.data() == s.pending.data()) {
    s.pending.erase(0, done);
  } else {
    s.pending.assign(text.substr(done));
  }
  if (atEnd) push(stage + 1, {}, true);
}

void RowChain::run(std::size_t stage, std::string_view piece) {
  const OwnPattern& row = *stages_[stage].row;
  std::string out;
  if (row.mayMatch(piece) && row.regex.ReplaceAll(piece, row.replacement, out)) {
    push(stage + 1, out, false);
  } else {
    push(stage + 1, piece, false);
  }
}

KeywordGate::KeywordGate(const gitleaks::KeywordMatcher& matcher)
    : matcher_(matcher), hits_(matcher.size(), false) {}

void KeywordGate::feed(std::string_view data) {
  // The text so far ends with tail_, which begins on a character (not a
  // UTF-8 continuation byte, or one no valid sequence can hold): decoding
  // from there gives the characters the whole text has. A keyword crossing
  // the end of the previous part lies within the last 60 bytes (15
  // characters of at most 4 bytes), so the tail keeps 64 and a little more.
  std::string window = tail_;
  window.append(data);
  matcher_.FindInLowercased(window, part_);
  for (std::size_t k = 0; k < hits_.size(); ++k) hits_[k] = hits_[k] || part_[k];
  constexpr std::size_t kTail = 64;
  std::size_t from = window.size() > kTail ? window.size() - kTail : 0;
  for (int back = 0;
       back < 3 && from > 0 && (static_cast<unsigned char>(window[from]) & 0xC0) == 0x80; ++back) {
    --from;
  }
  tail_.assign(window, from);
}

namespace {

// A temporary file nobody else can open: created 0600 and unlinked at once,
// so it goes away with the process however that ends.
class Spool {
 public:
  static Result<Spool> Create() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    path += "/wyrl-scrub-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return fail("creating a temporary file in " + path + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    ::fchmod(fd, 0600);
    return Spool(fd);
  }
  Spool(Spool&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool append(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size_ += static_cast<std::size_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads [at, at + n) into `buf` (resized to what was read).
  bool read(std::size_t at, std::size_t n, std::string& buf) const {
    buf.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, buf.data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    buf.resize(got);
    return got == n;
  }

  std::size_t size() const { return size_; }

 private:
  explicit Spool(int fd) : fd_(fd) {}
  int fd_;
  std::size_t size_ = 0;
};

// Feeds the spool's bytes to `take` in parts of `chunk` bytes.
template <class Take>
Status readParts(const Spool& spool, std::size_t chunk, Take take) {
  std::string buf;
  for (std::size_t at = 0; at < spool.size(); at += chunk) {
    if (!spool.read(at, std::min(chunk, spool.size() - at), buf)) {
      return fail(std::string("reading a temporary file: ") + std::strerror(errno));
    }
    take(std::string_view(buf));
  }
  return {};
}

}  // namespace

Status Scrubber::ScrubStream(std::FILE* in, std::FILE* out, const StreamLimits& limits) const {
  const std::size_t chunk = std::max<std::size_t>(limits.chunk, 1);
  const OwnPatterns& own = ownPatterns();
  detector();  // builds the prefilter too

  bool writeFailed = false;
  const auto write = [&](std::string_view data) {
    if (!writeFailed && std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
      writeFailed = true;
    }
  };
  const auto finished = [&]() -> Status {
    if (writeFailed || std::fflush(out) != 0) return fail("writing the output failed");
    return {};
  };

  // An input that ends within the in-memory limit is scrubbed as one text,
  // without touching the disk; a longer one is spooled from its start.
  std::string buf(chunk, '\0');
  std::string head;
  while (head.size() <= limits.inMemoryUpTo) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n == 0) break;
    head.append(buf.data(), n);
  }
  if (std::ferror(in)) return fail("reading the input failed");
  if (head.size() <= limits.inMemoryUpTo) {
    write(Scrub(head).Text);
    return finished();
  }

  auto input = Spool::Create();
  if (!input) return fail(input.error());
  KeywordGate gate(own.matcher);
  for (std::string_view part = head;;) {
    gate.feed(part);
    if (!input->append(part)) {
      return fail(std::string("writing a temporary file: ") + std::strerror(errno));
    }
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n == 0) break;
    part = std::string_view(buf.data(), n);
  }
  if (std::ferror(in)) return fail("reading the input failed");
  head = std::string();  // the spool holds it now

  // The own patterns, gated by the keywords of the input, into a second spool.
  std::vector<bool> gated(patternSpecs().size(), false);
  bool anyGated = false;
  for (const OwnPattern& row : own.rows) {
    for (std::size_t k : row.keywords) gated[row.spec] = gated[row.spec] || gate.hits()[k];
    anyGated = anyGated || gated[row.spec];
  }
  const Spool* text = &*input;
  std::optional<Spool> rewritten;
  if (anyGated) {
    auto second = Spool::Create();
    if (!second) return fail(second.error());
    rewritten.emplace(std::move(*second));
    bool spoolFailed = false;
    RowChain rows(own, gated, limits.segment, [&](std::string_view data) {
      spoolFailed = spoolFailed || !rewritten->append(data);
    });
    if (auto st = readParts(*input, chunk, [&](std::string_view part) { rows.feed(part); }); !st) {
      return st;
    }
    rows.finish();
    if (spoolFailed) return fail(std::string("writing a temporary file: ") + std::strerror(errno));
    text = &*rewritten;
  }

  // The rule engine, window by window at the offsets the whole text has.
  std::vector<std::string> secrets;
  std::unordered_set<std::string> taken;
  {
    std::string window;
    for (const Window& w : scanWindows(text->size())) {
      if (!text->read(w.start, w.end - w.start, window)) {
        return fail(std::string("reading a temporary file: ") + std::strerror(errno));
      }
      for (std::string& s : gitleaksSecrets(window, prefilter_.get())) {
        if (taken.insert(s).second) secrets.push_back(std::move(s));
      }
    }
  }

  // Every secret found, replaced wherever it occurs.
  SecretReplacer replacer(secrets, kRedacted, chunk, write);
  if (auto st = readParts(*text, chunk, [&](std::string_view part) { replacer.feed(part); }); !st) {
    return st;
  }
  replacer.finish();
  return finished();
}

}  // namespace wyrl::secretscan
