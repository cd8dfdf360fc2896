// The OpenSSL adapter: SHA-256, random bytes, base64 and signature checks. The only package
// that includes OpenSSL headers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace wyrl::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view data);

// The digest as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view data);

// A SHA-256 digest fed in pieces: the same digest as Sha256 of the pieces
// joined, without holding them all.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();
  void Update(std::string_view data);
  // The digest as 64 lowercase hex digits; the stream is spent afterwards.
  std::string FinalHex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Lowercase hex of arbitrary bytes.
std::string Hex(std::string_view bytes);

// Appends the two hex digits of one byte, in the case asked for.
enum class HexCase { Lower, Upper };
inline void AppendHex(std::string& out, unsigned char b, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

// n bytes from the system's cryptographically secure generator.
Result<std::string> RandomBytes(size_t n);

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);

// URL-safe base64 ("-" and "_") without padding, as PKCE wants it.
std::string Base64URLEncode(std::string_view data);

// Checks a detached Ed25519 signature (64 raw bytes) of `message` against a
// public key in PEM form ("-----BEGIN PUBLIC KEY-----", as `openssl pkey
// -pubout` writes it). Any failure (a key that does not parse or is not
// Ed25519, a signature of the wrong length, a mismatch) is an error.
Status VerifyEd25519(std::string_view publicKeyPEM, std::string_view message,
                     std::string_view signature);

// Decoded length of standard base64 (padding required; "\r" and "\n"
// ignored), or -1 when the text does not decode.
int64_t Base64DecodedLen(std::string_view text);

// Standard base64 decoded, with its padding (`padded`) or without any: "\r"
// and "\n" skipped, bits left over past the last byte must be zero. nullopt
// when the text does not decode.
std::optional<std::string> Base64Decode(std::string_view text, bool padded);

}  // namespace wyrl::crypto
