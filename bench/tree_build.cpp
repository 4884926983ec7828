// Cost of one tree build (octree, grouping cells, cell moments) for a full PE share
// of 8192 bodies, uniform and clustered. Reports ms per build and per phase.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "run/log.hpp"
#include "state/kiv_h.hpp"
#include "tree/tree.hpp"
#include "capacity.hpp"

namespace {

// Times tree_build alone on a single PE, without a force pass. make_state fills one state before
// the timed loop, and run rebuilds the tree from it on every iteration while adding up the phase
// times. main passes the same body count to benchmark_main, which refuses a build too small for
// it.
constexpr int nbench = 8192;

// One PE holding n bodies in the unit box, drawn uniformly or from Plummer-like
// blobs (scale radius 0.01) around 16 random centres.
std::unique_ptr<kiv::kiv_h> make_state(bool clustered) {
  kiv_bench::assume_bodies_fit(nbench);
  auto s = std::make_unique<kiv::kiv_h>();
  kiv::kiv_reset(*s);
  s->me = 0;
  s->npes = 1;
  s->nb_res_loc[0] = nbench;
  s->nbodies = nbench;
  s->rsize = 1.0;
  s->mass_read = 1.0 / nbench;
  s->usequad = true;
  s->ncrit = 3;
  s->nbodcrit = 8;
  // The fixed seed gives the same bodies on every run, so timings can be compared.
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double centres[16][3];
  for (auto& c : centres)
    for (double& v : c) v = u(rng);
  for (int i = 0; i < nbench; ++i) {
    double* p = s->pos[i];
    if (!clustered) {
      for (int d = 0; d < 3; ++d) p[d] = u(rng);
      continue;
    }
    const double m = std::max(u(rng), 1e-6);
    // Inverts the Plummer mass profile: m = 0.5 gives a radius of about 0.013. As m nears 1 the
    // root goes to zero, so the radius is capped at 0.3, which takes effect above m of about
    // 0.998.
    const double r = std::min(0.01 / std::sqrt(std::pow(m, -2.0 / 3.0) - 1.0), 0.3);
    // Uniform cz and phi spread the directions evenly over the sphere.
    const double cz = 2 * u(rng) - 1, phi = 2 * M_PI * u(rng), sz = std::sqrt(1 - cz * cz);
    const double dir[3] = {sz * std::cos(phi), sz * std::sin(phi), cz};
    for (int d = 0; d < 3; ++d) {
      const double v = centres[i % 16][d] + r * dir[d];
      p[d] = v - std::floor(v);
    }
  }
  return s;
}

void run(benchmark::State& st, bool clustered) {
  auto s = make_state(clustered);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  kiv::log::set_stream(devnull);
  double phase[3] = {0, 0, 0};
  for (auto _ : st) {
    kiv::tree_build(*s);
    // Summed per build and divided by the iteration count below, so the counters are means.
    for (int i = 0; i < 3; ++i) phase[i] += s->ctot_tree[i];
    benchmark::DoNotOptimize(s->mass_cell[0]);
  }
  // Detach the log before closing, so that it does not keep a closed stream.
  kiv::log::set_stream(nullptr);
  std::fclose(devnull);
  const double n = double(st.iterations());
  st.counters["tree_gen_ms"] = 1e3 * phase[0] / n;
  st.counters["find_group_ms"] = 1e3 * phase[1] / n;
  st.counters["cell_prop_ms"] = 1e3 * phase[2] / n;
  // These three describe the last build and are not averaged.
  st.counters["cells"] = s->incells;
  st.counters["levels"] = s->lmax;
  st.counters["groups"] = s->cg_loc;
}

void BM_tree_build_uniform(benchmark::State& st) { run(st, false); }
void BM_tree_build_clustered(benchmark::State& st) { run(st, true); }

BENCHMARK(BM_tree_build_uniform)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tree_build_clustered)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return kiv_bench::benchmark_main(argc, argv, "bench_tree_build", nbench); }
