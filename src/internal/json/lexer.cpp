/*
 * Scans, decodes and re-encodes JSON bytes for the lexer: strings, numbers and literals are
 * checked in place by moving `p`, and any failure is reported through failEnd, failChar or
 * failDepth with Go's wording. skipValue walks a whole value of any depth in one loop, keeping a
 * bit stack of open containers instead of recursing. When a ScanMemo covers the text, its EndIndex
 * maps offsets in the memo's document to the lengths of strings and containers already scanned, so
 * scanString and skipValue can jump over them; containers also store their nesting height so that
 * depth limits still hold after a jump. Each ScanMemo links itself into a per-thread chain on
 * construction and unlinks on destruction, so memos on one thread must end in reverse order of
 * creation.
 */
#include "internal/json/lexer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace wyrl::json::detail {
namespace {

// True when any of the 8 bytes is '"', '\\' or below 0x20: the bytes a string
// scan has to look at one by one.
inline bool hasStringSpecial(std::uint64_t x) {
  return (lanesEqual(x, '"') | lanesEqual(x, '\\') | lanesBelow(x, 0x20)) != 0;
}

// Sixteen bytes at a time with the compiler's vector types (SSE2 on x86-64,
// NEON on ARM): the index of the first of them that ends the plain run of a
// string (a quote, a backslash or a control byte), 16 when none does. The
// high bits of the bytes before that index are added to `high`. Lane i is
// byte i of the two little-endian words; a compare sets a whole lane, so the
// first set lane is the lowest set byte.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Words2 = std::uint64_t __attribute__((vector_size(16)));

// A mask of the low `lanes` bytes, for example 3 gives 0xFFFFFF; zero is special-cased because
// shifting a 64-bit value by 64 is undefined. Callers pass at most 7.
inline std::uint64_t bytesBelow(unsigned lanes) {
  return lanes == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * lanes);
}

inline unsigned plainPrefix16(const char* q, std::uint64_t& high) {
  Bytes16 v;
  std::memcpy(&v, q, 16);
  // Each compare sets a lane to all ones or all zeros; bytes 0x80 and up are unsigned and so never
  // count as below 0x20.
  const auto special = (v == '"') | (v == '\\') | (v < 0x20);
  Words2 s;
  std::memcpy(&s, &special, 16);
  Words2 w;
  std::memcpy(&w, &v, 16);
  // No special byte: all 16 bytes belong to the plain run, and their high bits are kept so the
  // caller can tell whether any byte was non-ASCII.
  if ((s[0] | s[1]) == 0) {
    high |= w[0] | w[1];
    return 16;
  }
  if (s[0] != 0) {
    // The count of trailing zero bits over 8 is the byte index, for example a quote in byte 3 sets
    // bits 24 to 31, so k is 3 and only bytes 0 to 2 are added to `high`.
    const auto k = static_cast<unsigned>(__builtin_ctzll(s[0])) / 8;
    high |= w[0] & bytesBelow(k);
    return k;
  }
  const auto k = static_cast<unsigned>(__builtin_ctzll(s[1])) / 8;
  // The first word is wholly plain here, so it is added in full.
  high |= w[0] | (w[1] & bytesBelow(k));
  return 8 + k;
}

inline bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Precondition: `c` is a hex digit; anything else gives a meaningless value.
inline int hexValue(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Four hex digits read most significant first, for example "00e9" gives 0xE9. The four bytes must
// exist and be hex digits, which readString has already checked.
inline char32_t hex4(const unsigned char* s) {
  return static_cast<char32_t>(hexValue(s[0]) << 12 | hexValue(s[1]) << 8 | hexValue(s[2]) << 4 |
                               hexValue(s[3]));
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Go's quoteChar: how a syntax error shows the offending byte. The byte is
// shown as the rune of the same value, quoted the way strconv.Quote would.
std::string quoteChar(unsigned char c) {
  // A single quote must be escaped inside single quotes; a double quote is shown bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      // Other C0 controls and DEL are written as a two-digit \x escape, for example byte 0x01
      // gives '\x01'.
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHexDigits[c >> 4];
        s += kHexDigits[c & 0xF];
      } else if (c < 0x7F) {
        s += static_cast<char>(c);
      } else if (c < 0xA0 || c == 0xA0 || c == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable.
        s += "\\u00";
        s += kHexDigits[c >> 4];
        s += kHexDigits[c & 0xF];
      } else {
        // Bytes 0xA1 to 0xFF are printable runes, so they are written as the character U+00A1 to
        // U+00FF, which takes two UTF-8 bytes.
        utf8::Append(s, c);
      }
  }
  s += '\'';
  return s;
}

}  // namespace

