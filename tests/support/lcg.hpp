// A small reproducible random-number generator for test and benchmark body sets:
// a 64-bit linear congruential generator (Knuth's MMIX constants), uniform doubles
// in [0, 1) from its top 53 bits, and Box-Muller normal deviates.
#pragma once
#include <cmath>

namespace kiv::testing_support {

struct lcg {
  unsigned long long x;
  explicit lcg(unsigned long long seed) : x(seed * 2862933555777941757ULL + 3037000493ULL) {}
  double operator()() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(x >> 11) * (1.0 / 9007199254740992.0);
  }
  double gauss() {
    const double u = 1.0 - (*this)(), v = (*this)();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
  }
};

} // namespace kiv::testing_support
