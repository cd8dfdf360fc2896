#pragma once

#include <string>
#include <string_view>

namespace wyrl::anonymize {

// The first 16 lowercase hex digits of the SHA-256 of the text's bytes.
std::string HashString(std::string_view text);

// The full lowercase hex SHA-256 digest.
std::string Sha256Hex(std::string_view data);

}  // namespace wyrl::anonymize
