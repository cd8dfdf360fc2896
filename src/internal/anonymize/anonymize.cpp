/*
 * SHA-256 hex digests from the crypto module, whole or cut to their first 16 digits.
 */
#include "internal/anonymize/anonymize.hpp"

#include "internal/crypto/crypto.hpp"

namespace wyrl::anonymize {

std::string Sha256Hex(std::string_view data) { return crypto::Sha256Hex(data); }

std::string HashString(std::string_view text) { return Sha256Hex(text).substr(0, 16); }

}  // namespace wyrl::anonymize
