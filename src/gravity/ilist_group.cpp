// Interaction lists of a grouping cell: one walk for all its members.
#include "fortio/fortio.hpp"
#include "gravity/gravity.hpp"
#include "gravity/walk.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

thread_local walk::level_lists lists;  // private to the group walk, one per thread
thread_local int32_t sublist[nnodes_max];  // cells of the group on one level of phase 2 (storage indices)

// Tree level holding cell c (1-based), 0 when c is in no level range.
int level_of(const kiv_h& s, int32_t c) {
  for (int l = 1; l <= s.lmax; ++l)
    if (s.cell_ss[l - 1][0] <= c && c <= s.cell_ss[l - 1][1]) return l;
  return 0;
}

} // namespace

// Phase 1 walks the whole tree from the group centre x_g (the cell's centre of
// mass): accepted sources within the near radius, three half-diagonals of the
// group cell, go to the near list, the others to the far list with their
// separations from x_g; the group cell itself is skipped, and (at every tol) every
// cell whose cube, grown by half its edge and half the group cell's edge on every
// side, holds the group's geometric centre is opened whatever its distance, so that
// no accepted cell holds a member or has one just outside.
// Phase 2 appends the group's own bodies, level by level of its subtree, to the
// near list.
bool ilist_group(kiv_h& s, int32_t c, int32_t& nterms, int32_t& nterms_gr, int32_t& nbod_gr,
                 int32_t* iterms, int32_t* iterms_gr, double* pmass, double* pmass_gr,
                 quad_cols pquad, quad_cols pquad_gr, double* drdotdr_gr,
                 double* dx_gr, double* dy_gr, double* dz_gr, bool stop) {
  const int lg = level_of(s, c);
  if (lg == 0) {
    if (!stop) return false;
    error(s, "ilist_group error 6: no level");
  }
  const double sg = s.size_level[lg - 1];
  const double near2 = 6.75 * sg * sg;
  const double* xg = s.pos_cell[cell_ix(c)];
  // The opening test measures from the group's centre of mass, so at any tol a
  // small cell just across the group's face can pass it while a member touches that
  // face; taken whole, the member would feel its neighbours there as one multipole.
  // Every cell whose reach holds a member is opened: a member lies within half the
  // group's edge of its geometric centre on each axis, so the centre within a cell's
  // reach grown by that much covers every member.
  const double* gc = s.centre_cell[cell_ix(c)];
  const double group_half = 0.5 * sg;
  const double lbox = s.lbox, l2 = s.l2;

  walk::level_lists& w = lists;
  nbod_gr = nterms = nterms_gr = 0;
  w.nodelist[0] = s.root;
  int32_t nnodes = 1;
  for (int l = 1; nnodes >= 1; ++l) {
    int32_t nsubiv = 0;
    const double crit = walk::crit_of(s, l);
    const double reach = walk::open_reach(s, l) + group_half;
    for (int i = 0; i < nnodes; ++i) {
      const int32_t k = w.nodelist[i];
      if (k == c) continue;
      const bool cell = is_cell(k);
      const double* src = cell ? s.pos_cell[cell_ix(k)] : s.pos[body_ix(k)];
      const double ex = nearest_image(xg[0] - src[0], lbox, l2);
      const double ey = nearest_image(xg[1] - src[1], lbox, l2);
      const double ez = nearest_image(xg[2] - src[2], lbox, l2);
      const double r2 = ex * ex + ey * ey + ez * ez;
      if (cell && (r2 < crit || walk::inside_cell(s, cell_ix(k), gc, reach))) {
        w.twisubset[nsubiv++] = cell_ix(k);
        continue;
      }
      const double m = cell ? s.mass_cell[cell_ix(k)] : s.mass_read;
      if (r2 <= near2) {
        const int n = nterms++;
        if (n >= nterms_max) continue;
        iterms[n] = k;
        pmass[n] = m;
        if (cell)
          for (int q = 0; q < 5; ++q) pquad(n, q) = s.quad[cell_ix(k)][q];
      } else {
        const int n = nterms_gr++;
        if (n >= nterms_max) continue;
        iterms_gr[n] = k;
        pmass_gr[n] = m;
        dx_gr[n] = ex, dy_gr[n] = ey, dz_gr[n] = ez;
        drdotdr_gr[n] = r2;
        if (cell)
          for (int q = 0; q < 5; ++q) pquad_gr(n, q) = s.quad[cell_ix(k)][q];
      }
    }
    if (nterms_gr > nterms_max) {
      if (!stop) return false;
      log::line(fortio::list({"PE=", s.me, " nterms_gr=", nterms_gr, " p=", c, " nnodes=", nnodes}));
      error(s, "ilist_group error 1: overflow", full_list_advice(full_list::group));
    }
    if (nterms > nterms_max) {
      if (!stop) return false;
      log::line(fortio::list({"PE=", s.me, " nterms=", nterms, " p=", c, " nnodes=", nnodes}));
      error(s, "ilist_group error 2: overflow", full_list_advice(full_list::group));
    }
    if (8 * nsubiv > nnodes_max) {
      if (!stop) return false;
      log::line(fortio::list({"Errore PE=", s.me, " nterms=", nterms, " p=", c}));
      error(s, "ilist_group error 3: overflow", full_list_advice(full_list::group));
    }
    nnodes = walk::next_level(s, w.twisubset, nsubiv, w.nodelist);
  }

  // Phase 2: the group's own bodies, by level of its subtree, then child slot, then
  // parent order.
  sublist[0] = cell_ix(c);
  int32_t count = 1;
  while (count >= 1) {
    const int32_t nchild = walk::next_level(s, sublist, count, w.nodelist);
    int32_t nsub = 0;
    for (int i = 0; i < nchild; ++i) {
      const int32_t t = w.nodelist[i];
      if (is_cell(t)) {
        sublist[nsub++] = cell_ix(t);
      } else {
        const int n = nterms++;
        ++nbod_gr;
        if (n >= nterms_max) continue;
        iterms[n] = t;
        pmass[n] = s.mass_read;
      }
    }
    if (nterms > nterms_max) {
      if (!stop) return false;
      log::line(fortio::list({"PE=", s.me, " nterms=", nterms, " p=", c, " nnodes=", nsub}));
      error(s, "ilist_group error 4: overflow", full_list_advice(full_list::group));
    }
    if (8 * nsub > nnodes_max) {
      if (!stop) return false;
      log::line(fortio::list({"PE=", s.me, " nsubiv=", nsub, " p=", c}));
      error(s, "ilist_group error 5: overflow", full_list_advice(full_list::group));
    }
    count = nsub;
  }
  return true;
}

} // namespace kiv