// A depth failure is worded like a bad character, naming the bracket that opened one level too
// many.
Error toError(const ScanFailure& f) {
  switch (f.kind) {
    case ScanFailure::Kind::End:
      return Error("unexpected end of JSON input");
    case ScanFailure::Kind::Char:
    case ScanFailure::Kind::Depth:
      return Error("invalid character " + quoteChar(f.c) + " " + f.context);
    case ScanFailure::Kind::None:
      break;
  }
  return Error("invalid JSON");
}

// Keys are offset plus one, so a key of 0 can mark an empty slot while offset 0 stays storable. An
// index with nothing added may have no slots at all, which the early return covers. Linear probing
// always reaches the key or an empty slot, because add keeps the table at most half full.
const EndIndex::End* EndIndex::find(const char* at) const {
  if (used_ == 0) return nullptr;
  const std::size_t key = static_cast<std::size_t>(at - base_) + 1;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotOf(key);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.key == key) return &s.end;
    if (s.key == 0) return nullptr;
  }
}

void EndIndex::add(const char* at, std::size_t length, std::uint32_t info) {
  // Growing before the insert keeps at least half of the slots empty, which find and the probe
  // loop below rely on to stop.
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::size_t key = static_cast<std::size_t>(at - base_) + 1;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotOf(key);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.key == 0) {
      ++used_;
      s.key = key;
    } else if (s.key != key) {
      continue;
    }
    // A repeated start offset overwrites its entry in place without counting as a new slot.
    s.end = {length, info};
    return;
  }
}

void EndIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  // The first table has 64 slots and each growth doubles it, so the size stays a power of two and
  // `mask` works as a modulo.
  const std::size_t size = old.empty() ? 64 : 2 * old.size();
  slots_.assign(size, Slot{});
  // shift_ is 64 minus log2 of the size, for example 58 for 64 slots, and slotOf uses it to place
  // keys.
  shift_ = 64 - std::countr_zero(size);
  used_ = 0;
  const std::size_t mask = size - 1;
  for (const Slot& s : old) {
    if (s.key == 0) continue;
    std::size_t i = slotOf(s.key);
    while (slots_[i].key != 0) i = (i + 1) & mask;
    slots_[i] = s;
    ++used_;
  }
}

namespace {
// The head of this thread's chain of live memos, linked innermost first through outer_.
thread_local ScanMemo* tInnermostMemo = nullptr;
}  // namespace

bool Lexer::scanString(bool& plain) {
  // Without an index, nothing is remembered.
  if (index == nullptr) return readString(plain);
  const char* start = p;
  if (const EndIndex::End* e = index->find(start);
      e != nullptr && e->length <= static_cast<std::size_t>(end - start)) {
    p = start + e->length;
    plain = e->info != 0;
    return true;
  }
  if (!readString(plain)) return false;
  const auto length = static_cast<std::size_t>(p - start);
  // Only strings of at least kMinLength bytes are recorded; info 1 means the string was plain.
  if (length >= EndIndex::kMinLength) index->add(start, length, plain ? 1 : 0);
  return true;
}

