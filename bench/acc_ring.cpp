// Force pass of 32768 bodies on 4 PEs: local pass (acc_comp), ring (acc_ex),
// interactions per second per PE and mean list lengths. Run by hand:
//   mpirun -np 4 <build>/bin/bench_acc_ring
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
#include "gravity/pass_lists.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"
#include "state/kiv_h.hpp"
#include "tree/tree.hpp"
#include "support/lcg.hpp"
#include "barrier_wait.hpp"
#include "capacity.hpp"

namespace {

using namespace kiv;
using vec = std::array<double, 3>;
// Times the local pass and the ring on two body sets, three repeats each, and turns the times into
// interaction rates. main loads the Ewald tables once into tab, then resets s and calls run for
// each repeat. run builds the tree and times both passes, then walks the tree again off the clock
// to count list entries. Every PE generates the whole body set from fixed seeds and takes its own
// slice, so no positions have to be handed out. PE 0 collects six figures from each PE and prints
// them.
constexpr int N = 32768;

using testing_support::lcg;

// Subtracting the floor also lifts negative values: -0.01 becomes 0.99.
double wrap01(double x) { return x - std::floor(x); }

// 32^3 lattice, each body moved by up to a quarter spacing.
std::vector<vec> lattice() {
  lcg r(1);
  std::vector<vec> x;
  // i runs slowest, so with 4 PEs a share of 8192 bodies is eight layers in i, a slab a quarter of
  // the box wide in x.
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 32; ++j)
      for (int k = 0; k < 32; ++k)
        x.push_back({wrap01((i + 0.5 + 0.5 * (r() - 0.5)) / 32), wrap01((j + 0.5 + 0.5 * (r() - 0.5)) / 32),
                     wrap01((k + 0.5 + 0.5 * (r() - 0.5)) / 32)});
  return x;
}

// 64 Gaussian clumps of widths 0.005 to 0.03 holding 7/8 of the bodies, the rest uniform.
std::vector<vec> clustered() {
  lcg r(2);
  std::vector<vec> c(64);
  for (auto& p : c) p = {r(), r(), r()};
  std::vector<vec> x(N);
  for (int i = 0; i < N; ++i) {
    if (i % 8 == 7) {
      x[i] = {r(), r(), r()};
      continue;
    }
    const vec& m = c[i % 64];
    // The width changes every 64 bodies: i = 0 to 63 gives 0.005, i = 64 to 127 gives 0.01125, and
    // the fifth step reaches 0.03 before it starts over.
    const double sig = 0.005 + 0.025 * ((i / 64) % 5) / 4.0;
    for (int a = 0; a < 3; ++a) x[i][a] = wrap01(m[a] + sig * r.gauss());
  }
  return x;
}

// The counts are doubles so that all six figures travel in one message.
struct figures {
  double t_comp, t_ex, n_local, n_remote, walks_local, walks_remote;
};

// Expects s freshly reset and tab already filled by init_ew.
figures run(kiv_h& s, const kiv_h& tab, const std::vector<vec>& x) {
  const int me = mpi::rank(), np = mpi::size();
  const int per = N / np;
  s.me = me, s.npes = np, s.pe0 = 0;
  s.rsize = 1.0, s.tol = 0.5, s.eps = 0.001, s.usequad = true;
  s.nbodies = N, s.mass_read = 1.0 / N, s.ncrit = 3, s.nbodcrit = 8;
  init_pars(s);
  std::copy(&tab.rk[0][0], &tab.rk[0][0] + 3 * ngrid_ew, &s.rk[0][0]);
  std::copy(&tab.fc[0][0][0][0], &tab.fc[0][0][0][0] + 375000, &s.fc[0][0][0][0]);
  ewald_pairs(s);
  for (int p = 0; p < np; ++p) s.nb_res_loc[p] = per;
  for (int b = 0; b < per; ++b)
    for (int a = 0; a < 3; ++a) s.pos[b][a] = x[me * per + b][a];

  // Each PE's own time in the passes, its waits in barriers left out.
  figures f{};
  tree_build(s);
  // The barrier comes before the zeroing, or its wait would be subtracted from a time that does
  // not contain it.
  mpi::barrier();
  kiv_bench::barrier_wait = 0.0;
  double t = mpi::wtime();
  acc_comp(s, "acc ");
  f.t_comp = mpi::wtime() - t - kiv_bench::barrier_wait;
  mpi::barrier();
  kiv_bench::barrier_wait = 0.0;
  t = mpi::wtime();
  acc_ex(s, "acc ");
  f.t_ex = mpi::wtime() - t - kiv_bench::barrier_wait;

  // Count the list entries the two passes summed, with the same walks.
  auto L = std::make_unique<pass_lists>();
  int32_t nt = 0, ng = 0, nb = 0;
  for (int g = 0; g < s.cg_loc; ++g) {
    // As in the force pass: a group whose walk overflows leaves its members to walk
    // alone, and they are counted with the single bodies below.
    if (!ilist_group(s, s.grouping[g], nt, ng, nb, L->iterms.data(), L->iterms_gr.data(),
                     L->pmass.data(), L->pmass_gr.data(), L->quad(), L->quad_gr(),
                     L->drdotdr_gr.data(), L->dx_gr.data(), L->dy_gr.data(), L->dz_gr.data(),
                     false))
      continue;
    // With nb = 8, ng = 100 and nt = 50 this adds 1200.
    f.n_local += double(nb) * (ng + nt);  // every member sums both lists
    // Counts members rather than group walks, so that n_local / walks_local is the mean list
    // length per body, 150 in that example.
    f.walks_local += nb;
  }
  for (int p = 1; p <= per; ++p) {
    // Bodies still marked were counted with their group. Body numbers start at 1, the array at 0.
    if (s.mark_bod_gr[p - 1]) continue;
    ilist(s, p, nt, L->iterms.data(), L->pos_comm, L->pmass.data(), L->drdotdr.data(),
          L->dx.data(), L->dy.data(), L->dz.data(), L->quad());
    f.n_local += nt;
    f.walks_local += 1;
  }
  // From here the walks take their targets from pos_rmt instead of this PE's own bodies.
  s.rmt_acc = 1;
  for (int q = 0; q < np; ++q) {
    if (q == me) continue;
    // The other PE's bodies are copied from x, which is complete on every PE, so counting needs no
    // messages.
    for (int b = 0; b < per; ++b)
      for (int a = 0; a < 3; ++a) s.pos_rmt[b][a] = x[q * per + b][a];
    for (int p = 1; p <= per; ++p) {
      ilist(s, p, nt, L->iterms.data(), L->pos_comm, L->pmass.data(), L->drdotdr.data(),
            L->dx.data(), L->dy.data(), L->dz.data(), L->quad());
      f.n_remote += nt;
      f.walks_remote += 1;
    }
  }
  // Back to local targets, so that later walks do not read pos_rmt.
  s.rmt_acc = 0;
  return f;
}

} // namespace

