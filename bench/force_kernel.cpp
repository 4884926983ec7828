// Cost of one interaction in the force sum and of one tree walk per body.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "gravity/gravity.hpp"
#include "gravity/order.hpp"
#include "run/log.hpp"
#include "state/kiv_h.hpp"
#include "tree/tree.hpp"
#include "capacity.hpp"

namespace {

using namespace kiv;

// Bodies of the trees walked below, all on one PE.
constexpr int nbench = 8192;

struct rng {
  unsigned long long x = 88172645463325252ULL;
  double operator()() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return double(x >> 11) * (1.0 / 9007199254740992.0);
  }
};

std::unique_ptr<kiv_h> unit_box(bool quad) {
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->npes = 1;
  s->rsize = 1.0;
  s->tol = 0.5;
  s->eps = 0.002;
  s->usequad = quad;
  s->mass_read = 1.0 / nbench;
  s->ncrit = 3;
  s->nbodcrit = 8;
  init_pars(*s);
  rng r;
  for (int i = 0; i < ngrid_ew; ++i)
    for (int a = 0; a < 3; ++a) s->rk[a][i] = i / 49.0;
  for (auto& v : s->fc)
    for (auto& w : v)
      for (auto& x : w)
        for (double& c : x) c = r() - 0.5;
  ewald_pairs(*s);
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  log::set_stream(devnull);
  return s;
}

