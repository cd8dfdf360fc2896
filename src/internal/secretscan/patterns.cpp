#include "internal/secretscan/patterns.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "internal/secretscan/prefilter.hpp"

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

std::vector<std::string_view> ownPatternExpressions() {
  std::vector<std::string_view> out;
  for (const PatternSpec& spec : patternSpecs()) out.push_back(spec.pattern);
  return out;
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

AnchorTest anchorTest(std::size_t row) { return kAccepts[row]; }

void listAnchorPlaces(const char* p, std::size_t count, std::uint64_t at, unsigned rows,
                      std::vector<std::deque<std::uint64_t>>& places) {
  addPlaces(p, count, at, rows, places, std::make_index_sequence<kRows>{});
}

}  // namespace wyrl::secretscan
