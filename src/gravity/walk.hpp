// Level lists shared by the two breadth-first tree walks.
#pragma once
#include <cmath>
#include <cstdint>

#include "gravity/gravity.hpp"
#include "state/kiv_h.hpp"

namespace kiv::walk {

// The flat lists of one walk, kept between calls. No level ever holds more than
// nnodes_max entries: the child slots of a level are checked against that bound
// before they are gathered.
struct level_lists {
  int32_t nodelist[nnodes_max];   // nodes of the current level
  int32_t twisubset[nnodes_max];  // cells opened on the current level (storage indices)
};

// The children of the n cells opened[0 .. n-1] (storage indices) into nodes: all
// first children in opening order, then all second children, ...; empty slots
// dropped. With masks, each child also takes its cell's opened_mask entry into
// node_mask. Returns their number; nodes (and node_mask) need room for 8 n entries.
template <bool with_masks>
inline int32_t gather_children(const kiv_h& s, const int32_t* opened, const int32_t* opened_mask,
                               int32_t n, int32_t* nodes, int32_t* node_mask) {
  int32_t count = 0;
  for (int m = 0; m < 8; ++m)
    for (int i = 0; i < n; ++i) {
      const int32_t child = s.subp[opened[i]][m];
      nodes[count] = child;
      if constexpr (with_masks) node_mask[count] = opened_mask[i];
      count += child != 0;
    }
  return count;
}

inline int32_t next_level(const kiv_h& s, const int32_t* opened, int32_t n, int32_t* nodes) {
  return gather_children<false>(s, opened, nullptr, n, nodes, nullptr);
}

// The next level of a walk shared by several targets: opened_mask[i] holds the
// targets for which cell opened[i] was opened, and its children are on the next
// level for those targets.
inline int32_t next_level(const kiv_h& s, const int32_t* opened, const int32_t* opened_mask,
                          int32_t n, int32_t* nodes, int32_t* node_mask) {
  return gather_children<true>(s, opened, opened_mask, n, nodes, node_mask);
}

// Squared opening distance of walk level l (1-based): cells closer than this are
// opened. Past the deepest level only bodies remain, so no table entry is needed.
inline double crit_of(const kiv_h& s, int l) {
  if (l > nmax_level) return 0.0;
  const double h = s.size_level[l - 1];
  return h * h * s.tol2inv;
}

// Whether a walk must also open the cells around and next to its target. The
// opening test measures from the centre of mass, which can lie up to edge * sqrt(3)
// from a point of the cell: above tol = 1/sqrt(3), a cell holding the target, or
// one whose face, edge or corner the target lies just outside, can pass it, and
// taken whole it would replace the target's nearest neighbours (or the target
// itself) by one multipole evaluated where its series does not converge. Below,
// the test alone keeps the target outside the sphere around the centre of mass
// that holds the cell's bodies, and the walks of single targets skip this check
// (the margin only covers rounding). A group's walk measures from the group's
// centre of mass, which its members can lie far from, so it makes the check at
// every tol.
inline bool opens_containing(const kiv_h& s) { return s.tol2inv < 3.0 * (1.0 + 1e-9); }

// Half-width of the cube around a walk level l (1-based) cell's geometric centre
// within which a target opens the cell: one full edge, so the cell's cube grown by
// half an edge on every side, which keeps every accepted cell's bodies at least half
// its edge away from the target; 0 past the deepest level.
inline double open_reach(const kiv_h& s, int l) {
  return l > nmax_level ? 0.0 : s.size_level[l - 1];
}

// Point x lies in the closed cube of half edge `half` around storage cell c's
// geometric centre, taking each axis to its nearest image as the opening test does
// (a point on a face counts as inside).
inline bool inside_cell(const kiv_h& s, int c, const double* x, double half) {
  const double* g = s.centre_cell[c];
  return std::fabs(nearest_image(x[0] - g[0], s.lbox, s.l2)) <= half &&
         std::fabs(nearest_image(x[1] - g[1], s.lbox, s.l2)) <= half &&
         std::fabs(nearest_image(x[2] - g[2], s.lbox, s.l2)) <= half;
}

} // namespace kiv::walk
