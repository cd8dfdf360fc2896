// Lowercasing with the exact semantics of Go's strings.ToLower, which the
// secret rules were written for: an invalid UTF-8 byte becomes U+FFFD (three
// bytes) in the lowered text. Lowercasing uses the simple
// (one-rune) mappings, so U+0130 becomes "i" and the Kelvin sign "k".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/utf8/utf8.hpp"

namespace wyrl::gitleaks {

// The simple lowercase mapping of one rune (the rune itself when it has none).
char32_t ToLowerRune(char32_t r);

namespace detail {
inline constexpr unsigned char asciiLower(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}
}  // namespace detail

// Feeds the bytes of ToLower(text) to `sink` one at a time, without building
// the lowered text. Positions are not preserved: a rune may change length.
template <class Sink>
void ForEachLowerByte(std::string_view text, Sink&& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      sink(detail::asciiLower(b));
      ++i;
      continue;
    }
    std::size_t width = 1;
    const char32_t r = utf8::DecodeAt(text, i, width);
    unsigned char buf[4];
    const std::size_t len = utf8::Encode(ToLowerRune(r), buf);
    for (std::size_t k = 0; k < len; ++k) sink(buf[k]);
    i += width;
  }
}

// Go's strings.ToLower.
std::string ToLower(std::string_view text);

}  // namespace wyrl::gitleaks
