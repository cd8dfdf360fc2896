/*
 * Provides hashing, random bytes, Base64 and Ed25519 signature checks. SHA-256 is computed in one
 * call or streamed through Sha256Stream, and Hex turns digests into text. Base64 comes in standard
 * and URL forms: Base64DecodedLen sizes a text without decoding it, and Base64Decode checks
 * padding and leftover bits. Signature checks reach libcrypto only through function pointers that
 * signatureApi loads once.
 */
#include "internal/crypto/crypto.hpp"

// The digest uses libcrypto's own SHA-256 routines, which link in only
// themselves; the EVP layer would bring the whole provider machinery, whose
// pointer tables every process would relocate at start-up.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/platform/platform.hpp"

namespace wyrl::crypto {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(d.data(), &ctx);
  return d;
}

// The context lives behind a pointer, so moving a Sha256Stream moves only that pointer.
struct Sha256Stream::Ctx {
  SHA256_CTX sha;
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) { SHA256_Init(&ctx_->sha); }
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) {
  SHA256_Update(&ctx_->sha, data.data(), data.size());
}

// Finalising uses up the context. The digest comes back as two hex characters per byte.
std::string Sha256Stream::FinalHex() {
  Sha256Digest d{};
  SHA256_Final(d.data(), &ctx_->sha);
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHex(out, static_cast<unsigned char>(c));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  const Sha256Digest d = Sha256(data);
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// getrandom may return fewer bytes than asked for, so it is called until all n are filled. An n of
// 0 returns an empty string without any call.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("reading random bytes failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves four characters for each started group of three bytes, so 4 bytes reserve 8.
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
  // A tail of one byte gives two characters and "=="; a tail of two bytes gives three characters
  // and one "=".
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

// Built at compile time. Every byte not set below stays kB64Invalid.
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

// Returns the decoded size, or -1 when the text cannot be Base64. That covers a digit after '=',
// any other unlisted byte, more than two '=', or a count that is not a multiple of four. "TWE="
// counts 4 characters with one pad, so 3 - 1 = 2 bytes.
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

namespace {

// Gives the values of the standard alphabet; '-', '_' and '=' give -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view in, bool padded) {
  std::string text;
  text.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') text += c;
  }
  if (padded && text.size() % 4 != 0) return std::nullopt;
  std::size_t n = text.size();
  std::size_t pad = 0;
  if (padded) {
    // At most two '=' are stripped. A third one stays in the text and fails base64Value below.
    while (pad < 2 && n > 0 && text[n - 1] == '=') {
      --n;
      ++pad;
    }
  }
  // A single leftover character holds 6 bits, too few for a byte, so such a length cannot be
  // valid.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    // Older bits shift out of the 32-bit accumulator, but only the low bits are ever read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "TQ", the values 19 then 16 give acc 1232 with 12 bits. One byte, (1232 >> 4) & 0xff =
      // 77, is written, and the 4 bits left are all zero.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, and padding must fit the length.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // n % 4 + pad must equal 4; "TQ==" gives 2 + 2.
  if (padded && pad > 0 && (n % 4) + pad != 4) return std::nullopt;
  return out;
}

// The URL form uses '-' and '_' in place of '+' and '/', and has no padding.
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

// Signature checks need libcrypto's key and provider machinery, which only
// self-update uses. Linked into the program, its tables would be relocated
// by every process at start-up (every hook, every status-line refresh), so
// the shared library is loaded on first use instead, as libcurl is.
struct SignatureApi {
  // Each pointer has the exact type of the OpenSSL function it is loaded from, so calls through it
  // are checked against the headers.
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf = nullptr;
  decltype(&::BIO_free) bio_free = nullptr;
  decltype(&::PEM_read_bio_PUBKEY) pem_read_bio_pubkey = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_PKEY_get_id) pkey_get_id = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init = nullptr;
  decltype(&::EVP_DigestVerify) digest_verify = nullptr;
  decltype(&::ERR_clear_error) err_clear_error = nullptr;
  std::string error;  // why loading failed; empty when loaded
};

