// Tree accelerations on 4 PEs (local pass + ring exchange) against an exact periodic
// reference by direct Ewald summation, and against a single PE holding all bodies.
// Builds for another PE count check the direct sums only: the error bounds of the
// tree rows were measured on 4 PEs, and the trees and groups differ with the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gravity/gravity.hpp"
#include "mpi/kiv_mpi.hpp"
#include "support/mpi_test_main.hpp"
#include "run/log.hpp"
#include "state/kiv_h.hpp"
#include "tree/tree.hpp"
#include "support/lcg.hpp"
#include "support/ewald_reference.hpp"
#include "support/pe_capacity.hpp"

namespace kiv {
namespace {

using vec = std::array<double, 3>;
constexpr int N = 2048;
constexpr double eps = 0.002;

using testing_support::lcg;

double wrap01(double x) { return x - std::floor(x); }

std::vector<vec> uniform_set() {
  lcg rnd(2024);
  std::vector<vec> x(N);
  for (auto& p : x) p = {rnd(), rnd(), rnd()};
  return x;
}

// 12 tight clumps (two of them across faces and a corner of the box) in a thin
// uniform background: most bodies have neighbours much closer than the mean spacing.
std::vector<vec> clustered_set() {
  lcg rnd(77);
  std::vector<vec> centres = {{0.01, 0.5, 0.5}, {0.99, 0.99, 0.02}};
  while (centres.size() < 12) centres.push_back({rnd(), rnd(), rnd()});
  std::vector<vec> x(N);
  for (int i = 0; i < N; ++i) {
    if (i % 8 == 7) {
      x[i] = {rnd(), rnd(), rnd()};
      continue;
    }
    const vec& c = centres[i % 12];
    const double sig = 0.004 + 0.012 * (i % 5) / 4.0;
    for (int a = 0; a < 3; ++a) x[i][a] = wrap01(c[a] + sig * rnd.gauss());
  }
  return x;
}

// ---- exact periodic reference ------------------------------------------------------
//
// Split at alpha = 2.5, real space over the images with |r| < 1.6, k space over
// |h|^2 <= 30: the omitted terms (mostly the real-space images beyond 1.6) are of order
// 1e-7 of the force on random sets and less on the clustered ones, where the forces are
// large: below every bound here.
std::vector<vec> reference_accel(const std::vector<vec>& x, int first, int last, double m) {
  const testing_support::ewald_reference ref(x, m, eps, 2.5, 30, 1.6);
  std::vector<vec> out;
  for (int i = first; i < last; ++i) out.push_back(ref.accel(x, i, m));
  return out;
}

// ---- the simulator's force pass -------------------------------------------------------

std::unique_ptr<kiv_h> table_state;  // rk and fc as init_ew left them

// Fresh state for this PE holding bodies [first, first + count[me]) of x.
// ncrit = 3 lets groups form as in a run; 100 keeps every body on its own walk.
std::unique_ptr<kiv_h> make_state(const std::vector<vec>& x, const std::vector<int>& count,
                                  int me, int npes, double tol, bool usequad, int ncrit) {
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->me = me;
  s->npes = npes;
  s->pe0 = 0;
  s->rsize = 1.0;
  s->tol = tol;
  s->eps = eps;
  s->usequad = usequad;
  s->nbodies = N;
  s->mass_read = 1.0 / N;
  s->ncrit = ncrit;
  s->nbodcrit = 8;
  init_pars(*s);
  std::copy(&table_state->rk[0][0], &table_state->rk[0][0] + 3 * ngrid_ew, &s->rk[0][0]);
  std::copy(&table_state->fc[0][0][0][0], &table_state->fc[0][0][0][0] + 375000,
            &s->fc[0][0][0][0]);
  ewald_pairs(*s);
  int first = 0;
  for (int p = 0; p < npes; ++p) {
    s->nb_res_loc[p] = count[p];
    if (p < me) first += count[p];
  }
  for (int b = 0; b < count[me]; ++b)
    for (int a = 0; a < 3; ++a) s->pos[b][a] = x[first + b][a];
  return s;
}

// One force step as the time step runs it; returns this PE's accelerations.
std::vector<vec> tree_accel(kiv_h& s) {
  tree_build(s);
  mpi::barrier();
  for (int b = 0; b < nbodsmax_loc; ++b) s.acc[b][0] = s.acc[b][1] = s.acc[b][2] = 0.0;
  acc_comp(s, "acc ");
  mpi::barrier();
  acc_ex(s, "acc ");
  std::vector<vec> out(s.nloc());
  for (int b = 0; b < s.nloc(); ++b) out[b] = {s.acc[b][0], s.acc[b][1], s.acc[b][2]};
  return out;
}

std::vector<int> blocks(int npes) {
  std::vector<int> c(npes, N / npes);
  for (int p = 0; p < N % npes; ++p) ++c[p];
  return c;
}

// Relative errors of this PE's bodies, gathered on pe0 in body order.
std::vector<double> gather(const std::vector<double>& mine) {
  const int me = mpi::rank(), np = mpi::size();
  if (me != 0) {
    double n = double(mine.size());
    mpi::send(&n, 1, 0, 5);
    if (!mine.empty()) mpi::send(mine.data(), int(mine.size()), 0, 6);
    return {};
  }
  std::vector<double> all = mine;
  for (int p = 1; p < np; ++p) {
    double n = 0;
    mpi::recv(&n, 1, p, 5);
    std::vector<double> part(static_cast<size_t>(n));
    if (n > 0) mpi::recv(part.data(), int(n), p, 6);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::vector<double> rel_errors(const std::vector<vec>& got, const std::vector<vec>& want) {
  std::vector<double> e(got.size());
  for (size_t i = 0; i < got.size(); ++i)
    e[i] = std::hypot(got[i][0] - want[i][0], got[i][1] - want[i][1], got[i][2] - want[i][2]) /
           std::hypot(want[i][0], want[i][1], want[i][2]);
  return e;
}

struct stats {
  double median, p99, max;
};
stats summarize(std::vector<double> e) {
  std::sort(e.begin(), e.end());
  const size_t n = e.size();
  return {e[n / 2], e[std::min(n - 1, size_t(0.99 * n))], e[n - 1]};
}

struct Sets : testing::Test {
  static std::vector<vec> uni, clu;
  static std::vector<vec> ref_uni, ref_clu;  // this PE's block of the 4-PE layout
  static void SetUpTestSuite() {
    uni = uniform_set();
    clu = clustered_set();
    const std::vector<int> c = blocks(mpi::size());
    int first = 0;
    for (int p = 0; p < mpi::rank(); ++p) first += c[p];
    ref_uni = reference_accel(uni, first, first + c[mpi::rank()], 1.0 / N);
    ref_clu = reference_accel(clu, first, first + c[mpi::rank()], 1.0 / N);
  }
};
std::vector<vec> Sets::uni, Sets::clu, Sets::ref_uni, Sets::ref_clu;

// Bounds on the relative force error (median, 99th percentile, maximum), about 1.5
// (median, p99) and 2 (max) times the values measured with these seeds. tol = 1e-4
// opens every cell: a direct sum whose error is that of the Ewald table alone.
struct bound {
  bool clustered;
  double tol;
  bool quad;
  bool groups;
  stats limit;
};
constexpr bool U = false, C = true;
const bound bounds[] = {
    // single-body walks only
    {U, 1e-4, false, false, {4e-5, 3e-4, 1e-3}},
    {C, 1e-4, false, false, {3e-7, 6e-5, 4e-4}},
    {U, 0.3, false, false, {6e-3, 4e-2, 0.13}},
    {U, 0.3, true, false, {1.6e-3, 1.1e-2, 3.3e-2}},
    {U, 0.5, false, false, {2.8e-2, 0.21, 0.6}},
    {U, 0.5, true, false, {1.0e-2, 7.7e-2, 0.32}},
    {U, 0.8, false, false, {9.5e-2, 0.74, 2.1}},
    {U, 0.8, true, false, {3.9e-2, 0.29, 0.86}},
    {C, 0.3, false, false, {7.5e-4, 4.2e-3, 2.9e-2}},
    {C, 0.3, true, false, {2.2e-5, 1.15e-3, 6.8e-3}},
    {C, 0.5, false, false, {4.3e-3, 6e-2, 0.2}},
    {C, 0.5, true, false, {5.7e-4, 3.3e-2, 0.22}},
    {C, 0.8, false, false, {1.9e-2, 0.19, 1.36}},
    {C, 0.8, true, false, {5.3e-3, 0.14, 1.7}},
    // with grouping cells (ncrit 3, nbodcrit 8): every member sums its group's lists
    // from its own position, so the errors are those of single-body walks (a far
    // field taken at the group centre alone gave p99 0.6 on the uniform set)
    {U, 0.3, false, true, {5.6e-3, 3.9e-2, 0.17}},
    {U, 0.3, true, true, {1.6e-3, 1.1e-2, 3.3e-2}},
    {U, 0.5, false, true, {2.8e-2, 0.21, 0.61}},
    {U, 0.5, true, true, {1.0e-2, 7.7e-2, 0.32}},
    {U, 0.8, false, true, {8.4e-2, 0.61, 2.2}},
    {U, 0.8, true, true, {3.0e-2, 0.24, 0.79}},
    {C, 0.3, false, true, {7.5e-4, 5.2e-3, 3.8e-2}},
    {C, 0.3, true, true, {2.5e-5, 1.25e-3, 1.6e-2}},
    {C, 0.5, false, true, {4.1e-3, 6e-2, 0.2}},
    {C, 0.5, true, true, {5.6e-4, 3.3e-2, 0.22}},
    {C, 0.8, false, true, {1.45e-2, 0.12, 0.71}},
    {C, 0.8, true, true, {3.8e-3, 6.3e-2, 0.28}},
};

TEST_F(Sets, TreeAgainstEwaldReference) {
  const int me = mpi::rank(), np = mpi::size();
  KIV_SKIP_UNLESS_PE_HOLDS(blocks(np)[0]);
  for (const bound& b : bounds) {
    if (np != 4 && b.tol > 1e-3) continue;
    const auto& x = b.clustered ? clu : uni;
    const auto& ref = b.clustered ? ref_clu : ref_uni;
    auto s = make_state(x, blocks(np), me, np, b.tol, b.quad, b.groups ? 3 : 100);
    const std::vector<double> e = gather(rel_errors(tree_accel(*s), ref));
    if (me != 0) continue;
    const stats st = summarize(e);
    std::printf("%-9s tol %.1g quad %d groups %d: median %.3e  p99 %.3e  max %.3e\n",
                b.clustered ? "clustered" : "uniform", b.tol, int(b.quad), int(b.groups),
                st.median, st.p99, st.max);
    EXPECT_LT(st.median, b.limit.median) << b.tol << " " << b.quad << " " << b.groups;
    EXPECT_LT(st.p99, b.limit.p99) << b.tol << " " << b.quad << " " << b.groups;
    EXPECT_LT(st.max, b.limit.max) << b.tol << " " << b.quad << " " << b.groups;
  }
  if (np != 4) GTEST_SKIP() << "direct sums checked; the tree bounds are for 4 PEs, not " << np;
}

// The ring adds every other PE's bodies exactly once: a direct sum (tol 1e-4) on 4
// PEs equals the same sum on one PE up to the order of the additions, also when one
// PE holds no bodies; with a real tolerance the two differ only as two trees do.
// A build for another PE count checks the direct sum, with even blocks and with one
// PE empty; the tree bounds were measured on 4 PEs.
TEST_F(Sets, FourPesAgreeWithOne) {
  const int me = mpi::rank(), np = mpi::size();
  ASSERT_EQ(np, N_PES);
  if (nbodsmax_loc < N)
    GTEST_SKIP() << "one PE of this build holds " << nbodsmax_loc << " bodies, not all " << N;
  std::vector<std::vector<int>> layouts = {blocks(np)};
  const int empty = std::min(2, np - 1);  // the PE left without bodies
  if (np == 4) {
    layouts.push_back({700, 700, 0, 648});
  } else if (np > 1) {
    std::vector<int> c = blocks(np - 1);
    c.insert(c.begin() + empty, 0);
    layouts.push_back(c);
  }
  for (double tol : {1e-4, 0.5}) {
    if (np != 4 && tol > 1e-3) continue;
    auto one = make_state(clu, {N}, 0, 1, tol, true, 100);
    const std::vector<vec> all = tree_accel(*one);
    for (const std::vector<int>& count : layouts) {
      auto s = make_state(clu, count, me, np, tol, true, 100);
      const std::vector<vec> mine = tree_accel(*s);
      int first = 0;
      for (int p = 0; p < me; ++p) first += count[p];
      ASSERT_EQ(int(mine.size()), count[me]);
      const std::vector<vec> want(all.begin() + first, all.begin() + first + count[me]);
      const std::vector<double> e = gather(rel_errors(mine, want));
      if (me != 0) continue;
      ASSERT_EQ(int(e.size()), N);
      const stats st = summarize(e);
      std::printf("%d PEs vs 1, tol %.1g, PE %d holds %d: median %.3e  p99 %.3e  max %.3e\n", np,
                  tol, empty, count[empty], st.median, st.p99, st.max);
      if (tol < 1e-3) {
        EXPECT_LT(st.max, 1e-12);
      } else {
        EXPECT_LT(st.median, 1.4e-3);  // measured 7.0e-4 and 6.2e-4
        EXPECT_LT(st.p99, 1.2e-2);    // measured 6.0e-3 and 4.6e-3
      }
    }
  }
  if (np != 4) GTEST_SKIP() << "direct sums checked; the tree bounds are for 4 PEs, not " << np;
}

} // namespace
} // namespace kiv

int main(int argc, char** argv) {
  return kiv::testing_support::run_mpi_tests(argc, argv, true, [] {
    // The Ewald files of a unit box, made once by the project's generator.
    const std::string dir = "/tmp/kiv_gravity_acc_" + std::to_string(::getpid());
    if (kiv::mpi::rank() == 0) {
      std::filesystem::create_directories(dir);
      const std::string cmd = std::string(KIV_BUILD_DIR) + "/bin/kiv-ewald --box 1 --grid " +
                              dir + "/grid --table " + dir + "/tab > /dev/null";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cannot run %s\n", cmd.c_str());
        kiv::mpi::abort(1);
      }
    }
    kiv::table_state = std::make_unique<kiv::kiv_h>();
    kiv::kiv_reset(*kiv::table_state);
    auto& t = *kiv::table_state;
    t.me = kiv::mpi::rank();
    t.npes = kiv::mpi::size();
    t.rsize = 1.0;
    t.fewgrid.set(dir + "/grid");
    t.fewtab.set(dir + "/tab");
    kiv::init_ew(t);
    if (kiv::mpi::rank() == 0) std::filesystem::remove_all(dir);
  });
}
