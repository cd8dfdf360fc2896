#include "internal/anonymize/anonymize.hpp"

#include <openssl/evp.h>

namespace wyrl::anonymize {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string HashString(std::string_view text) { return Sha256Hex(text).substr(0, 16); }

}  // namespace wyrl::anonymize
