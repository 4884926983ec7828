// The force passes give bitwise the same accelerations whatever the number of
// threads per PE: local pass with groups and single bodies, and the ring exchange,
// on 4 PEs of which one holds no bodies (on other builds: their PEs and body slots).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gravity/gravity.hpp"
#include "mpi/kiv_mpi.hpp"
#include "support/mpi_test_main.hpp"
#include "run/log.hpp"
#include "state/kiv_h.hpp"
#include "tree/tree.hpp"
#include "support/lcg.hpp"

namespace kiv {
namespace {

constexpr int N = 4096;

using testing_support::lcg;

// Half the bodies in 8 clumps (so that grouping cells form), half uniform.
std::vector<double> bodies() {
  lcg r(11);
  std::vector<double> c(24), x(3 * N);
  for (double& v : c) v = r();
  for (int i = 0; i < N; ++i)
    for (int a = 0; a < 3; ++a) {
      const double v = i % 2 ? r() : c[3 * (i % 8) + a] + 0.03 * (r() - 0.5);
      x[3 * i + a] = v - std::floor(v);
    }
  return x;
}

// Bodies of each PE: uneven blocks and the last PE empty. A build with another PE
// count or fewer body slots spreads as many of the N bodies as fit over all PEs but
// the last.
std::vector<int> layout() {
  const int np = mpi::size();
  if (np == 4 && nbodsmax_loc >= 1700) return {1700, 1200, 1196, 0};
  const int holders = std::max(np - 1, 1);
  const int n = std::min(N, holders * (nbodsmax_loc - 1));
  std::vector<int> c(np, 0);
  for (int i = 0; i < n; ++i) ++c[i % holders];
  return c;
}

// One force step on this PE with the given thread count; returns acc of its bodies.
std::vector<double> force_step(int nthreads) {
  static const std::vector<double> x = bodies();
  static const std::vector<int> count = layout();
  const int me = mpi::rank(), np = mpi::size();
  int n = 0;
  for (int c : count) n += c;
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->me = me, s->npes = np, s->pe0 = 0;
  s->rsize = 1.0, s->tol = 0.6, s->eps = 0.003, s->usequad = true;
  s->nbodies = n, s->mass_read = 1.0 / n, s->ncrit = 3, s->nbodcrit = 8;
  init_pars(*s);
  // Any smooth non-zero table exercises the correction path.
  for (int i = 0; i < ngrid_ew; ++i)
    for (int a = 0; a < 3; ++a) s->rk[a][i] = i / double(ngrid_ew - 1);
  for (int i = 0; i < ngrid_ew; ++i)
    for (int j = 0; j < ngrid_ew; ++j)
      for (int k = 0; k < ngrid_ew; ++k)
        for (int c = 0; c < 3; ++c) s->fc[i][j][k][c] = 0.01 * std::sin(0.1 * i + 0.2 * j + 0.3 * k + c);
  ewald_pairs(*s);
  int first = 0;
  for (int p = 0; p < np; ++p) {
    s->nb_res_loc[p] = count[p];
    if (p < me) first += count[p];
  }
  for (int b = 0; b < count[me]; ++b)
    for (int a = 0; a < 3; ++a) s->pos[b][a] = x[3 * (first + b) + a];
  tree_build(*s);
  mpi::barrier();
  for (auto& v : s->acc) v[0] = v[1] = v[2] = 0.0;
  acc_comp(*s, "acc ", nthreads);
  mpi::barrier();
  acc_ex(*s, "acc ", nthreads);
  if (me == 0) {
    EXPECT_GT(s->cg_loc, 5);  // the grouping section has work to share
  }
  return std::vector<double>(&s->acc[0][0], &s->acc[0][0] + 3 * count[me]);
}

TEST(ForceThreads, AccelerationsBitwiseEqualForEveryThreadCount) {
  const std::vector<double> one = force_step(1);
  for (int nthreads : {2, 3, 4, 7}) {
    const std::vector<double> many = force_step(nthreads);
    // A PE without bodies has two empty vectors, whose data() may be null.
    const bool same = one.size() == many.size() &&
                      (one.empty() ||
                       std::memcmp(one.data(), many.data(), one.size() * sizeof(double)) == 0);
    // Every PE learns whether any PE differed, so that rank 0's verdict covers all.
    const double any_differs = mpi::allreduce_max(same ? 0.0 : 1.0);
    EXPECT_EQ(any_differs, 0.0) << nthreads << " threads";
  }
  bool finite = true;
  for (double v : one) finite = finite && std::isfinite(v);
  EXPECT_TRUE(finite);
}

} // namespace
} // namespace kiv

int main(int argc, char** argv) {
  return kiv::testing_support::run_mpi_tests(argc, argv, true);
}
