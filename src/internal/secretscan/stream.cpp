#include "internal/secretscan/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "internal/logger/logger.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/replace.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::secretscan {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// RE2's \s.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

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
bool spaceRunIsCut(std::string_view text, std::size_t a, std::size_t b, Reach reach) {
  if (a == 0) return false;
  if (reach == Reach::Separator) {
    const auto sep = [](char c) { return c == ':' || c == '='; };
    return !sep(text[a - 1]) && (b == text.size() || !sep(text[b]));
  }
  if (reach == Reach::Bearer) return a >= 6 && !equalsFold(text.substr(a - 6, 6), "bearer");
  return true;
}

// Whether a row of Word reach never holds `c` (so no match crosses it).
bool endsWord(char c) { return isAscii(c) && !isWordByte(c); }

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
    if (spaceRunIsCut(text, a, b, reach)) return i + 1;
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

// Byte classes of the patterns' character sets, one table lookup each.
enum : unsigned char {
  kValue = 1,     // [A-Za-z0-9._~+/=-]: a name = value row's value
  kBearerC = 2,   // [A-Za-z0-9._~+/-]: a bearer credential
  kJwtC = 4,      // [A-Za-z0-9_-]: a part of a web token
  kAlnum = 8,     // [A-Za-z0-9]
  kUpperD = 16,   // [0-9A-Z]
  kUrlUser = 32,  // [^/\s:@]: the user or password of a URL
  kScheme = 64,   // [a-zA-Z0-9+.-]: the end of a URL scheme
};

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool alnum = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    unsigned char f = 0;
    if (alnum) f |= kValue | kBearerC | kJwtC | kAlnum | kScheme;
    if (upper || (c >= '0' && c <= '9')) f |= kUpperD;
    if (c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '-') f |= kBearerC;
    if (c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '-' || c == '=') {
      f |= kValue;
    }
    if (c == '_' || c == '-') f |= kJwtC;
    if (c == '+' || c == '.' || c == '-') f |= kScheme;
    if (c != '/' && c != ':' && c != '@' && !isSpace(static_cast<char>(c))) f |= kUrlUser;
    t[static_cast<std::size_t>(c)] = f;
  }
  return t;
}

constexpr std::array<unsigned char, 256> kClasses = makeClasses();

bool inClass(char c, unsigned char cls) {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

constexpr std::string_view kLongS = "\xC5\xBF";
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

// The number of characters of class `cls` from `at` on, up to `enough`.
// Caseless, the class also holds the two characters outside ASCII that fold
// onto its letters.
std::size_t classRun(std::string_view t, std::size_t at, unsigned char cls, std::size_t enough,
                     bool caseless = false, std::size_t* end = nullptr) {
  std::size_t n = 0;
  while (at < t.size() && n < enough) {
    if (inClass(t[at], cls)) {
      ++at;
    } else if (caseless && t.substr(at, 2) == kLongS) {
      at += 2;
    } else if (caseless && t.substr(at, 3) == kKelvin) {
      at += 3;
    } else {
      break;
    }
    ++n;
  }
  if (end != nullptr) *end = at;
  return n;
}

// Whether text[0, end) ends with `lowerWord` under caseless matching: ASCII
// letters in either case, "s" also as the long s, "k" also as the Kelvin sign.
bool endsWithCaseless(std::string_view t, std::size_t end, std::string_view lowerWord) {
  for (std::size_t w = lowerWord.size(); w > 0; --w) {
    const char c = lowerWord[w - 1];
    if (end > 0 && lower(t[end - 1]) == c) {
      --end;
    } else if (c == 's' && end >= 2 && t.substr(end - 2, 2) == kLongS) {
      end -= 2;
    } else if (c == 'k' && end >= 3 && t.substr(end - 3, 3) == kKelvin) {
      end -= 3;
    } else {
      return false;
    }
  }
  return true;
}

// Sixteen bytes at a time with the compiler's vector types (SSE2 on x86-64,
// NEON on ARM). A compare sets a whole lane; lane i is byte i of the two
// little-endian words.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Words2 = std::uint64_t __attribute__((vector_size(16)));
// What a compare of two Bytes16 gives: a whole lane set where it holds.
using Lanes16 = signed char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// The first place i >= from of `t` that `exact` accepts. `marks(p)` sets
// the lane of each of the 16 places from p that may be accepted, reading
// from p - back to p + 16 + ahead; it must set every lane `exact` accepts,
// and the places it leaves unset are never looked at one by one.
// The first place base + lane, over the lanes `m` sets in order, that
// `exact` accepts, or npos.
template <class Exact>
std::size_t firstAccepted(const Lanes16& m, std::size_t base, Exact exact) {
  Words2 w;
  std::memcpy(&w, &m, 16);
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::uint64_t bits = w[half]; bits != 0;) {
      const auto lane = static_cast<unsigned>(std::countr_zero(bits)) / 8;
      if (exact(base + 8 * half + lane)) return base + 8 * half + lane;
      bits &= ~(0xFFULL << (8 * lane));
    }
  }
  return npos;
}

template <class Marks, class Exact>
std::size_t scanMarked(std::string_view t, std::size_t from, std::size_t back, std::size_t ahead,
                       Marks marks, Exact exact) {
  std::size_t i = from;
  for (; i < t.size() && i < back; ++i) {
    if (exact(i)) return i;
  }
  for (; i + 16 + ahead <= t.size(); i += 16) {
    if (const std::size_t at = firstAccepted(marks(t.data() + i), i, exact); at != npos) return at;
  }
  for (; i < t.size(); ++i) {
    if (exact(i)) return i;
  }
  return npos;
}

