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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"
#include "internal/utf8/utf8.hpp"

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

using utf8::kRuneError;
using utf8::Rune;

// ---- Scanning ---------------------------------------------------------------

// Why a scan stopped. Kept as plain data so the hot paths never build an
// Error; toError turns it into Go's message at the API boundary.
struct ScanFailure {
  enum class Kind : std::uint8_t { None, End, Char, Depth } kind = Kind::None;
  unsigned char c = 0;
  const char* context = "";
};

Error toError(const ScanFailure& f);

// Where the long strings and the containers of one text end, as learnt by
// the scans of that text while a ScanMemo covers it. A string or container is
// determined by the bytes from its first one on (a container's validity also
// by how deep it sits, hence its height), so a later scan that meets the same
// opening byte of the same text can jump over what a first scan read.
class EndIndex {
 public:
  // Strings and containers shorter than this are cheaper to read again.
  static constexpr std::size_t kMinLength = 64;

  struct End {
    std::size_t length = 0;  // from the opening byte to just past the closing one
    // A string: 1 when it decodes to itself (see Lexer::scanString).
    // A container: its height, 1 for one holding no container.
    std::uint32_t info = 0;
  };

  explicit EndIndex(std::string_view doc) : base_(doc.data()), limit_(doc.data() + doc.size()) {}

  bool covers(const char* b, const char* e) const { return b >= base_ && e <= limit_; }
  // What is known of the value whose opening byte is at `at`, or nullptr.
  const End* find(const char* at) const;
  void add(const char* at, std::size_t length, std::uint32_t info);

 private:
  struct Slot {
    std::size_t key = 0;  // offset + 1; 0 marks a free slot
    End end;
  };
  std::size_t slotOf(std::size_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void grow();

  const char* base_;
  const char* limit_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  int shift_ = 64;
};

// The index of the innermost ScanMemo on this thread that covers [b, e), or
// nullptr.
EndIndex* activeIndex(const char* b, const char* e);

// A cursor over one document. Every scan function returns false on failure
// and leaves the reason in `fail`.
struct Lexer {
  const char* p;
  const char* end;
  ScanFailure fail;
  // Ends learnt earlier in the text under scan (nullptr when no ScanMemo
  // covers it); scans add what they learn.
  EndIndex* index;

  explicit Lexer(std::string_view doc)
      : p(doc.data()),
        end(doc.data() + doc.size()),
        index(activeIndex(doc.data(), doc.data() + doc.size())) {}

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
  // scanString without the index (for object keys, which are short).
  bool readString(bool& plain);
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
