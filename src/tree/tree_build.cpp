// The per-step tree driver: octree, grouping cells, cell properties, each timed.
#include <string>

#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"
#include "tree/tree.hpp"

namespace kiv {

namespace {

// Report one phase's time on pe0 between a title line and a rule of 48 '='.
void phase_log(const kiv_h& s, const char* title, double sec) {
  say(s, {title});
  say(s, {"PE ", s.me, " sec =", sec});
  say(s, {std::string(48, '=')});
}

} // namespace

// Rebuild this PE's tree from scratch; ctot_tree holds the three phase times.
void tree_build(kiv_h& s) {
  mpi::barrier();

  double t0 = mpi::wtime();
  tree_gen(s);
  s.ctot_tree[0] = mpi::wtime() - t0;
  mpi::barrier();
  phase_log(s, "==============  TREE_GENERATION =============", s.ctot_tree[0]);

  t0 = mpi::wtime();
  find_group(s);
  s.ctot_tree[1] = mpi::wtime() - t0;
  mpi::barrier();
  phase_log(s, "==============  FIND GROUP =============", s.ctot_tree[1]);

  t0 = mpi::wtime();
  cell_prop(s);
  s.ctot_tree[2] = mpi::wtime() - t0;
  mpi::barrier();
  phase_log(s, "==============  CELL_PROP =============", s.ctot_tree[2]);
}

} // namespace kiv
