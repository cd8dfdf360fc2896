#include "internal/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wyrl::utf8 {
namespace {

TEST(Utf8, DecodesLikeGoAndEncodesOnlyScalarValues) {
  const struct {
    std::string bytes;
    char32_t rune;
    size_t width;
  } decode[] = {
      {"A", U'A', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x80\xa8", U'\u2028', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x80", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},              // stray continuation byte
  };
  for (const auto& c : decode) {
    size_t w = 0;
    EXPECT_EQ(DecodeAt(c.bytes, 0, w), c.rune) << c.bytes;
    EXPECT_EQ(w, c.width) << c.bytes;
    std::string back;
    Append(back, c.rune);
    if (c.rune != kRuneError) {
      EXPECT_EQ(back, c.bytes);
    }
  }
  std::string out;
  Append(out, 0xD800);
  Append(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace wyrl::utf8