int main(int argc, char** argv) {
  mpi::init(&argc, &argv);
  const int me = mpi::rank(), np = mpi::size();
  // All PEs reach the same verdict and leave together; only PE 0 prints the reason.
  if (!kiv_bench::check_pes("bench_acc_ring", np, me == 0) ||
      !kiv_bench::check_bodies("bench_acc_ring", N, N / np, me == 0)) {
    mpi::finalize();
    return 1;
  }
  std::FILE* devnull = std::fopen("/dev/null", "w");
  log::set_stream(devnull);
  const std::string dir = "/tmp/kiv_bench_acc_" + std::to_string(::getpid());
  if (me == 0) {
    std::filesystem::create_directories(dir);
    const std::string cmd = std::string(KIV_BUILD_DIR) + "/bin/kiv-ewald --box 1 --grid " + dir +
                            "/grid --table " + dir + "/tab > /dev/null";
    // system returns only when the command has ended, so PE 0 has both files before it calls
    // init_ew.
    if (std::system(cmd.c_str()) != 0) mpi::abort(1);
  }
  // Kept apart from s, so the tables outlive the reset before each repeat.
  auto tab = std::make_unique<kiv_h>();
  kiv_reset(*tab);
  tab->me = me, tab->npes = np, tab->rsize = 1.0;
  tab->fewgrid.set(dir + "/grid");
  tab->fewtab.set(dir + "/tab");
  init_ew(*tab);
  if (me == 0) std::filesystem::remove_all(dir);

  auto s = std::make_unique<kiv_h>();
  for (int set = 0; set < 2; ++set) {
    const std::vector<vec> x = set == 0 ? lattice() : clustered();
    for (int rep = 0; rep < 3; ++rep) {
      kiv_reset(*s);
      const figures f = run(*s, *tab, x);
      // The order matters: the printing below picks these values by index.
      double mine[6] = {f.t_comp, f.t_ex, f.n_local, f.n_remote, f.walks_local, f.walks_remote};
      if (me != 0) {
        mpi::send(mine, 6, 0, 7);
        continue;
      }
      std::printf("%s, repeat %d (32768 bodies, tol 0.5, quadrupoles, ncrit 3, nbodcrit 8)\n",
                  set == 0 ? "jittered lattice" : "clustered", rep + 1);
      // Receives in rank order, so the lines come out sorted by PE whichever finishes first.
      for (int p = 0; p < np; ++p) {
        double v[6];
        if (p == 0) std::copy(mine, mine + 6, v);
        else mpi::recv(v, 6, p, 7);
        // Both passes together, divided below by the sum of their barrier-free times.
        const double inter = v[2] + v[3];
        std::printf("  PE %d: acc_comp %.3f s  acc_ex %.3f s  groups+local %.3g int  remote %.3g int"
                    "  %.3g int/s  mean list local %.1f remote %.1f\n",
                    p, v[0], v[1], v[2], v[3], inter / (v[0] + v[1]), v[2] / v[4], v[3] / v[5]);
      }
    }
  }
  mpi::finalize();
  return 0;
}