// Starts with `p` at the opening quote and leaves it just past the closing one. `plain` comes out
// true only when the body has no escapes and every byte is ASCII, so it can be used without
// decoding. Escapes are checked but not decoded, and bytes of 0x20 and above, invalid UTF-8
// included, are accepted. On failure `p` is left at the offending byte or at `end`.
bool Lexer::readString(bool& plain) {
  const char* q = p + 1;
  std::uint64_t high = 0;
  bool escaped = false;
  for (;;) {
    bool atSpecial = false;
    while (end - q >= 16) {
      const unsigned k = plainPrefix16(q, high);
      q += k;
      if (k < 16) {
        atSpecial = true;
        break;
      }
    }
    // This 8-byte loop covers what the 16-byte loop left when fewer than 16 bytes remain; it is
    // skipped once a special byte has been found.
    while (!atSpecial && end - q >= 8) {
      const std::uint64_t x = load8(q);
      if (hasStringSpecial(x)) break;
      high |= x;
      q += 8;
    }
    if (q == end) {
      p = q;
      return failEnd();
    }
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p = q + 1;
      plain = !escaped && (high & kHighBits) == 0;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      // A backslash as the last byte is an unexpected end, not a bad escape.
      if (end - q < 2) {
        p = end;
        return failEnd();
      }
      const auto e = static_cast<unsigned char>(q[1]);
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          q += 2;
          break;
        case 'u':
          q += 2;
          for (int i = 0; i < 4; ++i, ++q) {
            if (q == end) {
              p = q;
              return failEnd();
            }
            if (!isHex(static_cast<unsigned char>(*q))) {
              p = q;
              return failChar(static_cast<unsigned char>(*q),
                              "in \\u hexadecimal character escape");
            }
          }
          break;
        default:
          // The byte reported is the escape letter, for example "\x" gives "invalid character 'x'
          // in string escape code".
          p = q + 1;
          return failChar(e, "in string escape code");
      }
      continue;
    }
    if (c < 0x20) {
      p = q;
      return failChar(c, "in string literal");
    }
    high |= c;
    ++q;
  }
}

// Starts with `p` at '-' or a digit and stops at the first byte that cannot continue the number. A
// leading 0 ends the integer part, so in "01" the scan stops after "0" and the caller rejects the
// '1'. Missing digits fail at the byte found instead, for example "1.e5" fails at 'e' after the
// decimal point.
bool Lexer::scanNumber() {
  if (*p == '-') {
    ++p;
    if (p == end) return failEnd();
    if (!isDigit(peek())) return failChar(peek(), "in numeric literal");
  }
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && isDigit(peek())) ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end) return failEnd();
    if (!isDigit(peek())) return failChar(peek(), "after decimal point in numeric literal");
    while (p != end && isDigit(peek())) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p == end) return failEnd();
    if (*p == '+' || *p == '-') {
      ++p;
      if (p == end) return failEnd();
    }
    if (!isDigit(peek())) return failChar(peek(), "in exponent of numeric literal");
    while (p != end && isDigit(peek())) ++p;
  }
  return true;
}

// Starts with `p` at 't', 'f' or 'n'; any other byte is compared as "null". contexts[i] names the
// byte expected at position i, so "tru3" gives "invalid character '3' in literal true (expecting
// 'e')", with `p` left at the '3'.
bool Lexer::scanLiteral() {
  static constexpr const char* kTrue[] = {"", "in literal true (expecting 'r')",
                                          "in literal true (expecting 'u')",
                                          "in literal true (expecting 'e')"};
  static constexpr const char* kFalse[] = {
      "", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
      "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static constexpr const char* kNull[] = {"", "in literal null (expecting 'u')",
                                          "in literal null (expecting 'l')",
                                          "in literal null (expecting 'l')"};
  const char* word = "null";
  const char* const* contexts = kNull;
  if (*p == 't') {
    word = "true";
    contexts = kTrue;
  } else if (*p == 'f') {
    word = "false";
    contexts = kFalse;
  }
  const std::size_t len = std::strlen(word);
  for (std::size_t i = 1; i < len; ++i) {
    if (p + i == end) {
      p = end;
      return failEnd();
    }
    if (p[i] != word[i]) {
      p += i;
      return failChar(peek(), contexts[i]);
    }
  }
  p += len;
  return true;
}

namespace {

// One bit per open container: set for an object, clear for an array.
class KindStack {
 public:
  // Holds at most kMaxDepth bits, so each caller must check the depth before pushing.
  void push(bool isObject) {
    const int w = size_ / 64;
    const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
    bits_[w] = isObject ? (bits_[w] | bit) : (bits_[w] & ~bit);
    ++size_;
  }
  void pop() { --size_; }
  bool topIsObject() const {
    const int i = size_ - 1;
    return (bits_[i / 64] >> (i % 64)) & 1U;
  }
  int size() const { return size_; }

