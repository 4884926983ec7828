// Tree: octree generation, grouping cells, cell properties.
#pragma once
#include "state/kiv_h.hpp"

namespace kiv {

// Per-step driver of the tree: tree_gen, find_group, cell_prop with barriers and timing.
void tree_build(kiv_h& s);
// Breadth-first octree over this PE's bodies; leaves subp, pos_cell and centre_cell
// (geometric centres; cell_prop replaces pos_cell, centre_cell stays), mark_gr_cell,
// size_level, cell_ss, lmax, incells. Ends with a barrier.
void tree_gen(kiv_h& s);
// Collect the grouping cells marked by tree_gen into grouping / cg_loc.
void find_group(kiv_h& s);
// Masses, centres of mass and traceless quadrupoles, bottom-up by level.
void cell_prop(kiv_h& s);
// Kept for the interface; bodies and cells are never sorted.
inline void tree_sort(kiv_h&) {}

} // namespace kiv