// Lanes where the three bytes of `w` start.
Lanes16 marksOf(const char* p, const char (&w)[4]) {
  return (load16(p) == static_cast<unsigned char>(w[0])) &
         (load16(p + 1) == static_cast<unsigned char>(w[1])) &
         (load16(p + 2) == static_cast<unsigned char>(w[2]));
}

bool startsWith(std::string_view t, std::size_t at, std::string_view s) {
  return t.size() - at >= s.size() && std::memcmp(t.data() + at, s.data(), s.size()) == 0;
}

// The anchor of each row: `exact` is the test, `marks` its sixteen-lane
// filter (see scanMarked), reading `back` bytes before and `ahead` after.

// The "://" of the scheme, then user ":" password "@" with neither holding
// "/", whitespace, ":" or "@".
struct UrlCredentialsScan {
  static constexpr std::size_t back = 0;
  static constexpr std::size_t ahead = 2;
  static Lanes16 marks(const char* p) { return marksOf(p, "://"); }
  static bool exact(std::string_view t, std::size_t q) {
    if (!startsWith(t, q, "://") || q == 0 || !inClass(t[q - 1], kScheme)) return false;
    std::size_t at = q + 3;
    if (classRun(t, at, kUrlUser, npos, false, &at) == 0 || at >= t.size() || t[at] != ':') {
      return false;
    }
    return classRun(t, at + 1, kUrlUser, npos, false, &at) != 0 && at < t.size() && t[at] == '@';
  }
};

// The ":" or "=", after a name ending in key, secret, token, passwd or
// password (caseless) and whitespace, before whitespace, an optional quote
// and six characters of the value. The name's last letter, or the
// whitespace after it, comes right before the anchor; no letter that ends
// one of the names folds outside ASCII.
struct NameValueScan {
  static constexpr std::size_t back = 1;
  static constexpr std::size_t ahead = 0;
  static Lanes16 marks(const char* p) {
    const Bytes16 v = load16(p);
    const Bytes16 prev = load16(p - 1);
    const Bytes16 folded = prev | 0x20;
    const auto named = (folded == 'y') | (folded == 't') | (folded == 'n') | (folded == 'd');
    const auto spaced = (prev == ' ') | ((prev >= '\t') & (prev <= '\r') & (prev != '\v'));
    return ((v == ':') | (v == '=')) & (named | spaced);
  }
  static bool exact(std::string_view t, std::size_t i) {
    if (t[i] != ':' && t[i] != '=') return false;
    std::size_t j = i;
    while (j > 0 && isSpace(t[j - 1])) --j;
    bool named = false;
    for (std::string_view word : {"key", "secret", "token", "passwd", "password"}) {
      named = named || endsWithCaseless(t, j, word);
    }
    if (!named) return false;
    std::size_t v = i + 1;
    while (v < t.size() && isSpace(t[v])) ++v;
    if (v < t.size() && (t[v] == '"' || t[v] == '\'')) ++v;
    return classRun(t, v, kValue, 6, true) == 6;
  }
};

// The end of the BEGIN line.
struct PemBlockScan {
  static constexpr std::size_t back = 0;
  static constexpr std::size_t ahead = 2;
  static Lanes16 marks(const char* p) { return marksOf(p, "PRI"); }
  static bool exact(std::string_view t, std::size_t q) {
    return startsWith(t, q, "PRIVATE KEY-----");
  }
};

// "eyJ", then three dot-separated parts of six characters or more.
struct JwtScan {
  static constexpr std::size_t back = 0;
  static constexpr std::size_t ahead = 2;
  static Lanes16 marks(const char* p) { return marksOf(p, "eyJ"); }
  static bool exact(std::string_view t, std::size_t q) {
    if (!startsWith(t, q, "eyJ")) return false;
    std::size_t at = q + 3;
    if (classRun(t, at, kJwtC, npos, false, &at) < 6 || at >= t.size() || t[at] != '.') {
      return false;
    }
    if (classRun(t, at + 1, kJwtC, npos, false, &at) < 6 || at >= t.size() || t[at] != '.') {
      return false;
    }
    return classRun(t, at + 1, kJwtC, 6) == 6;
  }
};

// "gh" and one of "pousr", "_", twenty letters or digits.
struct GitHubTokenScan {
  static constexpr std::size_t back = 0;
  static constexpr std::size_t ahead = 3;
  static Lanes16 marks(const char* p) {
    return (load16(p) == 'g') & (load16(p + 1) == 'h') & (load16(p + 3) == '_');
  }
  static bool exact(std::string_view t, std::size_t q) {
    return t.size() - q >= 4 && t[q] == 'g' && t[q + 1] == 'h' &&
           std::string_view("pousr").find(t[q + 2]) != std::string_view::npos && t[q + 3] == '_' &&
           classRun(t, q + 4, kAlnum, 20) == 20;
  }
};

// "AKIA" and sixteen capitals or digits.
struct AwsKeyIdScan {
  static constexpr std::size_t back = 0;
  static constexpr std::size_t ahead = 2;
  static Lanes16 marks(const char* p) { return marksOf(p, "AKI"); }
  static bool exact(std::string_view t, std::size_t q) {
    return startsWith(t, q, "AKIA") && classRun(t, q + 4, kUpperD, 16) == 16;
  }
};