const SignatureApi& signatureApi() {
  // A function-local static is built once, on the first call, even when several threads call at
  // once. A failed load is kept as well, so later calls report the same error without retrying.
  static const SignatureApi api = [] {
    SignatureApi a;
    auto opened = platform::OpenLibrary("libcrypto.so.3");
    if (!opened) {
      a.error = "loading libcrypto: " + opened.error().message();
      return a;
    }
    void* lib = *opened;
    using platform::LoadSymbol;
    // The && chain stops at the first missing symbol. Pointers loaded before it stay set, but
    // error marks the whole set as unusable.
    const bool ok = LoadSymbol(lib, "BIO_new_mem_buf", a.bio_new_mem_buf) &&
                    LoadSymbol(lib, "BIO_free", a.bio_free) &&
                    LoadSymbol(lib, "PEM_read_bio_PUBKEY", a.pem_read_bio_pubkey) &&
                    LoadSymbol(lib, "EVP_PKEY_free", a.pkey_free) &&
                    LoadSymbol(lib, "EVP_PKEY_get_id", a.pkey_get_id) &&
                    LoadSymbol(lib, "EVP_MD_CTX_new", a.md_ctx_new) &&
                    LoadSymbol(lib, "EVP_MD_CTX_free", a.md_ctx_free) &&
                    LoadSymbol(lib, "EVP_DigestVerifyInit", a.digest_verify_init) &&
                    LoadSymbol(lib, "EVP_DigestVerify", a.digest_verify) &&
                    LoadSymbol(lib, "ERR_clear_error", a.err_clear_error);
    if (!ok) a.error = "loading libcrypto: missing symbols (OpenSSL 3 is needed)";
    return a;
  }();
  return api;
}

Status verifyEd25519(const SignatureApi& api, std::string_view publicKeyPEM,
                     std::string_view message, std::string_view signature) {
  // Each object is owned by a unique_ptr whose deleter is the loaded free function, so every
  // return path frees whatever was made.
  std::unique_ptr<BIO, decltype(api.bio_free)> bio(
      api.bio_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size())),
      api.bio_free);
  if (!bio) return fail("reading public key: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(api.pkey_free)> key(
      api.pem_read_bio_pubkey(bio.get(), nullptr, nullptr, nullptr), api.pkey_free);
  if (!key) return fail("reading public key: not a PEM public key");
  if (api.pkey_get_id(key.get()) != EVP_PKEY_ED25519)
    return fail("reading public key: not an Ed25519 key");
  // Ed25519 signatures are always 64 bytes; other lengths are refused before any context is
  // created.
  if (signature.size() != 64) return fail("signature is not 64 bytes");
  std::unique_ptr<EVP_MD_CTX, decltype(api.md_ctx_free)> ctx(api.md_ctx_new(), api.md_ctx_free);
  if (!ctx) return fail("verifying signature: out of memory");
  // Ed25519 signs the message itself, so no digest is named here. Checking is the one-shot
  // EVP_DigestVerify over the whole message.
  if (api.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("verifying signature: cannot initialise");
  }
  const int ok = api.digest_verify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A result of 0 (no match) and a negative result (an error) are both refused.
  if (ok != 1) return fail("signature does not match");
  return {};
}

}  // namespace

Status VerifyEd25519(std::string_view publicKeyPEM, std::string_view message,
                     std::string_view signature) {
  const SignatureApi& api = signatureApi();
  // When libcrypto could not be loaded, every call fails with the stored reason and nothing is
  // checked.
  if (!api.error.empty()) return fail(api.error);
  Status st = verifyEd25519(api, publicKeyPEM, message, signature);
  api.err_clear_error();  // a refusal leaves nothing behind in the thread's error queue
  return st;
}

}  // namespace wyrl::crypto
