// The benchmarks put their bodies into one PE's per-body arrays (nbodsmax_loc slots)
// and number them up to nbodsmax, as a run does. A build or an input they do not fit
// is refused at start, naming the capacity and the setting that gives it, instead of
// writing past the arrays and reporting figures of what it read back.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "state/kiv_h.hpp"

namespace kiv_bench {

// Whether n bodies, at most per_pe of them on one PE, fit this build.
constexpr bool bodies_fit(int n, int per_pe) {
  return n <= kiv::nbodsmax && per_pe <= kiv::nbodsmax_loc;
}

// For a benchmark filling n body slots of one PE: main has refused a build they do not
// fit, so this never stops a run. It tells the compiler that the loops over the n
// bodies stay within the arrays, which on a smaller build it would warn of.
inline void assume_bodies_fit(int n) {
  if (!bodies_fit(n, n)) std::abort();
}

// Whether n bodies fit, saying on standard error why not if `say` (on one PE of many).
inline bool check_bodies(const char* prog, int n, int per_pe, bool say = true) {
  if (!say) return bodies_fit(n, per_pe);
  if (n > kiv::nbodsmax)
    std::fprintf(stderr, "%s: %d bodies, but this build holds at most nbodsmax = %d (KIV_NBODSMAX=%d)\n",
                 prog, n, kiv::nbodsmax, kiv::nbodsmax);
  else if (per_pe > kiv::nbodsmax_loc)
    std::fprintf(stderr,
                 "%s: %d bodies on one PE, but a PE of this build has %d body slots, nbodsmax_loc "
                 "(KIV_NBODSMAX=%d / KIV_N_PES=%d + 1)\n",
                 prog, per_pe, kiv::nbodsmax_loc, kiv::nbodsmax, kiv::N_PES);
  return bodies_fit(n, per_pe);
}

// Whether np PEs fit the per-PE table of this build (nb_res_loc), saying on standard
// error why not if `say`.
inline bool check_pes(const char* prog, int np, bool say = true) {
  if (np <= kiv::N_PES) return true;
  if (!say) return false;
  std::fprintf(stderr, "%s: started on %d PEs, but this build is for %d (KIV_N_PES=%d)\n", prog, np,
               kiv::N_PES, kiv::N_PES);
  return false;
}

// The main of a Google Benchmark program whose trees hold n bodies on one PE: refuses a
// build they do not fit, else runs the benchmarks as BENCHMARK_MAIN does.
inline int benchmark_main(int argc, char** argv, const char* prog, int n) {
  if (!check_bodies(prog, n, n)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

} // namespace kiv_bench
