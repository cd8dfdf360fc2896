#include "internal/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wyrl::crypto {
namespace {

TEST(Crypto, Base64) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // Bytes that map to "+" and "/" in the standard alphabet.
  EXPECT_EQ(Base64Encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  const std::pair<const char*, int64_t> cases[] = {
      {"Zm9v", 3}, {"Zg==", 1},   {"Zm8=", 2},  {"Zm9v\nYmFy\r\n", 6}, {"", 0},
      {"Zm9", -1}, {"Zm9v!", -1}, {"Zg=a", -1}, {"Z===", -1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Base64DecodedLen(text), want) << text;
}

TEST(Crypto, Base64Decode) {
  struct Case {
    const char* text;
    bool padded;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zm9v", true, "foo"},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v\nYmFy\r\n", true, "foobar"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, "f"},
      {"Zm8", false, "fo"},
      {"Zm9v", false, "foo"},
      // Padding where it is not expected, or missing where it is.
      {"Zg==", false, std::nullopt},
      {"Zg", true, std::nullopt},
      {"Zm8", true, std::nullopt},
      // Padding that does not fit the length, or stands inside the text.
      {"Z===", true, std::nullopt},
      {"Zm9v=", true, std::nullopt},
      {"Zg=a", true, std::nullopt},
      // Bits left over past the last byte must be zero.
      {"Zh==", true, std::nullopt},
      {"Zh", false, std::nullopt},
      {"Zm9", false, std::nullopt},
      {"Zm:", false, std::nullopt},
      // A lone character holds no byte.
      {"Z", false, std::nullopt},
      {"-_-_", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(c.text, c.padded), c.want) << c.text << (c.padded ? " padded" : "");
  }
  for (std::string bytes : {std::string(), std::string("\x00", 1), std::string("\x00\x01", 2),
                            std::string("any text \xff\xfe")}) {
    std::string text = Base64Encode(bytes);
    EXPECT_EQ(Base64Decode(text, true), bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    EXPECT_EQ(Base64Decode(text, false), bytes);
  }
}

TEST(Crypto, HexDigitsOfAByte) {
  std::string out;
  AppendHex(out, 0x00);
  AppendHex(out, 0xab);
  AppendHex(out, 0x7f, HexCase::Upper);
  AppendHex(out, 0xcd, HexCase::Upper);
  EXPECT_EQ(out, "00ab7FCD");
}

TEST(Crypto, Sha256AndRandom) {
  // Known digests (FIPS 180-2 examples).
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Across a block edge, and a million bytes in one call.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Fed in pieces, empty ones and ones across block edges included: the
  // digest of the whole.
  const std::string million(1000000, 'a');
  Sha256Stream stream;
  for (std::size_t at = 0, n = 0; at < million.size(); at += n, n = (n * 7 + 13) % 997) {
    stream.Update(std::string_view(million).substr(at, n));
  }
  EXPECT_EQ(stream.FinalHex(), Sha256Hex(million));
  EXPECT_EQ(Sha256Stream().FinalHex(), Sha256Hex(""));
  EXPECT_EQ(Hex(std::string("\x00\x0f\xf0", 3)), "000ff0");
  auto a = RandomBytes(16), b = RandomBytes(16);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // More than one read of the generator may return: every byte is filled.
  auto big = RandomBytes(64u << 20);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->size(), 64u << 20);
  EXPECT_NE(big->find_last_not_of('\0'), std::string::npos);
  EXPECT_GT(big->find_last_not_of('\0'), big->size() - 4096);
}

}  // namespace
}  // namespace wyrl::crypto
