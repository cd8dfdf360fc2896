// UTF-8 decoding and encoding with the semantics of Go's unicode/utf8, the
// one implementation every package uses. Header-only and inline: the JSON
// lexer decodes every non-ASCII byte of a log through Decode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wyrl::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  int size;
};

// Decodes one rune at p (p < end). Anything that is not a complete,
// shortest-form encoding of a scalar value (overlong forms, surrogates,
// values above U+10FFFF, truncated sequences, stray continuation bytes)
// yields U+FFFD with size 1, so each offending byte is replaced on its own.
inline Rune Decode(const unsigned char* p, const unsigned char* end) {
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

// Decode at s[i] (i < s.size()); sets width to the bytes consumed.
inline char32_t DecodeAt(std::string_view s, size_t i, size_t& width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const Rune r = Decode(p + i, p + s.size());
  width = static_cast<size_t>(r.size);
  return r.value;
}

// True when s[i] starts an invalid sequence (decodes to U+FFFD of width 1).
inline bool InvalidAt(std::string_view s, size_t i, size_t& width) {
  return DecodeAt(s, i, width) == kRuneError && width == 1;
}

// Encodes r into buf (at least 4 bytes) and returns the length. Surrogates
// and values above U+10FFFF are written as U+FFFD, like utf8.EncodeRune.
inline size_t Encode(char32_t r, unsigned char* buf) {
  if (r < 0x80) {
    buf[0] = static_cast<unsigned char>(r);
    return 1;
  }
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x800) {
    buf[0] = static_cast<unsigned char>(0xC0 | (r >> 6));
    buf[1] = static_cast<unsigned char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    buf[0] = static_cast<unsigned char>(0xE0 | (r >> 12));
    buf[1] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<unsigned char>(0x80 | (r & 0x3F));
    return 3;
  }
  buf[0] = static_cast<unsigned char>(0xF0 | (r >> 18));
  buf[1] = static_cast<unsigned char>(0x80 | ((r >> 12) & 0x3F));
  buf[2] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
  buf[3] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  return 4;
}

// Appends the encoding of r (see Encode).
inline void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  unsigned char buf[4];
  out.append(reinterpret_cast<const char*>(buf), Encode(r, buf));
}

}  // namespace wyrl::utf8