 private:
  // Every bit is written by push before it is read: no need to clear.
  std::uint64_t bits_[(kMaxDepth + 63) / 64];
  int size_ = 0;
};

}  // namespace

// `depth` is the number of containers already open around this value and counts toward kMaxDepth.
// The outer loop starts a value; once a scalar or a whole container has been read, the inner loop
// reads commas and closing brackets until another value is due or the outermost container has
// closed.
bool Lexer::skipValue(int depth) {
  KindStack open;
  // With an index: where each open container began, and the greatest height
  // of the containers closed in it so far.
  struct Opened {
    const char* start;
    std::uint32_t height;
  };
  std::vector<Opened> opens;
  // Reads `"key" :` with p at the key's opening quote. Keys are short: the
  // index is not worth a look-up for them.
  auto keyAndColon = [this]() {
    bool plain = false;
    if (!readString(plain)) return false;
    skipSpace();
    if (p == end) return failEnd();
    if (*p != ':') return failChar(peek(), "after object key");
    ++p;
    return true;
  };
  for (;;) {
    // A value starts here.
    skipSpace();
    if (p == end) return failEnd();
    const unsigned char c = peek();
    bool opened = false;
    // The height of a container is the number of nesting levels it holds, itself included, for
    // example 2 for "[[1]]".
    std::uint32_t height = 0;  // of the value that ends below (0: not a container)
    if (c == '{' || c == '[') {
      const EndIndex::End* known = index != nullptr ? index->find(p) : nullptr;
      if (known != nullptr && known->length <= static_cast<std::size_t>(end - p) &&
          depth + open.size() + static_cast<std::int64_t>(known->info) <= kMaxDepth) {
        p += known->length;
        height = known->info;
      } else {
        if (depth + open.size() + 1 > kMaxDepth) return failDepth(c);
        const char* start = p;
        ++p;
        skipSpace();
        if (p == end) return failEnd();
        // "{}" and "[]" are read whole here with height 1; they are never pushed and never
        // recorded in the index.
        height = 1;
        if (c == '{') {
          if (*p != '}') {
            // After '{' only '}' or a key string may follow.
            if (*p != '"') return failChar(peek(), "looking for beginning of object key string");
            open.push(true);
            if (index != nullptr) opens.push_back({start, 0});
            if (!keyAndColon()) return false;
            opened = true;
          } else {
            ++p;
          }
        } else if (*p != ']') {
          open.push(false);
          if (index != nullptr) opens.push_back({start, 0});
          opened = true;
        } else {
          ++p;
        }
      }
    } else if (c == '"') {
      bool plain = false;
      if (!scanString(plain)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!scanLiteral()) return false;
    } else if (c == '-' || isDigit(c)) {
      if (!scanNumber()) return false;
    } else {
      return failChar(c, "looking for beginning of value");
    }
    // A non-empty container was entered, so its first value comes next, after the key for an
    // object.
    if (opened) continue;
    // A value ended: close containers until one wants another value.
    for (;;) {
      if (open.size() == 0) return true;
      // Each open container keeps the greatest height among its children.
      if (index != nullptr && opens.back().height < height) opens.back().height = height;
      skipSpace();
      if (p == end) return failEnd();
      const unsigned char d = peek();
      const bool inObject = open.topIsObject();
      if (d == ',') {
        ++p;
        // In an object a comma must be followed by a key and a colon; in an array the next value
        // follows directly.
        if (inObject) {
          skipSpace();
          if (p == end) return failEnd();
          if (*p != '"') return failChar(peek(), "looking for beginning of object key string");
          if (!keyAndColon()) return false;
        }
        break;
      }
      // The closing bracket must match the innermost container, so "[1}" gives "invalid character
      // '}' after array element".
      if (d == (inObject ? '}' : ']')) {
        ++p;
        open.pop();
        if (index != nullptr) {
          const Opened closed = opens.back();
          opens.pop_back();
          // The closed container's height is its tallest child plus one and becomes the height
          // passed to its parent, for example in "[[],[[]]]" the heights are 1, 2 and 3.
          height = closed.height + 1;
          const auto length = static_cast<std::size_t>(p - closed.start);
          if (length >= EndIndex::kMinLength) index->add(closed.start, length, height);
        }
        continue;
      }
      return failChar(d, inObject ? "after object key:value pair" : "after array element");
    }
  }
}

