// Internal to the json package: the byte-level scanner shared by validation,
// raw scanning, the DOM parser and the encoder. Other packages include
// json.hpp, never this file.
//
// The grammar is exactly what Go's encoding/json scanner accepts: RFC 8259,
// whitespace limited to space, tab, newline and carriage return, control
// bytes below 0x20 rejected inside strings, any other byte (including bytes
// that are not valid UTF-8) accepted inside strings, and nesting limited to
// kMaxDepth containers. Error texts are Go's, so messages read the same as
// the program they must agree with.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"

namespace wyrl::json::detail {

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// ---- Eight bytes at a time --------------------------------------------------

// Exact "is there any such byte among the 8" tests on a little word, used to
// skip plain runs quickly. None has false negatives.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load8(const void* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
// High bit set in the lanes equal to c (and possibly spurious lanes above a
// true one, which does not matter for an "any" test).
inline std::uint64_t lanesEqual(std::uint64_t x, unsigned char c) {
  const std::uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHighBits;
}
// High bit set when some lane is below n (n <= 128).
inline std::uint64_t lanesBelow(std::uint64_t x, unsigned char n) {
  return (x - kOnes * n) & ~x & kHighBits;
}

// ---- UTF-8, with the rules of Go's unicode/utf8 ----------------------------

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  int size;
};

// Decodes one rune at p (p < end). Like utf8.DecodeRune, anything that is not
// a complete, shortest-form encoding of a scalar value (overlong forms,
// surrogates, values above U+10FFFF, truncated sequences, stray continuation
// bytes) yields U+FFFD with size 1, so each offending byte is replaced on its
// own.
inline Rune decodeRune(const unsigned char* p, const unsigned char* end) {
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const std::ptrdiff_t n = end - p;
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && cont(p[1])) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3) return {kRuneError, 1};
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(p[2])) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4) return {kRuneError, 1};
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                  (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

// utf8.EncodeRune: surrogates and values above U+10FFFF become U+FFFD.
void appendRune(std::string& out, char32_t r);

// ---- Scanning ---------------------------------------------------------------

// Why a scan stopped. Kept as plain data so the hot paths never build an
// Error; toError turns it into Go's message at the API boundary.
struct ScanFailure {
  enum class Kind : std::uint8_t { None, End, Char, Depth } kind = Kind::None;
  unsigned char c = 0;
  const char* context = "";
};

Error toError(const ScanFailure& f);

// A cursor over one document. Every scan function returns false on failure
// and leaves the reason in `fail`.
struct Lexer {
  const char* p;
  const char* end;
  ScanFailure fail;

  explicit Lexer(std::string_view doc) : p(doc.data()), end(doc.data() + doc.size()) {}

  bool atEnd() const { return p == end; }
  unsigned char peek() const { return static_cast<unsigned char>(*p); }

  void skipSpace() {
    while (p != end && isSpace(static_cast<unsigned char>(*p))) ++p;
  }

  bool failEnd() {
    fail = {ScanFailure::Kind::End, 0, ""};
    return false;
  }
  bool failChar(unsigned char c, const char* context) {
    fail = {ScanFailure::Kind::Char, c, context};
    return false;
  }
  bool failDepth(unsigned char c) {
    fail = {ScanFailure::Kind::Depth, c, "exceeded max depth"};
    return false;
  }

  // p is at the opening quote. On success p is just past the closing quote
  // and `plain` tells whether the content holds neither an escape nor a byte
  // of 0x80 or above (so it decodes to itself).
  bool scanString(bool& plain);
  // p is at '-' or a digit.
  bool scanNumber();
  // p is at 't', 'f' or 'n'.
  bool scanLiteral();
  // Skips one value starting at p (whitespace before it allowed). `depth` is
  // the number of containers already open around it. Iterative: nesting
  // costs no C stack.
  bool skipValue(int depth);
  // After a complete top-level value: only whitespace may follow.
  bool finishTop();
};

// ---- Strings ----------------------------------------------------------------

// Appends the decoded content of a validated string body (the bytes between
// the quotes) with Go's rules: escapes resolved, a valid surrogate-pair escape
// combined, any other surrogate escape and every byte that is not part of
// valid UTF-8 replaced by U+FFFD.
void appendDecoded(std::string& out, std::string_view body);

// Appends a raw value (valid JSON) the way Go writes a json.RawMessage
// inside Marshal output: insignificant whitespace dropped, '<' '>' '&' and
// U+2028/U+2029 inside strings written as \u escapes, all else byte for byte.
void appendCompactRaw(std::string& out, std::string_view raw);

// ---- Numbers ----------------------------------------------------------------

// strconv.ParseFloat(s, 64) for a valid JSON number literal: correctly
// rounded; values too small for a float64 become (signed) zero; false when
// the magnitude is too large (Go reports a range error there).
bool parseFloat64(std::string_view literal, double& out);

// Go's float64 JSON text (see FormatFloat64 in json.hpp).
void appendFloat64(std::string& out, double f);

}  // namespace wyrl::json::detail
