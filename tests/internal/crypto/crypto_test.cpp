#include "internal/crypto/crypto.hpp"

#include <gtest/gtest.h>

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
