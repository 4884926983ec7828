// Interaction list of one body: breadth-first walk of this PE's tree.
#include "fortio/fortio.hpp"
#include "gravity/gravity.hpp"
#include "gravity/walk.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {
walk::level_lists lists;  // private to this walk; contents never read across calls
}

// Walk the tree level by level from the root for the target body p. Bodies are
// always listed; a cell is listed whole when its nearest image is at least
// size_level / tol away from the target, and opened otherwise.
void ilist(kiv_h& s, int32_t p, int32_t& nterms, int32_t* iterms, double* pos_comm,
           double* pmass, double* drdotdr, double* dx, double* dy, double* dz,
           double (*pquad)[5]) {
  const double* x = s.rmt_acc == 1 ? s.pos_rmt[body_ix(p)] : s.pos[body_ix(p)];
  for (int a = 0; a < 3; ++a) pos_comm[a] = x[a];
  const double lbox = s.lbox, l2 = s.l2;

  walk::level_lists& w = lists;
  nterms = 0;
  // A PE without bodies still serves the ring: its root has no mass and no centre
  // (0/0), and must contribute nothing rather than a NaN.
  if (s.nb_res_loc[s.me] == 0) return;
  w.nodelist[0] = s.root;
  int32_t nnodes = 1;
  for (int l = 1; nnodes >= 1; ++l) {
    int32_t nsubiv = 0;
    const double crit = walk::crit_of(s, l);
    for (int i = 0; i < nnodes; ++i) {
      const int32_t k = w.nodelist[i];
      const double* src = is_cell(k) ? s.pos_cell[cell_ix(k)] : s.pos[body_ix(k)];
      const double ex = nearest_image(x[0] - src[0], lbox, l2);
      const double ey = nearest_image(x[1] - src[1], lbox, l2);
      const double ez = nearest_image(x[2] - src[2], lbox, l2);
      const double r2 = ex * ex + ey * ey + ez * ez;
      if (is_cell(k) && r2 < crit) {
        w.twisubset[nsubiv++] = i;
        continue;
      }
      // Entries past the capacity are counted, not stored: the check below stops.
      const int n = nterms++;
      if (n >= nterms_max) continue;
      iterms[n] = k;
      dx[n] = ex, dy[n] = ey, dz[n] = ez;
      drdotdr[n] = r2;
      if (is_cell(k)) {
        pmass[n] = s.mass_cell[cell_ix(k)];
        for (int q = 0; q < 5; ++q) pquad[n][q] = s.quad[cell_ix(k)][q];
      } else {
        pmass[n] = s.mass_read;
      }
    }
    if (nterms > nterms_max) {
      log::line(fortio::list({"PE=", s.me, " nterms=", nterms, " p=", p, " nnodes=", nnodes}));
      error(s, "ilist error 1: overflow");
    }
    if (8 * nsubiv > nnodes_max) error(s, "ilist error 2: overflow");
    nnodes = walk::next_level(s, w, nsubiv);
  }
}

} // namespace kiv