// "bearer" in any case (no letter of it folds outside ASCII), then
// whitespace, then eight characters of the credential (caseless).
struct BearerScan {
  static constexpr std::size_t back = 0;
  static constexpr std::size_t ahead = 2;
  static Lanes16 marks(const char* p) {
    return ((load16(p) | 0x20) == 'b') & ((load16(p + 1) | 0x20) == 'e') &
           ((load16(p + 2) | 0x20) == 'a');
  }
  static bool exact(std::string_view t, std::size_t i) {
    if (t.size() - i < 7 || !equalsFold(t.substr(i, 6), "bearer") || !isSpace(t[i + 6])) {
      return false;
    }
    std::size_t v = i + 7;
    while (v < t.size() && isSpace(t[v])) ++v;
    return classRun(t, v, kBearerC, 8, true) == 8;
  }
};

// The rows' anchors in the order of the table.
using RowScans = std::tuple<UrlCredentialsScan, NameValueScan, PemBlockScan, JwtScan,
                            GitHubTokenScan, AwsKeyIdScan, BearerScan>;
constexpr std::size_t kRows = std::tuple_size_v<RowScans>;

template <std::size_t Row>
std::size_t anchorOf(std::string_view t, std::size_t from) {
  using Scan = std::tuple_element_t<Row, RowScans>;
  return scanMarked(t, from, Scan::back, Scan::ahead, Scan::marks,
                    [&](std::size_t i) { return Scan::exact(t, i); });
}

// Whether row Row's anchor check accepts place q of t.
template <std::size_t Row>
bool acceptsOf(std::string_view t, std::size_t q) {
  return std::tuple_element_t<Row, RowScans>::exact(t, q);
}

template <std::size_t... Row>
constexpr std::array<bool (*)(std::string_view, std::size_t), kRows> acceptsTable(
    std::index_sequence<Row...>) {
  return {acceptsOf<Row>...};
}

constexpr auto kAccepts = acceptsTable(std::make_index_sequence<kRows>{});

// The first accepted place of each row in `rows` (a bit per row), as
// anchorOf gives, in one pass over `t` for all of them.
template <std::size_t... Row>
void firstAnchorsOf(std::string_view t, unsigned rows, std::array<std::size_t, kRows>& first,
                    std::index_sequence<Row...>) {
  constexpr std::size_t back = std::max({std::tuple_element_t<Row, RowScans>::back...});
  constexpr std::size_t ahead = std::max({std::tuple_element_t<Row, RowScans>::ahead...});
  // `open` holds the rows without an accepted place before i.
  unsigned open = rows;
  const auto settle = [&](std::size_t row, std::size_t at) {
    first[row] = at;
    open &= ~(1U << row);
  };
  std::size_t i = 0;
  for (; i < back && i < t.size(); ++i) {
    ((open >> Row & 1U && std::tuple_element_t<Row, RowScans>::exact(t, i) ? settle(Row, i)
                                                                           : void()),
     ...);
  }
  for (; open != 0 && i + 16 + ahead <= t.size(); i += 16) {
    const char* p = t.data() + i;
    const Lanes16 marks[] = {std::tuple_element_t<Row, RowScans>::marks(p)...};
    Lanes16 any{};
    ((any |= (open >> Row & 1U) ? marks[Row] : Lanes16{}), ...);
    Words2 w;
    std::memcpy(&w, &any, 16);
    if ((w[0] | w[1]) == 0) continue;
    const auto examine = [&](std::size_t row, const Lanes16& m, auto exact) {
      if ((open >> row & 1U) == 0) return;
      const std::size_t at = firstAccepted(m, i, [&](std::size_t q) { return exact(t, q); });
      if (at != npos) settle(row, at);
    };
    (examine(Row, marks[Row], std::tuple_element_t<Row, RowScans>::exact), ...);
  }
  ((open >> Row & 1U ? settle(Row, anchorOf<Row>(t, i)) : void()), ...);
}

}  // namespace

const std::vector<PatternSpec>& patternSpecs() {
  static const std::vector<PatternSpec> specs = {
      // user:password@ inside a URL; the scheme and "@" stay.
      {R"(([a-zA-Z][a-zA-Z0-9+.-]*://)[^/\s:@]+:[^/\s:@]+@)",
       "$1[REDACTED]@",
       {"://"},
       Reach::NoSpace,
       anchorOf<0>},
      // name = value; the name and the separator stay, the quoted value goes.
      {R"((?i)\b(api[_-]?key|secret|token|password|passwd|client_secret|access[_-]?token|refresh[_-]?token)(\s*[:=]\s*)["']?[A-Za-z0-9._~+/=-]{6,}["']?)",
       "$1$2[REDACTED]",
       {"key", "secret", "token", "password", "passwd"},
       Reach::Separator,
       anchorOf<1>},
      // A PEM private-key block of any kind (RSA, EC, OPENSSH, ENCRYPTED, ...).
      {R"(-----BEGIN[ A-Z0-9]*PRIVATE KEY-----(?s:.*?)-----END[ A-Z0-9]*PRIVATE KEY-----)",
       "[REDACTED]",
       {"private key"},
       Reach::Pem,
       anchorOf<2>},
      // A JSON Web Token.
      {R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})",
       "[REDACTED]",
       {"eyj"},
       Reach::Word,
       anchorOf<3>},
      // GitHub tokens: personal access, OAuth, user-to-server, server-to-server, refresh.
      {R"((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,})",
       "[REDACTED]",
       {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"},
       Reach::Word,
       anchorOf<4>},
      // An AWS access key id.
      {R"(AKIA[0-9A-Z]{16})", "[REDACTED]", {"akia"}, Reach::Word, anchorOf<5>},
      // A bearer credential.
      {R"((?i)bearer\s+[A-Za-z0-9._~+/-]{8,}=*)",
       "[REDACTED]",
       {"bearer"},
       Reach::Bearer,
       anchorOf<6>},
  };
  return specs;
}

