// Internal to the json package: Go's "last duplicate key wins" for the
// member lists of scanned and parsed objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace wyrl::json::detail {

// Removes every element whose key occurs again later, so each key keeps only
// its last occurrence, at that occurrence's position; the survivors keep
// their relative order. `keyOf` returns a string or string_view. Small lists
// (the usual case) are compared pairwise with no allocation; large ones are
// sorted through an index, so a hostile object with very many keys costs
// O(n log n) rather than O(n^2).
template <class T, class KeyOf>
void keepLastOccurrences(std::vector<T>& v, KeyOf keyOf) {
  const std::size_t n = v.size();
  if (n < 2) return;
  constexpr std::size_t kSmall = 32;
  bool smallDrop[kSmall] = {};
  std::vector<char> largeDrop;
  bool any = false;
  if (n <= kSmall) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (keyOf(v[i]) == keyOf(v[j])) {
          smallDrop[i] = true;
          any = true;
          break;
        }
      }
    }
  } else {
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0U);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto& ka = keyOf(v[a]);
      const auto& kb = keyOf(v[b]);
      if (ka != kb) return ka < kb;
      return a < b;
    });
    largeDrop.assign(n, 0);
    for (std::size_t k = 0; k + 1 < n; ++k) {
      if (keyOf(v[order[k]]) == keyOf(v[order[k + 1]])) {
        largeDrop[order[k]] = 1;
        any = true;
      }
    }
  }
  if (!any) return;
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (n <= kSmall ? smallDrop[r] : largeDrop[r] != 0) continue;
    if (w != r) v[w] = std::move(v[r]);
    ++w;
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(w), v.end());
}

}  // namespace wyrl::json::detail
