// One time step: forces from a fresh tree, step control, kick, drift, step count,
// snapshot and checkpoint.
#include <algorithm>

#include "gravity/gravity.hpp"
#include "integrate/integrate.hpp"
#include "io/io.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace kiv {

// One step of every PE; pass (1 .. nsteps) decides whether a checkpoint is due.
void step(kiv_h& s, int64_t pass) {
  mpi::barrier();
  const double t_start = mpi::wtime();

  step_force(s, "acc ");

  mpi::barrier();
  say(s, {"STEP_FORCE: executed - time=", mpi::wtime() - t_start});

  dt_comp(s);
  upd_vel(s);
  mpi::barrier();
  upd_pos(s);
  mpi::barrier();
  mpi::barrier();

  // From here on the state describes the step just completed.
  ++s.tstep;

  const double t_out = mpi::wtime();
  out_32(s);
  wr_native(s, pass);
  say(s, {"Output: executed - time=", mpi::wtime() - t_out});
  mpi::barrier();
}

// Tree over this PE's bodies, then the local and the remote accelerations.
void step_force(kiv_h& s, std::string_view mode) {
  const double t_start = mpi::wtime();
  tree_build(s);
  // pe0's own tree time: no barrier before it.
  say(s, {"TREE_BUILD TOTAL: time in sec =", mpi::wtime() - t_start});
  mpi::barrier();

  std::fill(&s.acc[0][0], &s.acc[0][0] + 3 * nbodsmax_loc, 0.0);
  acc_comp(s, mode);
  mpi::barrier();
  acc_ex(s, mode);
}

} // namespace kiv
