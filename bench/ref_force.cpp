// Force pass of the reference problem on 4 PEs, from a body file or a jittered
// lattice: per-PE times of the tree build, the local pass (acc_comp) and the ring
// (acc_ex), interactions and mean list lengths, peak memory, and the relative error of
// the tree accelerations against an exact Ewald sum for a subsample of targets.
// A PE's pass times ("acc_comp", "acc_ex") leave out its waits in barriers, so they
// show its own work; "acc_comp_wall" and "acc_ex_wall" are the passes as a whole,
// the same on every PE.
// Run by hand (one JSON object per run on stdout):
//   mpirun -np 4 <build>/bin/bench_ref_force --lattice 32 --tol 0.5 [--bodies FILE]
//     [--eps-spacings 0.07] [--noquad] [--ncrit 3] [--nbodcrit 8] [--reps 5]
//     [--threads T] [--ref 1000] [--dump FILE]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gravity/gravity.hpp"
#include "gravity/pass_lists.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"
#include "state/kiv_h.hpp"
#include "tree/tree.hpp"
#include "support/ewald_reference.hpp"
#include "barrier_wait.hpp"
#include "capacity.hpp"

using kiv_bench::barrier_wait;

namespace {

using namespace kiv;
using vec = std::array<double, 3>;

struct options {
  int lattice = 32;
  std::string bodies;
  double tol = 0.5, eps_spacings = 0.07;
  bool quad = true;
  int ncrit = 3, nbodcrit = 8, reps = 5, threads = kiv_threads, nref = 1000;
  std::string dump;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_ref_force: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--lattice") o.lattice = std::stoi(next());
    else if (a == "--bodies") o.bodies = next();
    else if (a == "--tol") o.tol = std::stod(next());
    else if (a == "--eps-spacings") o.eps_spacings = std::stod(next());
    else if (a == "--noquad") o.quad = false;
    else if (a == "--ncrit") o.ncrit = std::stoi(next());
    else if (a == "--nbodcrit") o.nbodcrit = std::stoi(next());
    else if (a == "--reps") o.reps = std::stoi(next());
    else if (a == "--threads") o.threads = std::stoi(next());
    else if (a == "--ref") o.nref = std::stoi(next());
    else if (a == "--dump") o.dump = next();
    else {
      std::fprintf(stderr, "bench_ref_force: unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

// n^3 lattice with a uniform jitter of +-1/8 spacing per axis (fixed seed), unit box.
std::vector<vec> jittered_lattice(int n) {
  unsigned long long x = 12345;
  auto uni = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(x >> 11) * (1.0 / 9007199254740992.0);
  };
  std::vector<vec> p;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k)
        p.push_back({(i + 0.5 + 0.25 * (uni() - 0.5)) / n, (j + 0.5 + 0.25 * (uni() - 0.5)) / n,
                     (k + 0.5 + 0.25 * (uni() - 0.5)) / n});
  return p;
}

// Positions of a binary body file (all positions, then all velocities), wrapped into
// the unit box as the periodic reset of a run would leave them.
std::vector<vec> read_positions(const std::string& name) {
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "bench_ref_force: cannot open %s\n", name.c_str());
    mpi::abort(1);
  }
  const auto bytes = static_cast<size_t>(in.tellg());
  const size_t n = bytes / 48;
  std::vector<vec> p(n);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(p.data()), std::streamsize(24 * n));
  for (auto& v : p)
    for (double& c : v) c -= std::floor(c);
  return p;
}

// Exact reference: alpha = 4, real space over the images with |r| < 1 (erfc(4) ~
// 1.5e-8), k space over |h|^2 <= 36 (exp(-pi^2 h^2 / 16) < 3e-10).
using testing_support::ewald_reference;
constexpr double ref_alpha = 4.0, ref_rcut = 1.0;
constexpr int ref_h2max = 36;

double vm_hwm_kb() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6);
  return 0.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Per-PE figures of one configuration.
struct pe_figures {
  double tree, comp, ex, comp_wall, ex_wall, inter_local, inter_remote, walks_local,
      walks_remote, hwm_kb;
};
constexpr int nfig = sizeof(pe_figures) / sizeof(double);

