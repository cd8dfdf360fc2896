/*
 * Folds the input eight bytes at a time with the FNV-1a step, then byte by byte. Words are copied
 * in host byte order, so results differ between little- and big-endian machines.
 */
#include "internal/common/checksum.hpp"

#include <cstring>

namespace wyrl::common {

std::uint64_t Checksum64(std::string_view bytes) {
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t h = 14695981039346656037ull;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * kPrime;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * kPrime;
  return h;
}

}  // namespace wyrl::common
