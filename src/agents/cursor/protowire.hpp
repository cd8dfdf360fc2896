// Protocol buffer wire format, as far as Cursor's stored records need it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wyrl::cursor {

// Reads the base-128 varint at `pos` into `value` and moves `pos` past it:
// at most 10 bytes, a tenth byte above 1 overflowing 64 bits. False when it
// is invalid or runs past the end.
inline bool ReadVarint(std::string_view data, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return false;
    const auto b = static_cast<unsigned char>(data[pos++]);
    if (i == 9 && b > 1) return false;
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace wyrl::cursor