// The interactions summed by the two passes, counted with the same walks.
void count_interactions(kiv_h& s, const std::vector<vec>& x, const std::vector<int>& first,
                        pe_figures& f) {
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
    f.inter_local += double(nb) * (ng + nt);  // every member sums both lists
    f.walks_local += nb;
  }
  for (int p = 1; p <= s.nloc(); ++p) {
    if (s.mark_bod_gr[p - 1]) continue;
    ilist(s, p, nt, L->iterms.data(), L->pos_comm, L->pmass.data(), L->drdotdr.data(),
          L->dx.data(), L->dy.data(), L->dz.data(), L->quad());
    f.inter_local += nt;
    f.walks_local += 1;
  }
  s.rmt_acc = 1;
  for (int q = 0; q < s.npes; ++q) {
    if (q == s.me) continue;
    for (int b = 0; b < s.nb_res_loc[q]; ++b)
      for (int a = 0; a < 3; ++a) s.pos_rmt[b][a] = x[first[q] + b][a];
    for (int p = 1; p <= s.nb_res_loc[q]; ++p) {
      ilist(s, p, nt, L->iterms.data(), L->pos_comm, L->pmass.data(), L->drdotdr.data(),
            L->dx.data(), L->dy.data(), L->dz.data(), L->quad());
      f.inter_remote += nt;
      f.walks_remote += 1;
    }
  }
  s.rmt_acc = 0;
}

} // namespace

