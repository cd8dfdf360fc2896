#include "internal/crypto/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace wyrl::crypto {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string Hex(std::string_view bytes) {
  static constexpr const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  const Sha256Digest d = Sha256(data);
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("reading random bytes failed");
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < data.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// How Base64DecodedLen treats each byte.
enum : unsigned char { kB64Digit, kB64LineBreak, kB64Pad, kB64Invalid };

constexpr std::array<unsigned char, 256> kBase64Classes = [] {
  std::array<unsigned char, 256> t{};
  for (auto& c : t) c = kB64Invalid;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kB64Digit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kB64Digit;
  for (int c = '0'; c <= '9'; ++c) t[c] = kB64Digit;
  t['+'] = t['/'] = kB64Digit;
  t['\r'] = t['\n'] = kB64LineBreak;
  t['='] = kB64Pad;
  return t;
}();

}  // namespace

int64_t Base64DecodedLen(std::string_view text) {
  // Count the significant characters (line breaks are ignored); padding
  // may only end the text.
  int64_t count = 0, pads = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  for (; p != end; ++p) {
    switch (kBase64Classes[*p]) {
      case kB64Digit:
        if (pads > 0) return -1;
        ++count;
        break;
      case kB64LineBreak:
        break;
      case kB64Pad:
        ++pads;
        ++count;
        break;
      default:
        return -1;
    }
  }
  if (count % 4 != 0 || pads > 2) return -1;
  if (count == 0) return 0;
  return count / 4 * 3 - pads;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out = Base64Encode(data);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

namespace {

Status verifyEd25519(std::string_view publicKeyPEM, std::string_view message,
                     std::string_view signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size())), &BIO_free);
  if (!bio) return fail("reading public key: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return fail("reading public key: not a PEM public key");
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    return fail("reading public key: not an Ed25519 key");
  if (signature.size() != 64) return fail("signature is not 64 bytes");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return fail("verifying signature: out of memory");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("verifying signature: cannot initialise");
  }
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) return fail("signature does not match");
  return {};
}

}  // namespace

Status VerifyEd25519(std::string_view publicKeyPEM, std::string_view message,
                     std::string_view signature) {
  Status st = verifyEd25519(publicKeyPEM, message, signature);
  ERR_clear_error();  // a refusal leaves nothing behind in the thread's error queue
  return st;
}

}  // namespace wyrl::crypto
