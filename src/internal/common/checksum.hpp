// A fast, non-cryptographic checksum of bytes: for telling whether data the
// program built itself (an embedded table, a file derived at build time) is
// what it expects, never for anything an attacker could choose.
#pragma once

#include <cstdint>
#include <string_view>

namespace wyrl::common {

// FNV-1a, eight bytes at a time, then the bytes left over one by one.
std::uint64_t Checksum64(std::string_view bytes);

}  // namespace wyrl::common