int main(int argc, char** argv) {
  mpi::init(&argc, &argv);
  const options o = parse(argc, argv);
  const int me = mpi::rank(), np = mpi::size();
  std::FILE* devnull = std::fopen("/dev/null", "w");
  log::set_stream(devnull);

  const std::vector<vec> x = o.bodies.empty() ? jittered_lattice(o.lattice) : read_positions(o.bodies);
  const int n = int(x.size());
  // Every PE reads the same bodies and comes to the same answer.
  if (!kiv_bench::check_pes("bench_ref_force", np, me == 0) ||
      !kiv_bench::check_bodies("bench_ref_force", n, (n + np - 1) / np, me == 0)) {
    mpi::finalize();
    return 1;
  }
  const double spacing = 1.0 / std::cbrt(double(n));

  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  {
    const std::string dir = "/tmp/kiv_bench_ref_" + std::to_string(::getpid());
    if (me == 0) {
      std::filesystem::create_directories(dir);
      const std::string cmd = std::string(KIV_BUILD_DIR) + "/bin/kiv-ewald --box 1 --grid " + dir +
                              "/grid --table " + dir + "/tab > /dev/null";
      if (std::system(cmd.c_str()) != 0) mpi::abort(1);
    }
    s->me = me, s->npes = np, s->rsize = 1.0;
    s->fewgrid.set(dir + "/grid");
    s->fewtab.set(dir + "/tab");
    init_ew(*s);
    if (me == 0) std::filesystem::remove_all(dir);
  }
  s->me = me, s->npes = np, s->pe0 = 0;
  s->rsize = 1.0, s->tol = o.tol, s->eps = o.eps_spacings * spacing, s->usequad = o.quad;
  s->nbodies = n, s->mass_read = 1.0 / n, s->ncrit = o.ncrit, s->nbodcrit = o.nbodcrit;
  init_pars(*s);
  std::vector<int> count(np, n / np), first(np, 0);
  for (int p = 0; p < n % np; ++p) ++count[p];
  for (int p = 1; p < np; ++p) first[p] = first[p - 1] + count[p - 1];
  for (int p = 0; p < np; ++p) s->nb_res_loc[p] = count[p];

  std::vector<double> t_tree, t_comp, t_ex, w_comp, w_ex;
  for (int rep = 0; rep < o.reps; ++rep) {
    for (int b = 0; b < count[me]; ++b)
      for (int a = 0; a < 3; ++a) s->pos[b][a] = x[first[me] + b][a];
    mpi::barrier();
    double t = mpi::wtime();
    tree_build(*s);
    t_tree.push_back(mpi::wtime() - t);
    mpi::barrier();
    for (auto& v : s->acc) v[0] = v[1] = v[2] = 0.0;
    barrier_wait = 0.0;
    t = mpi::wtime();
    acc_comp(*s, "acc ", o.threads);
    w_comp.push_back(mpi::wtime() - t);
    t_comp.push_back(w_comp.back() - barrier_wait);
    mpi::barrier();
    barrier_wait = 0.0;
    t = mpi::wtime();
    acc_ex(*s, "acc ", o.threads);
    w_ex.push_back(mpi::wtime() - t);
    t_ex.push_back(w_ex.back() - barrier_wait);
  }
  std::vector<vec> acc(count[me]);
  for (int b = 0; b < count[me]; ++b) acc[b] = {s->acc[b][0], s->acc[b][1], s->acc[b][2]};

  pe_figures f{};
  f.tree = median(t_tree), f.comp = median(t_comp), f.ex = median(t_ex);
  f.comp_wall = median(w_comp), f.ex_wall = median(w_ex);
  count_interactions(*s, x, first, f);
  f.hwm_kb = vm_hwm_kb();

  // Relative errors of every stride-th body against the Ewald reference.
  std::vector<double> err;
  if (o.nref > 0) {
    const ewald_reference ref(x, 1.0 / n, s->eps, ref_alpha, ref_h2max, ref_rcut);
    const int stride = std::max(1, n / o.nref);
    for (int b = 0; b < count[me]; ++b) {
      const int gi = first[me] + b;
      if (gi % stride != 0) continue;
      const vec want = ref.accel(x, gi, 1.0 / n);
      err.push_back(std::hypot(acc[b][0] - want[0], acc[b][1] - want[1], acc[b][2] - want[2]) /
                    std::hypot(want[0], want[1], want[2]));
    }
  }

  // Everything to pe0: figures, errors, and the accelerations for the dump.
  double mine[nfig];
  std::memcpy(mine, &f, sizeof f);
  if (me != 0) {
    mpi::send(mine, nfig, 0, 7);
    double ne = double(err.size());
    mpi::send(&ne, 1, 0, 8);
    if (!err.empty()) mpi::send(err.data(), int(err.size()), 0, 9);
    mpi::send(&acc[0][0], 3 * count[me], 0, 10);
    mpi::finalize();
    return 0;
  }
  std::vector<pe_figures> all(np);
  std::vector<double> errs = err;
  std::vector<vec> acc_all(acc);
  all[0] = f;
  for (int p = 1; p < np; ++p) {
    double v[nfig];
    mpi::recv(v, nfig, p, 7);
    std::memcpy(&all[p], v, sizeof v);
    double ne = 0;
    mpi::recv(&ne, 1, p, 8);
    std::vector<double> part(static_cast<size_t>(ne));
    if (ne > 0) mpi::recv(part.data(), int(ne), p, 9);
    errs.insert(errs.end(), part.begin(), part.end());
    std::vector<vec> a(count[p]);
    mpi::recv(&a[0][0], 3 * count[p], p, 10);
    acc_all.insert(acc_all.end(), a.begin(), a.end());
  }
  if (!o.dump.empty()) {
    std::ofstream out(o.dump, std::ios::binary);
    out.write(reinterpret_cast<const char*>(acc_all.data()), std::streamsize(24 * acc_all.size()));
  }
  std::sort(errs.begin(), errs.end());
  auto pct = [&](double q) {
    return errs.empty() ? 0.0 : errs[std::min(errs.size() - 1, size_t(q * double(errs.size())))];
  };
  std::printf("{\"n\": %d, \"tol\": %g, \"quad\": %d, \"eps\": %.6g, \"ncrit\": %d, \"nbodcrit\": %d,"
              " \"threads\": %d, \"reps\": %d, \"err_median\": %.4e, \"err_p99\": %.4e,"
              " \"err_max\": %.4e, \"err_targets\": %zu, \"pes\": [",
              n, o.tol, int(o.quad), s->eps, o.ncrit, o.nbodcrit, o.threads, o.reps, pct(0.5),
              pct(0.99), errs.empty() ? 0.0 : errs.back(), errs.size());
  for (int p = 0; p < np; ++p) {
    const pe_figures& g = all[p];
    const double inter = g.inter_local + g.inter_remote;
    std::printf("%s{\"pe\": %d, \"tree\": %.5f, \"acc_comp\": %.5f, \"acc_ex\": %.5f,"
                " \"acc_comp_wall\": %.5f, \"acc_ex_wall\": %.5f,"
                " \"interactions\": %.0f, \"int_per_s\": %.4g, \"list_local\": %.1f,"
                " \"list_remote\": %.1f, \"vmhwm_kb\": %.0f}",
                p ? ", " : "", p, g.tree, g.comp, g.ex, g.comp_wall, g.ex_wall, inter,
                inter / (g.comp + g.ex),
                g.inter_local / std::max(1.0, g.walks_local),
                g.inter_remote / std::max(1.0, g.walks_remote), g.hwm_kb);
  }
  std::printf("]}\n");
  mpi::finalize();
  return 0;
}
