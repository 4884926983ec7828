// Visiting order of the targets of a force pass.
#pragma once
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kiv {

// Indices 0 .. n-1 of the positions x sorted along a Morton (Z-order) curve of a
// 1024^3 grid over the box [0, lbox)^3. Targets that follow each other then lie
// close together, so their walks and table look-ups find the same tree cells and
// Ewald corners in cache. Every target's own list and sum do not depend on when it
// is visited, so the results do not change. Positions outside the box (or NaN)
// are clamped to its faces.
inline void spatial_order(const double (*x)[3], int n, double lbox,
                          std::vector<std::pair<uint32_t, int32_t>>& keyed,
                          std::vector<int32_t>& order) {
  const double scale = 1024.0 / lbox;
  keyed.resize(std::max(0, n));
  for (int i = 0; i < n; ++i) {
    uint32_t key = 0;
    for (int a = 0; a < 3; ++a) {
      double u = x[i][a] * scale;
      u = u > 0.0 ? u : 0.0;
      u = u < 1023.0 ? u : 1023.0;
      uint32_t v = uint32_t(u);
      // Spread the 10 bits of v to every third bit.
      v = (v | (v << 16)) & 0x030000FFu;
      v = (v | (v << 8)) & 0x0300F00Fu;
      v = (v | (v << 4)) & 0x030C30C3u;
      v = (v | (v << 2)) & 0x09249249u;
      key |= v << (2 - a);
    }
    keyed[i] = {key, int32_t(i)};
  }
  std::sort(keyed.begin(), keyed.end());
  order.resize(std::max(0, n));
  for (int i = 0; i < n; ++i) order[i] = keyed[i].second;
}

} // namespace kiv
