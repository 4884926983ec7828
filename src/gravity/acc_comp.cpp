// Local acceleration: every resident body's force from this PE's own tree.
#include <algorithm>
#include <memory>
#include <vector>

#include "gravity/gravity.hpp"
#include "gravity/order.hpp"
#include "gravity/pass_lists.hpp"
#include "gravity/spread.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {
constexpr int groups_per_block = 4;  // grouping cells claimed at a time by a thread
} // namespace

// Grouping section (one walk per grouping cell; each member sums the group's far
// and near lists from its own position), then every body not in a group on its own. acc of every resident
// body is replaced; ctota times the single-body section. Ends with a barrier.
// Groups, and then single bodies (in spatial order, walked in blocks of neighbours),
// are shared out among nthreads threads, each with its own lists; a body's
// acceleration comes from its own list and sum alone. A group whose walk would
// overflow leaves its members to the single-body section. A single body's walk that
// would overflow stops the section's threads, and the walks are redone on this
// thread in the order of the bodies, so that the first one that overflows in that
// order is the one that reports it and stops the run.
void acc_comp(kiv_h& s, std::string_view mode, int nthreads) {
  s.group_access = 0;
  for (int i = 0; i < nbodsmax_loc; ++i) s.mark_bod_gr[i] = 0;
  say(s, {"Grouping section started"});

  const double t0 = mpi::wtime();
  std::vector<std::unique_ptr<pass_lists>> lists(std::max(1, nthreads));
  for (auto& l : lists) l = std::make_unique<pass_lists>();

  spread(s.cg_loc, nthreads, groups_per_block, [&](int t, int g0, int g1) {
    pass_lists& L = *lists[t];
    int32_t nterms = 0, nterms_gr = 0, nbod_gr = 0;
    for (int g = g0; g < g1; ++g) {
      const int32_t c = s.grouping[g];
      // The group's walk opens every cell beside the group, so a large group can
      // list more than its lists hold; its members are then left unmarked and walk
      // on their own in the single-body section.
      if (!L.walk_group(s, c, nterms, nterms_gr, nbod_gr, false)) continue;
      // The members share the group's lists, not the field of its far list. In a
      // near-uniform medium the sources beyond the near sphere pull a member away
      // from the group centre about as hard as those within it pull it back; that
      // field at the centre alone would leave the inward pull and draw every group
      // together. Each member therefore sums the far list from its own position,
      // as it does the near list.
      for (int i = nterms - nbod_gr; i < nterms; ++i) {
        const int32_t b = L.iterms[i];
        s.mark_bod_gr[body_ix(b)] = 1;
        separations_from(s, s.pos[body_ix(b)], nterms_gr, L.iterms_gr.data(), L.dx_gr.data(),
                         L.dy_gr.data(), L.dz_gr.data(), L.drdotdr_gr.data());
        L.acc_g[0] = L.acc_g[1] = L.acc_g[2] = 0.0;
        force_group(s, c, nterms_gr, L.iterms_gr.data(), L.drdotdr_gr.data(), L.dx_gr.data(),
                    L.dy_gr.data(), L.dz_gr.data(), L.pmass_gr.data(), L.acc_g, L.quad_gr(), mode);
        force(s, b, nterms, L.iterms.data(), L.pos_comm, L.dx.data(), L.dy.data(), L.dz.data(),
              L.drdotdr.data(), L.pmass.data(), L.quad(), L.acc_g, mode);
      }
    }
    return true;
  });
  sayf(s, "(a,i3,1(a,g15.4))",
       {"GROUPING: PE=", s.me, " TIME=", mpi::wtime() - t0, " Tot gr-cells=", s.cg_loc});

  s.group_access = 1;
  const double t1 = mpi::wtime();
  std::vector<std::pair<uint32_t, int32_t>> keyed;
  std::vector<int32_t> order;  // resident bodies in visiting order, 0-based
  spatial_order(s.pos, s.nloc(), s.lbox, keyed, order);
  force_bodies(s, order.data(), s.nloc(), true, nthreads, mode);
  lists.clear();
  s.ctota = mpi::wtime() - t1;
  mpi::barrier();
}

} // namespace kiv
