// Visiting order of force-pass targets: a permutation, local along the curve.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gravity/order.hpp"

namespace kiv {
namespace {

TEST(TargetOrder, VisitsEveryTargetOnceIncludingStrayPositions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Outside the box, on its faces, NaN and repeated positions all get a place.
  const double x[][3] = {{0.5, 0.5, 0.5}, {-0.2, 0.1, 0.1}, {2.5, 0.9, 0.9}, {nan, 0.3, nan},
                         {0.5, 0.5, 0.5}, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {0.99, 0.01, 0.5}};
  const int n = 8;
  std::vector<std::pair<uint32_t, int32_t>> keyed;
  std::vector<int32_t> order;
  spatial_order(x, n, 1.0, keyed, order);
  ASSERT_EQ(int(order.size()), n);
  std::vector<int> seen(n, 0);
  for (int32_t i : order) {
    ASSERT_GE(i, 0);
    ASSERT_LT(i, n);
    ++seen[i];
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i;
  spatial_order(x, 0, 1.0, keyed, order);
  EXPECT_TRUE(order.empty());
}

TEST(TargetOrder, LatticeOctantsComeOneAfterAnother) {
  // A 4^3 lattice stored x-major: along the curve each block of 8 targets is one
  // 2x2x2 octant, and the first block is the octant at the origin.
  constexpr int m = 4, n = m * m * m;
  double x[n][3];
  for (int i = 0; i < n; ++i) {
    x[i][0] = (i / (m * m) + 0.5) / m;
    x[i][1] = ((i / m) % m + 0.5) / m;
    x[i][2] = (i % m + 0.5) / m;
  }
  std::vector<std::pair<uint32_t, int32_t>> keyed;
  std::vector<int32_t> order;
  spatial_order(x, n, 1.0, keyed, order);
  for (int b = 0; b < n / 8; ++b) {
    const int oct = [&] {
      const double* p = x[order[8 * b]];
      return int(p[0] * 2) * 4 + int(p[1] * 2) * 2 + int(p[2] * 2);
    }();
    for (int j = 0; j < 8; ++j) {
      const double* p = x[order[8 * b + j]];
      EXPECT_EQ(int(p[0] * 2) * 4 + int(p[1] * 2) * 2 + int(p[2] * 2), oct) << b << " " << j;
    }
  }
  for (int j = 0; j < 8; ++j)
    for (int a = 0; a < 3; ++a) EXPECT_LT(x[order[j]][a], 0.5);
}

} // namespace
} // namespace kiv
