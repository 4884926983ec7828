// Grouping cells: the list of cells marked by tree_gen as groups sharing one walk.
#include <algorithm>

#include "run/log.hpp"
#include "tree/tree.hpp"

namespace kiv {

// Collect the grouping cells (mark_gr_cell > 0) of the levels deeper than ncrit into
// grouping / cg_loc, shallow levels first, and report their number on the log.
void find_group(kiv_h& s) {
  s.cg_loc = 0;
  long total = 0;
  // Levels count from 1; a negative ncrit must not reach below the root's level.
  for (int l = std::max(s.ncrit + 1, 1); l <= s.lmax; ++l) {
    for (int c = s.cell_ss[l - 1][0]; c <= s.cell_ss[l - 1][1]; ++c) {
      const int n = s.mark_gr_cell[cell_ix(c)];
      if (n <= 0) continue;
      s.grouping[s.cg_loc] = c;
      s.cg_loc += 1;
      total += n;
    }
  }

  say(s, {" Cells of the grouping =", s.cg_loc});
  say(s, {" Body TOTAL in cells of the grouping =", total});
  if (s.cg_loc > 0) say(s, {" Body average (integer) in a group", total / s.cg_loc});
}

} // namespace kiv
