// Gaussian random field and its Zel'dovich displacement on a periodic lattice.
#pragma once
#include <cstdint>
#include <vector>

#include "cosmology.hpp"

namespace kiv::ic {

// Displacement field psi (Mpc/h) at the n^3 lattice points, linearly extrapolated
// to a = 1 (D = 1). Point (i, j, k) is element (i*n + j)*n + k of each component.
struct displacement {
  int n = 0;
  double box = 0;
  std::vector<double> psi[3];
};

// White noise from the seed, coloured with sqrt(P(k)) in Fourier space, and
// psi_k = i k delta_k / k^2 so that delta = -div psi.
displacement zeldovich_field(const power& pk, int n, double box, std::uint64_t seed);

}  // namespace kiv::ic
