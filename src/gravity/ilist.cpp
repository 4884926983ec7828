// Interaction list of one body: breadth-first walk of this PE's tree.
#include "fortio/fortio.hpp"
#include "gravity/gravity.hpp"
#include "gravity/walk.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {
// Private to this walk, one set per thread; contents never read across calls.
thread_local walk::level_lists lists;
}

// Walk the tree level by level from the root for the target body p. Bodies are
// always listed; a cell is listed whole when its nearest image is at least
// size_level / tol away from the target and (for tol above 1/sqrt(3)) its cube,
// grown by half an edge on every side, does not hold the target, and opened
// otherwise.
bool ilist(kiv_h& s, int32_t p, int32_t& nterms, int32_t* iterms, double* pos_comm,
           double* pmass, double* drdotdr, double* dx, double* dy, double* dz,
           quad_cols pquad, bool stop) {
  const double* x = s.rmt_acc == 1 ? s.pos_rmt[body_ix(p)] : s.pos[body_ix(p)];
  for (int a = 0; a < 3; ++a) pos_comm[a] = x[a];
  const double x0 = x[0], x1 = x[1], x2 = x[2];
  const double lbox = s.lbox, l2 = s.l2, mbody = s.mass_read;

  walk::level_lists& w = lists;
  nterms = 0;
  // A PE without bodies still serves the ring: its root has no mass and no centre
  // (0/0), and must contribute nothing rather than a NaN.
  if (s.nb_res_loc[s.me] == 0) return true;
  int32_t* const opened = w.twisubset;  // cell slots opened on the current level
  w.nodelist[0] = s.root;
  int32_t nnodes = 1;
  int32_t nt = 0;
  const bool containing = walk::opens_containing(s);
  for (int l = 1; nnodes >= 1; ++l) {
    int32_t nsubiv = 0;
    const double crit = walk::crit_of(s, l);
    const double reach = walk::open_reach(s, l);
    for (int i = 0; i < nnodes; ++i) {
      const int32_t k = w.nodelist[i];
      if (is_cell(k)) {
        const int c = cell_ix(k);
        const double* src = s.pos_cell[c];
        const double ex = nearest_image(x0 - src[0], lbox, l2);
        const double ey = nearest_image(x1 - src[1], lbox, l2);
        const double ez = nearest_image(x2 - src[2], lbox, l2);
        const double r2 = ex * ex + ey * ey + ez * ez;
        if (r2 < crit || (containing && walk::inside_cell(s, c, x, reach))) {
          opened[nsubiv++] = c;
          continue;
        }
        // Entries past the capacity are counted, not stored: the check below stops.
        const int n = nt++;
        if (n >= nterms_max) continue;
        iterms[n] = k;
        dx[n] = ex, dy[n] = ey, dz[n] = ez;
        drdotdr[n] = r2;
        pmass[n] = s.mass_cell[c];
        const double* q = s.quad[c];
        for (int j = 0; j < 5; ++j) pquad(n, j) = q[j];
      } else {
        const double* src = s.pos[body_ix(k)];
        const double ex = nearest_image(x0 - src[0], lbox, l2);
        const double ey = nearest_image(x1 - src[1], lbox, l2);
        const double ez = nearest_image(x2 - src[2], lbox, l2);
        const int n = nt++;
        if (n >= nterms_max) continue;
        iterms[n] = k;
        dx[n] = ex, dy[n] = ey, dz[n] = ez;
        drdotdr[n] = ex * ex + ey * ey + ez * ez;
        pmass[n] = mbody;
      }
    }
    nterms = nt;
    if (nterms > nterms_max) {
      if (!stop) return false;
      log::line(fortio::list({"PE=", s.me, " nterms=", nterms, " p=", p, " nnodes=", nnodes}));
      error(s, "ilist error 1: overflow", full_list_advice(full_list::terms));
    }
    if (8 * nsubiv > nnodes_max) {
      if (!stop) return false;
      error(s, "ilist error 2: overflow", full_list_advice(full_list::nodes));
    }
    nnodes = walk::next_level(s, opened, nsubiv, w.nodelist);
  }
  return true;
}

} // namespace kiv
