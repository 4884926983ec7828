// Octree generation: breadth-first, one level per cycle, over the shrinking list
// of bodies that still share a cell with another body.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mpi/kiv_mpi.hpp"
#include "run/error.hpp"
#include "run/log.hpp"
#include "tree/tree.hpp"

namespace kiv {

namespace {

// Weight of the x, y and z comparison in the octant number.
constexpr int nindex[3] = {4, 2, 1};

// Sign of the offset of octant k's centre (index k-1) from its parent's centre
// along x, y, z: octant k is in the upper half of an axis when the bit of that
// axis's weight is set in k - 1.
constexpr double pm1[8][3] = {
    {-1, -1, -1}, {-1, -1, +1}, {-1, +1, -1}, {-1, +1, +1},
    {+1, -1, -1}, {+1, -1, +1}, {+1, +1, -1}, {+1, +1, +1},
};

// Octant (1..8) of position p inside a cell centred on centre. A coordinate equal
// to the centre counts as upper half; a comparison with NaN counts as lower.
inline int octant(const double p[3], const double centre[3]) {
  return 1 + nindex[0] * int(p[0] >= centre[0]) + nindex[1] * int(p[1] >= centre[1]) +
         nindex[2] * int(p[2] >= centre[2]);
}

// The tree would need more than nmax_level levels (bodies that never separate).
// Reported on the PE that hits it (log and standard error), then the whole job
// ends with a failure status.
[[noreturn]] void max_level_reached(const kiv_h& s, int level) {
  log::line(fortio::list({"tree_gen error 1: Max level reached:", level, " greater then nmax_level"}));
  log::flush();
  std::fprintf(stderr, "kiv: PE %d: tree_gen error 1: Max level reached: %d greater then nmax_level\n",
               s.me, level);
  mpi::abort(1);
}

} // namespace

void tree_gen(kiv_h& s) {
  const int nloc = s.nloc();

  // Set-up: empty root over the whole box, every body listed in the root.
  s.root = nbodsmax + 1;
  std::memset(s.mark_gr_cell, 0, sizeof s.mark_gr_cell);
  std::memset(s.subp, 0, sizeof s.subp);
  s.incells = 1;
  for (int d = 0; d < 3; ++d)
    s.centre_cell[cell_ix(s.root)][d] = s.pos_cell[cell_ix(s.root)][d] = s.rmin[d] + s.rsize / 2;

  std::memset(s.temp1, 0, sizeof s.temp1);
  std::memset(s.par_temp1, 0, sizeof s.par_temp1);
  std::memset(s.sub_temp1, 0, sizeof s.sub_temp1);
  for (int i = 0; i < nloc; ++i) {
    s.temp1[i] = i + 1;
    s.par_temp1[i] = s.root;
  }

  int nbodlist = nloc;
  int nclist = 1;
  s.size_level[0] = s.rsize;
  s.icicl = 0;
  s.lmax = 1;
  s.cell_ss[0][0] = s.cell_ss[0][1] = s.root;
  s.ns_treegen = 0;

  while (nclist > 0) {
    s.icicl += 1;
    const int lev = s.lmax - 1; // storage index of the current level
    say(s, {"cycle=", s.icicl, " incells=", s.incells, " nclist=", nclist, " ", " size=",
            s.size_level[lev]});

    // Octant pass: subp of the current level's cells counts the bodies per octant.
    for (int i = 0; i < nbodlist; ++i) {
      const int c = cell_ix(s.par_temp1[i]);
      const int k = octant(s.pos[body_ix(s.temp1[i])], s.pos_cell[c]);
      s.sub_temp1[i] = k;
      s.subp[c][k - 1] += 1;
    }

    say(s, {"PE=", s.me, " cycle=", s.icicl, " nbodlist=", nbodlist, " lmax=", s.lmax,
            " cell_ss=", s.cell_ss[lev][0], s.cell_ss[lev][1]});

    const int first = cell_ix(s.cell_ss[lev][0]);
    const int last = cell_ix(s.cell_ss[lev][1]);

    // Grouping marks: a cell deeper than ncrit holding 3..nbodcrit bodies, unless it
    // already lies inside a grouping cell.
    if (s.lmax > s.ncrit) {
      for (int c = first; c <= last; ++c) {
        if (s.mark_gr_cell[c] != 0) continue;
        int n = 0;
        for (int k = 0; k < 8; ++k) n += s.subp[c][k];
        if (n > 2 && n <= s.nbodcrit) s.mark_gr_cell[c] = n;
      }
    }

    // Split pass: every octant holding two or more bodies becomes a cell of the next
    // level, numbered by parent and then octant.
    const double h = s.size_level[lev] / 2; // edge of the new cells
    int j = nbodsmax + s.incells;           // last cell number in use
    int nnew = 0;
    for (int c = first; c <= last; ++c) {
      for (int k = 0; k < 8; ++k) {
        if (s.subp[c][k] <= 1) continue;
        j += 1;
        if (j > nbodsmax + ncells) error(s, "tree_gen error 1: increase ncells in kiv_h");
        const int cj = cell_ix(j);
        for (int d = 0; d < 3; ++d)
          s.centre_cell[cj][d] = s.pos_cell[cj][d] = s.pos_cell[c][d] + pm1[k][d] * h / 2;
        if (s.mark_gr_cell[c] != 0) s.mark_gr_cell[cj] = -1;
        s.subp[c][k] = j;
        nnew += 1;
      }
    }
    s.ns_treegen = nnew;

    // Placement pass: bodies in a split octant descend, the others become leaves.
    int placed = 0;
    for (int i = 0; i < nbodlist; ++i) {
      int32_t& child = s.subp[cell_ix(s.par_temp1[i])][s.sub_temp1[i] - 1];
      if (child > nbodsmax) {
        s.par_temp1[i] = child;
      } else {
        child = s.temp1[i];
        s.temp1[i] = 0;
        s.par_temp1[i] = 0;
        placed += 1;
      }
    }

    if (s.ns_treegen > 0) {
      s.lmax += 1;
      if (s.lmax > nmax_level) max_level_reached(s, s.lmax);
      const int nl = s.lmax - 1;
      s.size_level[nl] = h;
      s.cell_ss[nl][0] = s.cell_ss[nl - 1][1] + 1;
      s.cell_ss[nl][1] = s.cell_ss[nl - 1][1] + s.ns_treegen;
    }
    nclist = s.ns_treegen;
    s.incells += s.ns_treegen;
    s.ns_treegen = 0;

    // Compaction: keep the unplaced entries at the front, in order; clear the tail
    // and the octant scratch.
    int kept = 0;
    for (int i = 0; i < nbodlist; ++i) {
      if (s.temp1[i] == 0) continue;
      s.temp1[kept] = s.temp1[i];
      s.par_temp1[kept] = s.par_temp1[i];
      ++kept;
    }
    std::fill(s.temp1 + kept, s.temp1 + nbodlist, 0);
    std::fill(s.par_temp1 + kept, s.par_temp1 + nbodlist, 0);
    std::fill(s.sub_temp1, s.sub_temp1 + nbodlist, 0);
    nbodlist -= placed;
  }

  mpi::barrier();
}

} // namespace kiv