// ns per list entry of the sum: random nearest-image separations, half of them cells.
void BM_sum_list(benchmark::State& st) {
  const int n = int(st.range(0));
  auto s = unit_box(st.range(1) != 0);
  rng r;
  std::vector<int32_t> it(n);
  std::vector<double> dx(n), dy(n), dz(n), r2(n), m(n), q(5 * n);
  for (int i = 0; i < n; ++i) {
    it[i] = i % 2 ? nbodsmax + 1 + i : 1 + i;
    dx[i] = r() - 0.5, dy[i] = r() - 0.5, dz[i] = r() - 0.5;
    r2[i] = dx[i] * dx[i] + dy[i] * dy[i] + dz[i] * dz[i];
    m[i] = r();
    for (int k = 0; k < 5; ++k) q[k * n + i] = 1e-4 * (r() - 0.5);
  }
  const quad_cols pq{q.data(), n};
  for (auto _ : st) {
    list_sums t = sum_list(*s, n, it.data(), dx.data(), dy.data(), dz.data(), r2.data(), m.data(), pq);
    benchmark::DoNotOptimize(t);
    benchmark::ClobberMemory();
  }
  st.counters["ns_per_interaction"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_sum_list)->ArgsProduct({{64, 512, 2048}, {0, 1}});

// One walk per body of a uniform 8192-body tree (tol 0.5).
void BM_ilist(benchmark::State& st) {
  kiv_bench::assume_bodies_fit(nbench);
  auto s = unit_box(true);
  rng r;
  s->nb_res_loc[0] = nbench;
  for (int b = 0; b < nbench; ++b)
    for (int a = 0; a < 3; ++a) s->pos[b][a] = r();
  tree_build(*s);
  std::vector<int32_t> it(nterms_max);
  std::vector<double> pm(nterms_max), r2(nterms_max), dx(nterms_max), dy(nterms_max),
      dz(nterms_max), q(5 * nterms_max);
  double pc[3];
  int p = 1;
  long entries = 0;
  for (auto _ : st) {
    int32_t n = 0;
    ilist(*s, p, n, it.data(), pc, pm.data(), r2.data(), dx.data(), dy.data(), dz.data(),
          quad_cols{q.data(), nterms_max});
    entries += n;
    p = p % nbench + 1;
  }
  st.counters["entries_per_walk"] = double(entries) / double(st.iterations());
}
BENCHMARK(BM_ilist);

// Clock of this core in GHz, from chains of dependent integer additions (one per
// cycle): converts the sum's ns per interaction into cycles.
void BM_clock(benchmark::State& st) {
  constexpr long chain = 1 << 18;
  for (auto _ : st) {
    long x = 0;
    for (long i = 0; i < chain; ++i)
      asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                   "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                   : "+r"(x));
    benchmark::DoNotOptimize(x);
  }
  st.counters["Gcycles_per_s"] =
      benchmark::Counter(8e-9 * double(chain), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_clock);

// Walk, or walk and sum, of received targets against the tree of
// a PE's 8192 bodies in clumps (tol 0.5, quadrupoles), as the remote pass does them:
// each list is summed right after its walk, while it is in cache, and the sum alone
// is the difference of the two. With `block`, force_block walks 8 neighbours at once
// and adds each entry's terms as it meets it (no list is stored, so walk and sum
// are one figure). Flops per entry of the runs with a sum (mul, add, sub, div and
// sqrt one each; compares, clamps, blends and fabs not counted): 109 for an entry
// beyond the softening range (the walk's separation 3, its nearest image 6 and r^2 5;
// sqrt 1, softening factors 5, A m 1, Ewald weights and their xy products 13, signed
// masses 6, corners 57, correction and monopole sums 12) plus 54 for the quadrupole
// of a cell entry (its terms 51, its sum 3). Arithmetic that is done and thrown away
// is not counted: the separations of the cells the walk opens, the zero quadrupoles
// of body entries in sum_list, the lanes of force_block whose target does not list
// the node. Entries within the softening range add 10 for the table interpolation;
// they are too few to count.
void remote_walks(benchmark::State& st, bool with_sum, bool quad = true, bool block = false) {
  kiv_bench::assume_bodies_fit(nbench);
  auto s = unit_box(quad);
  rng r;
  constexpr int nb = nbench, ntarget = nbench;
  s->nb_res_loc[0] = nb;
  for (int b = 0; b < nb; ++b) {
    const int c = b % 16;
    for (int a = 0; a < 3; ++a) {
      const double v = (b % 4 == 3) ? r() : 0.0625 * c + 0.03 * (r() - 0.5) + 0.3 * a;
      s->pos[b][a] = v - std::floor(v);
    }
  }
  tree_build(*s);
  // Targets on a 32 x 32 x 8 lattice slab of the other half of the box, as a
  // neighbour PE sends them, visited in spatial order as the remote pass does.
  {
    static double slab[ntarget][3];
    for (int t = 0; t < ntarget; ++t) {
      slab[t][0] = ((t / 256) + 0.5) / 32.0;
      slab[t][1] = ((t / 8) % 32 + 0.5) / 32.0;
      slab[t][2] = 0.5 + (t % 8 + 0.5) / 32.0;
    }
    std::vector<std::pair<uint32_t, int32_t>> keyed;
    std::vector<int32_t> order;
    spatial_order(slab, ntarget, 1.0, keyed, order);
    for (int t = 0; t < ntarget; ++t)
      for (int a = 0; a < 3; ++a) s->pos_rmt[t][a] = slab[order[t]][a];
  }
  std::vector<int32_t> it(nterms_max);
  std::vector<double> dx(nterms_max), dy(nterms_max), dz(nterms_max), r2(nterms_max),
      m(nterms_max), q(5 * nterms_max);
  const quad_cols pq{q.data(), nterms_max};
  s->rmt_acc = 1;
  s->group_access = 1;
  long done = 0, cells = 0;
  int t = 0;
  // The block runs do not see the lists: take each target's length and cell count
  // from its own walk beforehand.
  std::vector<int32_t> n_of(block ? ntarget : 0), cells_of(block ? ntarget : 0);
  for (int i = 0; i < int(n_of.size()); ++i) {
    double pc[3];
    ilist(*s, i + 1, n_of[i], it.data(), pc, m.data(), r2.data(), dx.data(), dy.data(),
          dz.data(), pq);
    for (int j = 0; j < n_of[i]; ++j) cells_of[i] += it[j] > nbodsmax;
  }
  for (auto _ : st) {
    if (block) {
      // walk_block neighbours in one shared walk, summed as they are walked.
      int32_t p[walk_block];
      for (int i = 0; i < walk_block; ++i) p[i] = (t + i) % ntarget + 1;
      force_block(*s, walk_block, p, "bench");
      for (int i = 0; i < walk_block; ++i) done += n_of[p[i] - 1], cells += cells_of[p[i] - 1];
      t = (t + walk_block) % ntarget;
      continue;
    }
    double pc[3];
    int32_t n = 0;
    ilist(*s, t + 1, n, it.data(), pc, m.data(), r2.data(), dx.data(), dy.data(), dz.data(), pq);
    if (with_sum) {
      list_sums sums = sum_list(*s, n, it.data(), dx.data(), dy.data(), dz.data(), r2.data(),
                                m.data(), pq);
      benchmark::DoNotOptimize(sums);
    }
    done += n;
    for (int i = 0; i < n; ++i) cells += it[i] > nbodsmax;
    t = (t + 1) % ntarget;
  }
  s->rmt_acc = 0;
  const double per_entry_flops =
      109.0 + (quad ? 54.0 * double(cells) / double(std::max(1L, done)) : 0.0);
  st.counters["ns_per_interaction"] =
      benchmark::Counter(double(done), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // One iteration of the block runs walks walk_block targets.
  st.counters["mean_list"] =
      double(done) / (double(st.iterations()) * (block ? walk_block : 1));
  if (with_sum) st.counters["flops_per_interaction"] = per_entry_flops;
}
void BM_remote_walk(benchmark::State& st) { remote_walks(st, false); }
void BM_remote_walk_and_sum(benchmark::State& st) { remote_walks(st, true); }
BENCHMARK(BM_remote_walk);
void BM_remote_walk_and_sum_noquad(benchmark::State& st) { remote_walks(st, true, false); }
BENCHMARK(BM_remote_walk_and_sum);
BENCHMARK(BM_remote_walk_and_sum_noquad);
void BM_remote_block_force(benchmark::State& st) { remote_walks(st, true, true, true); }
BENCHMARK(BM_remote_block_force);

} // namespace

int main(int argc, char** argv) { return kiv_bench::benchmark_main(argc, argv, "bench_force_kernel", nbench); }