bool Lexer::finishTop() {
  skipSpace();
  // Only whitespace may follow the top-level value.
  if (p != end) return failChar(peek(), "after top-level value");
  return true;
}

// `body` is a string's content without its quotes, already checked by readString; escapes and
// their hex digits are read without bounds checks. ASCII runs with no backslash are copied in
// bulk, 8 bytes at a time where possible.
void appendDecoded(std::string& out, std::string_view body) {
  const auto* s = reinterpret_cast<const unsigned char*>(body.data());
  const auto* const e = s + body.size();
  out.reserve(out.size() + body.size());
  while (s < e) {
    const auto* run = s;
    while (e - s >= 8) {
      const std::uint64_t x = load8(s);
      if (((x & kHighBits) | lanesEqual(x, '\\')) != 0) break;
      s += 8;
    }
    while (s < e && *s < 0x80 && *s != '\\') ++s;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
    if (s == e) break;
    if (*s != '\\') {
      const Rune r = utf8::Decode(s, e);
      // Each byte that is not part of valid UTF-8 becomes its own U+FFFD; a valid sequence,
      // including a literal U+FFFD, is copied unchanged.
      if (r.value == kRuneError && r.size == 1) {
        utf8::Append(out, kRuneError);
      } else {
        out.append(reinterpret_cast<const char*>(s), static_cast<std::size_t>(r.size));
      }
      s += r.size;
      continue;
    }
    const unsigned char esc = s[1];
    s += 2;
    switch (esc) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t r = hex4(s);
        s += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate directly followed by an escaped low surrogate is
          // one character; any other surrogate escape is replaced on its own
          // and whatever follows is decoded afresh.
          if (r < 0xDC00 && e - s >= 6 && s[0] == '\\' && s[1] == 'u') {
            const char32_t r2 = hex4(s + 2);
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              utf8::Append(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              s += 6;
              break;
            }
          }
          r = kRuneError;
        }
        utf8::Append(out, r);
        break;
      }
      default:  // '"', '\\', '/'
        out += static_cast<char>(esc);
    }
  }
}

// `raw` must already be valid JSON; nothing is checked here. Outside strings, whitespace is
// dropped and every other byte is copied.
void appendCompactRaw(std::string& out, std::string_view raw) {
  const char* s = raw.data();
  const char* const e = s + raw.size();
  while (s < e) {
    const auto c = static_cast<unsigned char>(*s);
    if (c != '"') {
      if (!isSpace(c)) out += static_cast<char>(c);
      ++s;
      continue;
    }
    // A string: copy it, escaping what Go escapes in a RawMessage.
    out += '"';
    ++s;
    while (s < e) {
      const char* run = s;
      while (s < e && *s != '"' && *s != '\\' && *s != '<' && *s != '>' && *s != '&' &&
             static_cast<unsigned char>(*s) != 0xE2)
        ++s;
      out.append(run, static_cast<std::size_t>(s - run));
      if (s == e) break;
      const auto d = static_cast<unsigned char>(*s);
      if (d == '"') {
        out += '"';
        ++s;
        break;
      }
      if (d == '\\') {
        out += '\\';
        if (s + 1 < e) out += s[1];
        s += 2;
        continue;
      }
      if (d == 0xE2) {
        if (e - s >= 3 && static_cast<unsigned char>(s[1]) == 0x80 &&
            (static_cast<unsigned char>(s[2]) & ~1U) == 0xA8) {
          out += "\\u202";
          out += kHexDigits[static_cast<unsigned char>(s[2]) & 0xF];
          s += 3;
        } else {
          out += static_cast<char>(d);
          ++s;
        }
        continue;
      }
      out += "\\u00";
      out += kHexDigits[d >> 4];
      out += kHexDigits[d & 0xF];
      ++s;
    }
  }
}

