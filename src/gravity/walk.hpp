// Level lists shared by the two breadth-first tree walks.
#pragma once
#include <cstdint>

#include "state/kiv_h.hpp"

namespace kiv::walk {

// The flat lists of one walk, kept between calls. No level ever holds more than
// nnodes_max entries: the child slots of a level are checked against that bound
// before they are gathered.
struct level_lists {
  int32_t nodelist[nnodes_max];   // nodes of the current level
  int32_t twisubset[nnodes_max];  // opened positions, then non-empty child positions
  int32_t twasubp[nnodes_max];    // children of the opened cells, 8 blocks of nsubiv
};

// Children of the nsubiv opened cells into twasubp, block m holding the m-th child of
// each in opening order; then the non-empty ones become the next nodelist. Returns
// the new number of nodes.
inline int32_t next_level(const kiv_h& s, level_lists& w, int32_t nsubiv) {
  for (int m = 0; m < 8; ++m)
    for (int n = 0; n < nsubiv; ++n)
      w.twasubp[n + m * nsubiv] = s.subp[cell_ix(w.nodelist[w.twisubset[n]])][m];
  int32_t nnodes = 0;
  for (int i = 0; i < 8 * nsubiv; ++i)
    if (w.twasubp[i] != 0) w.twisubset[nnodes++] = i;
  for (int j = 0; j < nnodes; ++j) w.nodelist[j] = w.twasubp[w.twisubset[j]];
  return nnodes;
}

// Squared opening distance of walk level l (1-based): cells closer than this are
// opened. Past the deepest level only bodies remain, so no table entry is needed.
inline double crit_of(const kiv_h& s, int l) {
  if (l > nmax_level) return 0.0;
  const double h = s.size_level[l - 1];
  return h * h * s.tol2inv;
}

} // namespace kiv::walk
