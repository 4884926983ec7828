// Remote acceleration: the forces of the other PEs' bodies, passed round a ring.
#include <algorithm>
#include <memory>
#include <vector>

#include "gravity/gravity.hpp"
#include "gravity/order.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"

namespace kiv {

// npes - 1 stages: in stage i every PE sends its positions and accelerations so far
// to PE me+i, walks its own tree for the bodies of PE me-i, and returns their
// accelerations with its contribution added. The additions thus come in the fixed
// order own PE, me+1, me+2, ... ctotc times the whole call. The received bodies of
// a stage are visited in spatial order, walked in blocks of neighbours, and shared
// out among nthreads threads.
void acc_ex(kiv_h& s, std::string_view mode, int nthreads) {
  const double t0 = mpi::wtime();
  s.rmt_acc = 1;
  s.group_access = 1;
  const double t1 = mpi::wtime();
  const int nme = 3 * s.nb_res_loc[s.me];
  std::vector<std::pair<uint32_t, int32_t>> keyed;
  std::vector<int32_t> order;  // received bodies in visiting order, 0-based

  for (int i = 1; i <= s.npes - 1; ++i) {
    int dest = s.me + i;
    if (dest >= s.npes) dest -= s.npes;
    int src = s.me - i;
    if (src < 0) src += s.npes;
    const int nsrc = 3 * s.nb_res_loc[src];

    mpi::request rp = mpi::isend(&s.pos[0][0], nme, dest, mpi::tag_pos);
    mpi::request ra = mpi::isend(&s.acc[0][0], nme, dest, mpi::tag_vel);
    mpi::recv(&s.pos_rmt[0][0], nsrc, src, mpi::tag_pos);
    mpi::recv(&s.acc_rmt[0][0], nsrc, src, mpi::tag_vel);
    mpi::wait(rp);
    mpi::wait(ra);
    mpi::barrier();

    s.group_access = 1;
    const double t2 = mpi::wtime();
    spatial_order(s.pos_rmt, s.nb_res_loc[src], s.lbox, keyed, order);
    force_bodies(s, order.data(), s.nb_res_loc[src], false, nthreads, mode);
    const double dt = mpi::wtime() - t2;
    sayf(s, "(x,a,i3,2x,a,i3,2x,a,g18.8)",
         {"Remote_local_computation: PE", s.me, " FROM PE ", src, " acc_ex sec =", dt});
    mpi::barrier();

    mpi::request rb = mpi::isend(&s.acc_rmt[0][0], nsrc, src, mpi::tag_acc_back);
    mpi::recv(&s.acc[0][0], nme, dest, mpi::tag_acc_back);
    mpi::wait(rb);
    mpi::barrier();
  }

  s.ctotc = mpi::wtime() - t0;
  say(s, {"PE=", s.me, " TOTAL analyzed  remote body  in sec ", mpi::wtime() - t1});
  s.rmt_acc = 0;
}

} // namespace kiv
