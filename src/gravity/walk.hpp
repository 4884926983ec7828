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

} // namespace kiv::walk