namespace {

OwnPatterns buildOwnPatterns() {
  OwnPatterns own;
  std::vector<std::string> keywords;
  for (std::size_t n = 0; n < patternSpecs().size(); ++n) {
    const PatternSpec& spec = patternSpecs()[n];
    OwnPattern row{RowRegexp(std::string(spec.pattern)),
                   std::string(spec.replacement),
                   {},
                   n,
                   spec.reach,
                   spec.anchor};
    for (std::string_view k : spec.keywords) {
      row.keywords.push_back(keywords.size());
      keywords.emplace_back(k);
    }
    own.rows.push_back(std::move(row));
  }
  own.matcher = gitleaks::KeywordMatcher(keywords);
  return own;
}

// The sixteen lanes of `m` as bits.
unsigned laneBits(const Lanes16& m) {
  unsigned bits = 0;
  for (unsigned lane = 0; lane < 16; ++lane) {
    if (m[lane] != 0) bits |= 1U << lane;
  }
  return bits;
}

// Appends at + lane to places[row] for every lane below `lanes` of marks[row].
void listPlaces(const Lanes16* marks, std::size_t rows, unsigned lanes, std::uint64_t at,
                std::vector<std::deque<std::uint64_t>>& places) {
  const unsigned keep = lanes >= 16 ? 0xFFFFU : (1U << lanes) - 1;
  for (std::size_t row = 0; row < rows; ++row) {
    for (unsigned bits = laneBits(marks[row]) & keep; bits != 0; bits &= bits - 1) {
      places[row].push_back(at + static_cast<unsigned>(std::countr_zero(bits)));
    }
  }
}

// For each row in `rows`, appends to places[row] the offsets at + i, for
// i below `count`, where the row's sixteen-lane test holds at p + i
// (reading from p - 1 to p + count + 19, rounded up to whole lanes).
template <std::size_t... Row>
void addPlaces(const char* p, std::size_t count, std::uint64_t at, unsigned rows,
               std::vector<std::deque<std::uint64_t>>& places, std::index_sequence<Row...>) {
  const Lanes16 on[] = {((rows >> Row & 1U) != 0 ? ~Lanes16{} : Lanes16{})...};
  for (std::size_t i = 0; i < count; i += 16) {
    const Lanes16 marks[] = {(std::tuple_element_t<Row, RowScans>::marks(p + i) & on[Row])...};
    const Lanes16 any = (marks[Row] | ...);
    Words2 w;
    std::memcpy(&w, &any, 16);
    if ((w[0] | w[1]) != 0) [[unlikely]] {
      listPlaces(marks, kRows, static_cast<unsigned>(std::min<std::size_t>(count - i, 16)), at + i,
                 places);
    }
  }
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
      return afterByte(text, minEnd, atEnd, state, endsWord);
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

bool RowRegexp::ReplaceAll(std::string_view text, std::string_view tmpl, std::string& out) const {
  const regex::Regexp* re = lazy_.get();
  return re != nullptr && re->ReplaceAll(text, tmpl, out);
}

bool OwnPattern::mayMatch(std::string_view text) const { return anchor(text, 0) != npos; }

std::vector<std::size_t> firstAnchors(std::string_view text, unsigned rows) {
  std::array<std::size_t, kRows> first;
  first.fill(npos);
  firstAnchorsOf(text, rows & ((1U << kRows) - 1), first, std::make_index_sequence<kRows>{});
  return {first.begin(), first.end()};
}

namespace {

// The last place c in (floor, limit] where `text` splits so that no match of
// a row of this reach crosses c, or floor when none is known. Judged from
// the bytes around c alone, which a PEM block's reach cannot be (floor
// then).
std::size_t lastCutBefore(Reach reach, std::string_view text, std::size_t floor,
                          std::size_t limit) {
  switch (reach) {
    case Reach::Word:
      for (std::size_t i = limit; i > floor; --i) {
        if (endsWord(text[i - 1])) return i;
      }
      return floor;
    case Reach::NoSpace:
      for (std::size_t i = limit; i > floor; --i) {
        if (isSpace(text[i - 1])) return i;
      }
      return floor;
    case Reach::Separator:
    case Reach::Bearer:
      for (std::size_t i = limit; i > floor; --i) {
        if (!isSpace(text[i - 1])) continue;
        std::size_t a = i - 1;
        while (a > 0 && isSpace(text[a - 1])) --a;
        std::size_t b = i;
        while (b < text.size() && isSpace(text[b])) ++b;
        if (spaceRunIsCut(text, a, b, reach)) return i;
        i = a + 1;  // every place in this run has the same answer
      }
      return floor;
    case Reach::Pem:
      return floor;
  }
  return floor;
}

bool holdsKeywordOf(const OwnPattern& row, const std::vector<bool>& hits) {
  return std::any_of(row.keywords.begin(), row.keywords.end(),
                     [&](std::size_t k) { return hits[k]; });
}

}  // namespace

RowGate::RowGate(const OwnPatterns& own, Source wholeInput)
    : own_(own), wholeInput_(std::move(wholeInput)), state_(patternSpecs().size(), kUnknown) {}

bool RowGate::admits(const OwnPattern& row, std::string_view piece) {
  if (state_[row.spec] != kUnknown) return state_[row.spec] == kAdmitted;
  std::vector<bool> found;
  own_.matcher.FindInLowercased(piece, found);
  if (holdsKeywordOf(row, found)) {
    state_[row.spec] = kAdmitted;
    return true;
  }
  if (!searched_) {
    searched_ = true;
    wholeInput_(hits_);
    hits_.resize(own_.matcher.size(), false);
    for (const OwnPattern& r : own_.rows) {
      state_[r.spec] = holdsKeywordOf(r, hits_) ? kAdmitted : kBarred;
    }
  }
  return state_[row.spec] == kAdmitted;
}

bool applyRows(const OwnPatterns& own, RowGate& gate, std::size_t segment, std::string_view text,
               std::string& out) {
  segment = std::max<std::size_t>(segment, 1);
  std::string cur;
  std::string_view view = text;
  bool changed = false;
  // The first anchors of the rows still to run over `view`, found in one
  // pass whenever the view is new.
  std::vector<std::size_t> first;
  for (std::size_t n = 0; n < own.rows.size(); ++n) {
    const OwnPattern& row = own.rows[n];
    if (gate.barred(row)) continue;
    if (first.empty()) {
      unsigned rows = 0;
      for (std::size_t m = n; m < own.rows.size(); ++m) rows |= 1U << own.rows[m].spec;
      first = firstAnchors(view, rows);
    }
    std::string next;  // built once the row rewrites a piece
    bool rewrote = false;
    bool barred = false;
    std::size_t copied = 0;
    // `at` is a place no match crosses and `mark` the first place at or
    // after it the row's anchor accepts: no match lies before the last such
    // place up to `mark`, so the piece starts there and holds `mark`.
    for (std::size_t at = 0, mark = first[row.spec]; mark != npos;) {
      at = lastCutBefore(row.reach, view, at, mark);
      const std::string_view rest = view.substr(at);
      CutState state;
      const std::size_t p =
          rowBoundary(row.reach, rest, std::max(segment, mark - at + 1), true, state);
      const std::string_view piece = rest.substr(0, p);
      std::string replaced;
      if (row.regex.ReplaceAll(piece, row.replacement, replaced)) {
        if (!gate.admits(row, piece)) {
          barred = true;
          break;
        }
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
      mark = at < view.size() ? row.anchor(view, at) : npos;
    }
    if (barred || !rewrote) continue;
    next.append(view.substr(copied));
    cur = std::move(next);
    view = cur;
    changed = true;
    first.clear();
  }
  if (changed) out = std::move(cur);
  return changed;
}

RowChain::RowChain(const OwnPatterns& own, RowGate& gate, std::size_t segment, Emit emit)
    : gate_(gate),
      segment_(segment == 0 ? 1 : segment),
      emit_(std::move(emit)),
      places_(patternSpecs().size()),
      unlisted_(patternSpecs().size(), 0) {
  for (const OwnPattern& row : own.rows) {
    if (!gate.barred(row)) stages_.push_back(Stage{&row, {}, 0, 0, {}});
  }
}

void RowChain::feed(std::string_view data) {
  if (data.empty()) return;
  note(data, false);
  const std::uint64_t at = fed_;
  fed_ += data.size();
  push(0, data, at, false);
}

void RowChain::finish() {
  note({}, true);
  push(0, {}, kRewritten, true);
}

// Lists the places of the fed text where a row's anchor may stand, up to
// where the bytes its test reads are known: three bytes short of the end of
// what was fed, or at the end, all of it (bytes past the end read as zero,
// which no test accepts where a check would read them). A row's list that
// grows past a bound (a text without a cut for its row, dense with such
// places) is dropped: the row then looks through its pieces up to there.
void RowChain::note(std::string_view data, bool atEnd) {
  unsigned rows = 0;
  for (const Stage& s : stages_) {
    if (!gate_.barred(*s.row)) rows |= 1U << s.row->spec;
  }
  for (std::size_t r = 0; r < places_.size(); ++r) {
    if ((rows >> r & 1U) == 0) places_[r].clear();
  }
  const std::uint64_t end = fed_ + data.size();
  const std::uint64_t until = atEnd ? end : (end >= 3 ? end - 3 : 0);
  const auto byteAt = [&](std::uint64_t at) -> char {
    if (at >= fed_) return at < end ? data[at - fed_] : '\0';
    return fed_ - at <= tail_.size() ? tail_[tail_.size() - (fed_ - at)] : '\0';
  };
  constexpr auto kAll = std::make_index_sequence<kRows>{};
  std::uint64_t q = judged_;
  while (q < until) {
    const std::uint64_t n = std::min<std::uint64_t>(16, until - q);
    // Within `data`, with the byte before and the bytes the test reads
    // after: read in place.
    if (q > fed_ && q - fed_ + 19 <= data.size() && n == 16) {
      const std::size_t blocks =
          std::min<std::uint64_t>((data.size() - 19 - (q - fed_)) / 16 + 1, (until - q) / 16);
      if (rows != 0) addPlaces(data.data() + (q - fed_), 16 * blocks, q, rows, places_, kAll);
      q += 16 * blocks;
      continue;
    }
    // Near either end of the part: from a copy of the bytes around.
    char buf[1 + 16 + 3];
    for (std::size_t i = 0; i < sizeof buf; ++i) {
      buf[i] = (q + i == 0) ? '\0' : byteAt(q + i - 1);
    }
    if (rows != 0) addPlaces(buf + 1, static_cast<unsigned>(n), q, rows, places_, kAll);
    q += n;
  }
  judged_ = q;
  for (std::size_t r = 0; r < places_.size(); ++r) {
    if (places_[r].size() > kMaxPlaces) {
      places_[r].clear();
      unlisted_[r] = judged_;
    }
  }
  tail_.append(data.substr(data.size() > 4 ? data.size() - 4 : 0));
  if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
}

bool RowChain::mayMatch(std::size_t stage, const Mapped& m, std::size_t from, std::size_t to) {
  const OwnPattern& row = *stages_[stage].row;
  const std::string_view piece = m.text.substr(from, to - from);
  if (from < m.rewritten) return row.mayMatch(piece);
  // Bytes as fed: a place the row's check accepts in the piece is a listed
  // place, or one not judged yet, since the test of a place reads only
  // bytes the check reads (the byte before the piece aside, which no check
  // accepts a place without). The pieces of a row come in order, so the
  // places before this one's end are done with.
  const std::uint64_t start = m.origin + (from - m.rewritten);
  const std::uint64_t end = start + piece.size();
  std::deque<std::uint64_t>& places = places_[row.spec];
  const auto accepts = kAccepts[row.spec];
  bool found = false;
  while (!places.empty() && places.front() < end) {
    const std::uint64_t q = places.front();
    places.pop_front();
    if (q >= start && !found && q < judged_) found = accepts(piece, q - start);
  }
  if (found) return true;
  if (start < unlisted_[row.spec]) return row.mayMatch(piece);
  return judged_ < end && row.anchor(piece, std::max(judged_, start) - start) != npos;
}

void RowChain::pass(std::size_t stage, const Mapped& m, std::size_t from, std::size_t to) {
  if (from < m.rewritten && from < to) {
    const std::size_t mid = std::min(to, m.rewritten);
    push(stage, m.text.substr(from, mid - from), kRewritten, false);
    from = mid;
  }
  if (from < to) {
    push(stage, m.text.substr(from, to - from), m.origin + (from - m.rewritten), false);
  }
}

std::size_t RowChain::work(std::size_t stage, const Mapped& m, bool atEnd) {
  Stage& s = stages_[stage];
  const std::string_view text = m.text;
  std::size_t done = 0;
  std::size_t unchanged = 0;  // text[unchanged, done) goes on as it is
  std::string out;
  while (done < text.size()) {
    const std::size_t p = rowBoundary(s.row->reach, text.substr(done), segment_, atEnd, s.cut);
    if (p == npos) break;
    s.cut = CutState{};  // the next piece begins where no match crosses
    const std::string_view piece = text.substr(done, p);
    if (mayMatch(stage, m, done, done + p) &&
        s.row->regex.ReplaceAll(piece, s.row->replacement, out) && gate_.admits(*s.row, piece)) {
      // Only the bytes that differ go on as rewritten.
      std::size_t head = 0;
      const std::size_t most = std::min(piece.size(), out.size());
      while (head < most && piece[head] == out[head]) ++head;
      std::size_t foot = 0;
      while (foot < most - head && piece[piece.size() - 1 - foot] == out[out.size() - 1 - foot]) {
        ++foot;
      }
      pass(stage + 1, m, unchanged, done + head);
      push(stage + 1, std::string_view(out).substr(head, out.size() - head - foot), kRewritten,
           false);
      unchanged = done + p - foot;
    }
    done += p;
  }
  pass(stage + 1, m, unchanged, done);
  return done;
}

void RowChain::keep(Stage& s, const Mapped& m, std::size_t from) {
  s.pending.assign(m.text.substr(from));
  s.rewritten = from <= m.rewritten ? m.rewritten - from : 0;
  s.origin = from <= m.rewritten ? m.origin : m.origin + (from - m.rewritten);
}

void RowChain::push(std::size_t stage, std::string_view data, std::uint64_t origin, bool atEnd) {
  if (stage == stages_.size()) {
    if (!data.empty()) emit_(data, origin);
    return;
  }
  Stage& s = stages_[stage];
  if (gate_.barred(*s.row)) {
    // The row rewrites nothing: what it holds and gets goes on as it is.
    if (!s.pending.empty()) {
      std::string held;
      held.swap(s.pending);
      pass(stage + 1, Mapped{held, s.rewritten, s.origin}, 0, held.size());
      s.rewritten = 0;
    }
    if (!data.empty()) push(stage + 1, data, origin, false);
    if (atEnd) push(stage + 1, {}, kRewritten, true);
    return;
  }
  // Held text is joined with only as much of the data as it takes to find
  // a cut past it: from there on the data is worked on in place, and only
  // what follows its last cut is copied.
  std::size_t took = 0;
  while (!s.pending.empty()) {
    const std::size_t held = s.pending.size();
    const std::size_t step = std::min(data.size() - took, std::max<std::size_t>(segment_, 4096));
    if (step > 0) {
      const std::string_view part = data.substr(took, step);
      const std::uint64_t at = origin == kRewritten ? kRewritten : origin + took;
      const std::uint64_t mappedEnd = s.origin + (held - s.rewritten);
      if (at == kRewritten) {
        s.rewritten = held + step;
      } else if (s.rewritten == held || mappedEnd != at) {
        s.rewritten = held;
        s.origin = at;
      }
      s.pending.append(part);
      took += step;
    }
    const bool last = took == data.size();
    const Mapped m{s.pending, s.rewritten, s.origin};
    const std::size_t done = work(stage, m, atEnd && last);
    if (done >= held) {
      // The rest lies within the data: go on from there, in place.
      took -= s.pending.size() - done;
      s.pending.clear();
      s.rewritten = 0;
      break;
    }
    s.pending.erase(0, done);
    if (done <= s.rewritten) {
      s.rewritten -= done;
    } else {
      s.origin += done - s.rewritten;
      s.rewritten = 0;
    }
    if (last) break;
  }
  if (s.pending.empty()) {
    const std::string_view rest = data.substr(took);
    const Mapped m =
        origin == kRewritten ? Mapped{rest, rest.size(), 0} : Mapped{rest, 0, origin + took};
    keep(s, m, work(stage, m, atEnd));
  }
  if (atEnd) push(stage + 1, {}, kRewritten, true);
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

  Status append(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(std::string("writing a temporary file: ") + std::strerror(errno));
      size_ += static_cast<std::size_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  explicit Spool(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};

// Bytes readable at any offset: `size` bytes of a file from `base` on.
struct Stored {
  int fd;
  std::uint64_t base;
  std::uint64_t size;
  const char* name;  // what a message calls it
};

// Reads [at, at + n) of `from` into `buf`: all of it, or an error saying why
// not (a file that has become shorter than it was is an error too).
Status readStored(const Stored& from, std::uint64_t at, std::size_t n, std::string& buf) {
  buf.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(from.fd, buf.data() + got, n - got, static_cast<off_t>(from.base + at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(std::string("reading ") + from.name + ": " + std::strerror(errno));
    if (r == 0) return fail(std::string("reading ") + from.name + ": it became shorter while read");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// Feeds [at, at + size) of `from` to `take` in parts of `chunk` bytes.
template <class Take>
Status readParts(const Stored& from, std::uint64_t at, std::uint64_t size, std::size_t chunk,
                 std::string& buf, Take take) {
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - done));
    if (auto st = readStored(from, at + done, n, buf); !st) return st;
    take(std::string_view(buf));
    done += n;
  }
  return {};
}

// The rule engine's windows over a text given in consecutive parts: the
// windows scanWindows gives for the whole text, each handed to `scan` as
// soon as it is known to be a full one (some byte follows it), the last one
// at the end. Holds about one window.
class WindowFeed {
 public:
  explicit WindowFeed(std::function<void(std::string_view)> scan) : scan_(std::move(scan)) {}

  void feed(std::string_view data) {
    // A window that starts in the bytes held is completed from the data;
    // one that starts in the data is scanned there, in place.
    const std::size_t held = buf_.size();
    std::size_t copied = 0;
    while (head_ < held) {
      const std::size_t want = head_ + kWindowSize + 1;  // a byte past it: not the last
      if (buf_.size() < want) {
        const std::size_t take = std::min(want - buf_.size(), data.size() - copied);
        buf_.append(data.substr(copied, take));
        copied += take;
        if (buf_.size() < want) break;
      }
      scan_(std::string_view(buf_).substr(head_, kWindowSize));
      head_ += kWindowStep;
    }
    if (head_ < held) {
      buf_.erase(0, head_);
      head_ = 0;
      return;
    }
    std::size_t at = head_ - held;
    while (data.size() - at > kWindowSize) {
      scan_(data.substr(at, kWindowSize));
      at += kWindowStep;
    }
    buf_.assign(data.substr(at));
    head_ = 0;
  }
  void finish() { scan_(std::string_view(buf_).substr(head_)); }

 private:
  std::function<void(std::string_view)> scan_;
  std::string buf_;
  std::size_t head_ = 0;  // where the next window starts in buf_
};

// The own patterns' output, kept to be read again once every secret is
// known: parts that are bytes of the input as places in the input, and
// only what the rows rewrote in a temporary file, made when first needed.
// A text rewritten all over would make the list of places grow with it; past
// a bound, everything is written to the file instead.
class RowOutput {
 public:
  RowOutput(Stored input, std::size_t maxParts) : input_(input), maxParts_(maxParts) {}

  void add(std::string_view data, std::uint64_t origin) {
    if (data.empty() || !status_) return;
    if (origin != kRewritten && !spoolAll_) {
      addPart(false, origin, data.size());
      return;
    }
    if (!spool_) {
      auto sp = Spool::Create();
      if (!sp) {
        status_ = fail(sp.error());
        return;
      }
      spool_.emplace(std::move(*sp));
    }
    const std::uint64_t at = spool_->size();
    if (auto st = spool_->append(data); !st) {
      status_ = st;
      return;
    }
    addPart(true, at, data.size());
  }

  const Status& status() const { return status_; }

  // Feeds the output to `take` in order, in parts of at most `chunk` bytes.
  template <class Take>
  Status replay(std::size_t chunk, Take take) const {
    std::string buf;
    for (const Part& p : parts_) {
      const Stored from =
          p.spooled ? Stored{spool_->fd(), 0, spool_->size(), "a temporary file"} : input_;
      if (auto st = readParts(from, p.at, p.size, chunk, buf, take); !st) return st;
    }
    return {};
  }

 private:
  struct Part {
    bool spooled;
    std::uint64_t at;
    std::uint64_t size;
  };

  void addPart(bool spooled, std::uint64_t at, std::uint64_t size) {
    if (!parts_.empty()) {
      Part& last = parts_.back();
      if (last.spooled == spooled && last.at + last.size == at) {
        last.size += size;
        return;
      }
    }
    parts_.push_back(Part{spooled, at, size});
    if (parts_.size() >= maxParts_) spoolAll_ = true;
  }

  Stored input_;
  std::size_t maxParts_;
  std::vector<Part> parts_;
  std::optional<Spool> spool_;
  bool spoolAll_ = false;
  Status status_;
};

// Where standard input can be read in place: a regular file, from the
// stream's position to the file's end as it is now; nullopt otherwise.
std::optional<Stored> regularInput(std::FILE* in) {
  const int fd = ::fileno(in);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t pos = ::ftello(in);
  if (pos < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size - pos, 0));
  return Stored{fd, static_cast<std::uint64_t>(pos), size, "the input"};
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

  // A regular file longer than the in-memory limit is read in place.
  // Anything else that ends within the limit is scrubbed as one text,
  // without touching the disk; a longer one is copied to a spool from its
  // start as it is read.
  std::optional<Stored> input = regularInput(in);
  if (input && input->size <= limits.inMemoryUpTo) input.reset();
  std::optional<Spool> spooled;
  std::string head;  // what was read of a stream before it was known to be long
  bool streamEnded = false;
  // Reads up to `n` more bytes of the stream into `buf`; empty at its end.
  const auto readStream = [&](std::string& buf, std::size_t n) -> Status {
    buf.resize_and_overwrite(n, [&](char* p, std::size_t) { return std::fread(p, 1, n, in); });
    if (std::ferror(in)) return fail("reading the input failed");
    streamEnded = buf.empty();
    return {};
  };
  if (!input) {
    head.reserve(std::min<std::size_t>(limits.inMemoryUpTo, std::size_t{64} << 20) + chunk);
    while (head.size() <= limits.inMemoryUpTo) {
      const std::size_t had = head.size();
      head.resize_and_overwrite(had + chunk, [&](char* p, std::size_t) {
        return had + std::fread(p + had, 1, chunk, in);
      });
      if (std::ferror(in)) return fail("reading the input failed");
      if (head.size() == had) {
        streamEnded = true;
        break;
      }
    }
    if (head.size() <= limits.inMemoryUpTo) {
      write(Scrub(head).Text);
      return finished();
    }
    auto sp = Spool::Create();
    if (!sp) return fail(sp.error());
    spooled.emplace(std::move(*sp));
    if (auto st = spooled->append(head); !st) return st;
    input = Stored{spooled->fd(), 0, spooled->size(), "a temporary file"};
  }
  // The rest of a stream, copied to the spool.
  const auto drain = [&]() -> Status {
    std::string buf;
    while (!streamEnded) {
      if (auto st = readStream(buf, chunk); !st) return st;
      if (auto st = spooled->append(buf); !st) return st;
    }
    input->size = spooled->size();
    return {};
  };

  // The own patterns, their output scanned by the rule engine window by
  // window as it comes, and kept. The keywords of the whole input are read
  // only if a row needs them (a stream is then read to its end first).
  Status gateRead;
  RowGate gate(own, [&](std::vector<bool>& hits) {
    KeywordGate keywords(own.matcher);
    std::string buf;
    gateRead = spooled ? drain() : Status{};
    if (gateRead) {
      gateRead = readParts(*input, 0, input->size, chunk, buf,
                           [&](std::string_view part) { keywords.feed(part); });
    }
    if (!gateRead)
      hits.assign(own.matcher.size(), true);  // the scrub fails anyway
    else
      hits = keywords.hits();
  });
  std::vector<std::string> secrets;
  std::unordered_set<std::string> taken;
  WindowFeed windows([&](std::string_view window) {
    for (std::string& s : gitleaksSecrets(window, prefilter_.get())) {
      if (taken.insert(s).second) secrets.push_back(std::move(s));
    }
  });
  RowOutput kept(*input, limits.keptParts);
  RowChain rows(own, gate, limits.segment, [&](std::string_view data, std::uint64_t origin) {
    windows.feed(data);
    kept.add(data, origin);
  });
  if (!spooled) {
    std::string buf;
    if (auto st = readParts(*input, 0, input->size, chunk, buf,
                            [&](std::string_view part) { rows.feed(part); });
        !st) {
      return st;
    }
  } else {
    // What was read ahead, then the stream, each part copied to the spool
    // before the rows see it; once the stream is drained, from the spool.
    for (std::size_t at = 0; at < head.size(); at += chunk) {
      rows.feed(std::string_view(head).substr(at, chunk));
    }
    std::uint64_t fed = head.size();
    head = std::string();
    std::string buf;
    while (gateRead) {
      if (fed < spooled->size()) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, spooled->size() - fed));
        if (auto st = readStored(*input, fed, n, buf); !st) return st;
      } else {
        if (auto st = readStream(buf, chunk); !st) return st;
        if (streamEnded) break;
        if (auto st = spooled->append(buf); !st) return st;
      }
      rows.feed(buf);
      fed += buf.size();
    }
    input->size = spooled->size();
  }
  rows.finish();
  windows.finish();
  if (!gateRead) return gateRead;
  if (!kept.status()) return kept.status();
  // Every secret found, replaced wherever it occurs.
  SecretReplacer replacer(secrets, kRedacted, chunk, write);
  if (auto st = kept.replay(chunk, [&](std::string_view part) { replacer.feed(part); }); !st) {
    return st;
  }
  replacer.finish();
  if (!spooled) {
    // What was read is the file up to the size it had at the start; one
    // that grew or shrank meanwhile would be scrubbed short without a word.
    struct stat st {};
    if (::fstat(input->fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != input->base + input->size) {
      return fail("reading the input: it changed size while read");
    }
    ::fseeko(in, static_cast<off_t>(input->base + input->size), SEEK_SET);
  }
  return finished();
}

}  // namespace wyrl::secretscan
