// Small hand-made states for the gravity tests.
#pragma once
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "gravity/gravity.hpp"
#include "run/log.hpp"
#include "state/kiv_h.hpp"
#include "tree/tree.hpp"
#include "support/lcg.hpp"
#include "support/pe_capacity.hpp"

namespace kiv::test {

// A one-PE state in a box of side `box` at the origin, constants derived, the log
// silenced, Ewald table zero (plain nearest-image forces unless a test fills it).
inline std::unique_ptr<kiv_h> make_state(double box = 1.0, double tol = 0.5, double eps = 1e-3) {
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->npes = 1;
  s->me = 0;
  s->pe0 = 0;
  s->rsize = box;
  s->tol = tol;
  s->eps = eps;
  s->mass_read = 1.0;
  s->ncrit = 100;      // no grouping unless a test asks for it
  s->nbodcrit = 8;
  init_pars(*s);
  for (int i = 0; i < ngrid_ew; ++i)
    for (int a = 0; a < 3; ++a) s->rk[a][i] = i * box / (ngrid_ew - 1);
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  log::set_stream(devnull);
  return s;
}

// Put n bodies into the PE and build its tree. A test for more bodies than a PE of
// the build holds skips before it gets here; this stops one that does not.
inline void build(kiv_h& s, int n, const double (*x)[3]) {
  ASSERT_LE(n, nbodsmax_loc) << "bodies for the PE's body slots";
  s.nb_res_loc[0] = n;
  s.nbodies = n;
  for (int b = 0; b < n; ++b)
    for (int a = 0; a < 3; ++a) s.pos[b][a] = x[b][a];
  tree_build(s);
}

// Deterministic pseudo-random numbers in [0, 1).
using testing_support::lcg;

} // namespace kiv::test