// Precondition: `literal` is a valid JSON number, since the exponent digits below are read without
// checks. A value that from_chars can hold is returned directly; only out-of-range results go
// through the classification that follows.
bool parseFloat64(std::string_view literal, double& out) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  double v = 0;
  const auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc()) {
    out = v;
    return true;
  }
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range: decide between underflow (Go rounds to zero, no error) and
  // overflow (an error) from the decimal exponent of the first significant
  // digit.
  const bool negative = *first == '-';
  const char* s = negative ? first + 1 : first;
  long long intDigits = 0;
  long long leadingZeros = 0;
  bool seenNonZero = false;
  bool inFraction = false;
  for (; s < last && (isDigit(static_cast<unsigned char>(*s)) || *s == '.'); ++s) {
    if (*s == '.') {
      inFraction = true;
      continue;
    }
    if (!inFraction) ++intDigits;
    if (!seenNonZero) {
      if (*s == '0') {
        ++leadingZeros;
      } else {
        seenNonZero = true;
      }
    }
  }
  long long exp10 = 0;
  if (s < last && (*s == 'e' || *s == 'E')) {
    ++s;
    bool expNegative = false;
    if (*s == '+' || *s == '-') expNegative = *s++ == '-';
    for (; s < last; ++s) {
      // The exponent stops growing once it passes 1e9, so huge exponents cannot overflow.
      if (exp10 < 1000000000) exp10 = exp10 * 10 + (*s - '0');
    }
    if (expNegative) exp10 = -exp10;
  }
  // Underflow versus overflow: "1e400" gives 1 - 0 + 400, which is not below zero, so it fails;
  // "0.0001e-400" gives 1 - 4 - 400, so it becomes zero. A literal with no nonzero digit is also
  // zero. The sign is kept, so "-1e-400" gives -0.
  if (!seenNonZero || intDigits - leadingZeros + exp10 < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

void appendFloat64(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  if (f == 0) {
    // Negative zero is written "-0", as Go writes it.
    out += std::signbit(f) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits and the decimal exponent, from the scientific
  // form "[-]d[.ddd]e±XX".
  char buf[64];
  // Scientific form with the shortest round-trip digits, for example 1234.5 gives "1.2345e+03":
  // digits "12345", exponent 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const char* s = buf;
  const char* const e = res.ptr;
  if (*s == '-') {
    out += '-';
    ++s;
  }
  char digits[32];
  int n = 0;
  for (; s < e && *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  int exp10 = 0;
  // Skips the 'e', and a '+' if there is one; from_chars reads a leading '-' itself.
  std::from_chars(s + (s[1] == '+' ? 2 : 1), e, exp10);

  const double a = std::fabs(f);
  if (a < 1e-6 || a >= 1e21) {
    // strconv 'e' format, then Go's JSON encoder shortens "e-07" to "e-7".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    // Negative exponents get no zero padding, so 1e-7 is written "1e-7"; in this branch positive
    // exponents are at least 21, for example "1e+21".
    out += exp10 < 0 ? '-' : '+';
    const int ae = exp10 < 0 ? -exp10 : exp10;
    if (ae < 10 && exp10 >= 0) out += '0';
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, ae);
    out.append(eb, er.ptr);
    return;
  }
  // strconv 'f' format with the shortest digits: no exponent, zeros padded.
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (point >= n) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(n - point));
  }
}

// Walks from the innermost memo outward and returns the first index whose covers() accepts the
// range [b, e), or nullptr if none does.
EndIndex* activeIndex(const char* b, const char* e) {
  for (ScanMemo* m = tInnermostMemo; m != nullptr; m = m->outer_) {
    if (m->index_->covers(b, e)) return m->index_.get();
  }
  return nullptr;
}

}  // namespace wyrl::json::detail

namespace wyrl::json {

ScanMemo::ScanMemo(std::string_view doc)
    : index_(std::make_unique<detail::EndIndex>(doc)), outer_(detail::tInnermostMemo) {
  // The new memo becomes the innermost one on this thread, and the previous one is kept in outer_.
  detail::tInnermostMemo = this;
}

// Restores the memo that was innermost at construction.
ScanMemo::~ScanMemo() { detail::tInnermostMemo = outer_; }

}  // namespace wyrl::json
