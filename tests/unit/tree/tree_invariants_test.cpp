// Structural, grouping and moment invariants of the tree on random, clustered and
// degenerate body sets. Each case is built in a state that already held a larger,
// different tree, so stale storage from a previous step would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tree/tree.hpp"
#include "unit/tree/tree_fixture.hpp"

namespace kiv::test {
namespace {

// What the checks derive from the tree by walking it from the root.
struct walked {
  std::vector<int> level;                 // per cell slot, 0 = not reached
  std::vector<std::vector<int>> bodies;   // per cell slot, the bodies below it
  std::array<std::vector<double>, 3> geo; // geometric centres after tree_gen
};

// Octant of p in a cell centred on c: upper half when p >= c (NaN compares false).
int octant_of(const double p[3], const double c[3]) {
  return 1 + 4 * (p[0] >= c[0]) + 2 * (p[1] >= c[1]) + (p[2] >= c[2]);
}

// Every body is a leaf exactly once, in the octant its position selects; cells are
// numbered level by level, by parent and octant; child centres sit a quarter edge
// from the parent's; every cell holds two or more bodies; nothing is left beyond the
// tree or in the work lists.
void check_structure(const kiv_h& s, walked& w) {
  const int n = s.nloc();
  const int root = nbodsmax + 1;
  EXPECT_EQ(s.root, root);
  EXPECT_GE(s.incells, 1);
  EXPECT_LE(s.incells, ncells);
  w.level.assign(ncells, 0);
  w.bodies.assign(ncells, {});
  for (auto& g : w.geo) g.assign(ncells, 0.0);
  if (testing::Test::HasFailure()) return;

  std::vector<int> seen(n + 1, 0);
  w.level[0] = 1;
  for (int d = 0; d < 3; ++d) EXPECT_EQ(s.pos_cell[0][d], s.rmin[d] + s.rsize / 2);
  int next_cell = root + 1; // children must appear in exactly this order
  for (int c = root; c < root + s.incells; ++c) {
    const int ci = cell_ix(c);
    const int l = w.level[ci];
    ASSERT_GT(l, 0) << "cell " << c << " is not reachable from the root";
    ASSERT_LE(l, s.lmax);
    EXPECT_GE(c, s.cell_ss[l - 1][0]);
    EXPECT_LE(c, s.cell_ss[l - 1][1]);
    for (int d = 0; d < 3; ++d) w.geo[d][ci] = s.pos_cell[ci][d];
    for (int k = 1; k <= 8; ++k) {
      const int v = s.subp[ci][k - 1];
      ASSERT_GE(v, 0) << "cell " << c << " octant " << k;
      if (v == 0) continue;
      if (is_body(v)) {
        ASSERT_LE(v, n) << "cell " << c << " octant " << k;
        seen[v] += 1;
        EXPECT_EQ(octant_of(s.pos[body_ix(v)], s.pos_cell[ci]), k) << "body " << v;
        continue;
      }
      ASSERT_EQ(v, next_cell) << "child of cell " << c << " octant " << k;
      next_cell += 1;
      const int vi = cell_ix(v);
      w.level[vi] = l + 1;
      const int sx = (k - 1) & 4 ? 1 : -1, sy = (k - 1) & 2 ? 1 : -1, sz = (k - 1) & 1 ? 1 : -1;
      const double q = s.size_level[l - 1] / 4;
      EXPECT_EQ(s.pos_cell[vi][0], s.pos_cell[ci][0] + sx * q);
      EXPECT_EQ(s.pos_cell[vi][1], s.pos_cell[ci][1] + sy * q);
      EXPECT_EQ(s.pos_cell[vi][2], s.pos_cell[ci][2] + sz * q);
    }
  }
  EXPECT_EQ(next_cell, root + s.incells) << "cells created but never linked";
  for (int b = 1; b <= n; ++b) EXPECT_EQ(seen[b], 1) << "body " << b;

  // Level table: contiguous ranges, halving edges, lmax the deepest level.
  EXPECT_EQ(s.cell_ss[0][0], root);
  EXPECT_EQ(s.cell_ss[0][1], root);
  EXPECT_EQ(s.size_level[0], s.rsize);
  for (int l = 2; l <= s.lmax; ++l) {
    EXPECT_EQ(s.cell_ss[l - 1][0], s.cell_ss[l - 2][1] + 1) << "level " << l;
    EXPECT_GE(s.cell_ss[l - 1][1], s.cell_ss[l - 1][0]) << "empty level " << l;
    EXPECT_EQ(s.size_level[l - 1], s.size_level[l - 2] / 2);
  }
  EXPECT_EQ(s.cell_ss[s.lmax - 1][1], root + s.incells - 1);

  // Bodies below each cell, deepest cells first (children have larger numbers).
  for (int c = root + s.incells - 1; c >= root; --c) {
    const int ci = cell_ix(c);
    for (int k = 0; k < 8; ++k) {
      const int v = s.subp[ci][k];
      if (is_body(v)) w.bodies[ci].push_back(v);
      if (is_cell(v)) {
        const auto& sub = w.bodies[cell_ix(v)];
        w.bodies[ci].insert(w.bodies[ci].end(), sub.begin(), sub.end());
      }
    }
    if (n >= 2) {
      EXPECT_GE(w.bodies[ci].size(), 2u) << "cell " << c;
    }
  }

  for (int ci = s.incells; ci < ncells; ++ci) {
    for (int k = 0; k < 8; ++k) ASSERT_EQ(s.subp[ci][k], 0) << "stale slot " << ci;
    ASSERT_EQ(s.mark_gr_cell[ci], 0) << "stale slot " << ci;
  }
  for (int i = 0; i < nbodsmax_loc; ++i) {
    ASSERT_EQ(s.temp1[i], 0) << i;
    ASSERT_EQ(s.par_temp1[i], 0) << i;
    ASSERT_EQ(s.sub_temp1[i], 0) << i;
  }
}

// Grouping marks and list: a cell is a grouping cell exactly when it is deeper than
// ncrit, holds 3..nbodcrit bodies and has no grouping ancestor; all cells below one
// are -1, the rest 0; the list holds the grouping cells by level and number.
void check_groups(const kiv_h& s, const walked& w) {
  const int root = nbodsmax + 1;
  std::vector<int> expect(ncells, 0), listed;
  std::vector<int> parent(ncells, -1);
  for (int c = root; c < root + s.incells; ++c) {
    for (int k = 0; k < 8; ++k) {
      if (is_cell(s.subp[cell_ix(c)][k])) parent[cell_ix(s.subp[cell_ix(c)][k])] = cell_ix(c);
    }
  }
  for (int ci = 0; ci < s.incells; ++ci) { // parents come first in number order
    const int p = parent[ci];
    if (p >= 0 && expect[p] != 0) {
      expect[ci] = -1;
      continue;
    }
    const int nb = int(w.bodies[ci].size());
    if (w.level[ci] > s.ncrit && nb > 2 && nb <= s.nbodcrit) {
      expect[ci] = nb;
      listed.push_back(ci + root);
    }
  }
  for (int ci = 0; ci < s.incells; ++ci)
    EXPECT_EQ(s.mark_gr_cell[ci], expect[ci]) << "cell " << ci + root << " level " << w.level[ci];
  ASSERT_EQ(s.cg_loc, int(listed.size()));
  for (int i = 0; i < s.cg_loc; ++i) EXPECT_EQ(s.grouping[i], listed[i]) << "entry " << i;
}

// Mass, centre of mass and quadrupole of every cell against a direct sum over its
// bodies; slots beyond the tree are zero; with quadrupoles off quad is untouched.
void check_moments(const kiv_h& s, const walked& w, double quad_sentinel) {
  const double m = s.mass_read;
  for (int ci = 0; ci < s.incells; ++ci) {
    const auto& bs = w.bodies[ci];
    if (bs.empty()) continue;
    const double M = m * double(bs.size());
    double x[3] = {0, 0, 0};
    for (int b : bs) {
      for (int d = 0; d < 3; ++d) x[d] += m * s.pos[body_ix(b)][d];
    }
    for (double& v : x) v /= M;
    double q[5] = {0, 0, 0, 0, 0};
    for (int b : bs) {
      const double dx = s.pos[body_ix(b)][0] - x[0], dy = s.pos[body_ix(b)][1] - x[1],
                   dz = s.pos[body_ix(b)][2] - x[2];
      const double r2 = dx * dx + dy * dy + dz * dz;
      q[0] += m * (3 * dx * dx - r2);
      q[1] += m * 3 * dx * dy;
      q[2] += m * 3 * dx * dz;
      q[3] += m * (3 * dy * dy - r2);
      q[4] += m * 3 * dy * dz;
    }
    const double edge = s.size_level[w.level[ci] - 1];
    EXPECT_NEAR(s.mass_cell[ci], M, 1e-13 * M) << "cell slot " << ci;
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(s.pos_cell[ci][d], x[d], 1e-12 * s.rsize) << "slot " << ci;
    for (int a = 0; a < 5; ++a) {
      if (s.usequad)
        EXPECT_NEAR(s.quad[ci][a], q[a], 1e-11 * M * edge * edge) << "slot " << ci << " comp " << a;
      else
        EXPECT_EQ(s.quad[ci][a], quad_sentinel);
    }
    if (testing::Test::HasFailure()) return;
  }
  for (int ci = s.incells; ci < ncells; ++ci) {
    ASSERT_EQ(s.mass_cell[ci], 0.0) << "slot " << ci;
    for (int d = 0; d < 3; ++d) ASSERT_EQ(s.pos_cell[ci][d], 0.0) << "slot " << ci;
    if (s.usequad) {
      for (int a = 0; a < 5; ++a) ASSERT_EQ(s.quad[ci][a], 0.0) << "slot " << ci;
    }
  }
}

struct tree_case {
  std::string name;
  std::function<std::vector<vec3>()> bodies;
  double rsize;
  vec3 rmin;
  int ncrit, nbodcrit;
  bool usequad;
};

std::vector<vec3> on_x_line() { // y = z = root centre, so every cut along y, z is "equal"
  auto b = uniform_bodies(300, 7);
  for (auto& p : b) p.y = p.z = 0.5;
  return b;
}
std::vector<vec3> on_diagonal() { // keeps falling into octants 1 and 8
  auto b = uniform_bodies(300, 8);
  for (auto& p : b) p.y = p.z = p.x;
  return b;
}
std::vector<vec3> lattice_on_centres() { // i/8: cell centres of every level and the lower faces
  std::vector<vec3> b;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 8; ++k) b.push_back({i / 8.0, j / 8.0, k / 8.0});
  return b;
}
std::vector<vec3> on_box_faces() { // grids on all six faces, x/y/z = 1 just outside the cube
  std::vector<vec3> b;
  for (double f : {0.0, 1.0})
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= 6; ++j) {
        const double a = i / 8.0, c = j / 8.0;
        b.push_back({f, a, c});
        b.push_back({a, f, c});
        b.push_back({a, c, f});
      }
  return b;
}
std::vector<vec3> in_offset_box() {
  auto b = uniform_bodies(1500, 11);
  for (auto& p : b) p = {-2 + 4 * p.x, 1 + 4 * p.y, 0.5 + 4 * p.z};
  return b;
}

class TreeInvariants : public testing::TestWithParam<tree_case> {};

TEST_P(TreeInvariants, HoldAfterRebuildingOverAnOlderTree) {
  const tree_case& tc = GetParam();
  const auto bodies = tc.bodies();
  KIV_SKIP_UNLESS_PE_HOLDS(bodies.size());
  quiet_log quiet;
  // The older tree: 5000 bodies, or as many as a PE of a smaller build holds.
  auto s = make_state(uniform_bodies(std::min(5000, nbodsmax_loc), 99));
  s->ncrit = 0;
  s->nbodcrit = 40;
  tree_build(*s);

  set_bodies(*s, bodies);
  s->rsize = tc.rsize;
  s->rmin[0] = tc.rmin.x;
  s->rmin[1] = tc.rmin.y;
  s->rmin[2] = tc.rmin.z;
  s->ncrit = tc.ncrit;
  s->nbodcrit = tc.nbodcrit;
  s->usequad = tc.usequad;
  s->mass_read = 1.0 / 3.0;
  const double sentinel = 7.25; // what quad must keep when quadrupoles are off
  if (!tc.usequad) std::fill(&s->quad[0][0], &s->quad[0][0] + 5 * ncells, sentinel);

  tree_gen(*s);
  walked w;
  check_structure(*s, w);
  if (HasFailure()) return;
  find_group(*s);
  check_groups(*s, w);
  cell_prop(*s);
  check_moments(*s, w, sentinel);
}

INSTANTIATE_TEST_SUITE_P(
    BodySets, TreeInvariants,
    testing::Values(tree_case{"uniform", [] { return uniform_bodies(3000, 1); }, 1.0, {0, 0, 0}, 2, 8, true},
                    tree_case{"plummer_blobs", [] { return clustered_bodies(4000, 5, 0.01, 2); }, 1.0,
                              {0, 0, 0}, 3, 16, true},
                    tree_case{"uniform_no_quad", [] { return uniform_bodies(800, 3); }, 1.0, {0, 0, 0}, 1, 8,
                              false},
                    tree_case{"x_line_root_is_group", on_x_line, 1.0, {0, 0, 0}, 0, 1000, true},
                    tree_case{"diagonal", on_diagonal, 1.0, {0, 0, 0}, 4, 6, true},
                    tree_case{"lattice_on_centres", lattice_on_centres, 1.0, {0, 0, 0}, 1, 8, true},
                    tree_case{"box_faces", on_box_faces, 1.0, {0, 0, 0}, 2, 5, true},
                    tree_case{"offset_box", in_offset_box, 4.0, {-2, 1, 0.5}, 2, 10, true},
                    tree_case{"no_groups_nbodcrit_2", [] { return uniform_bodies(500, 4); }, 1.0, {0, 0, 0},
                              0, 2, true}),
    [](const testing::TestParamInfo<tree_case>& i) { return i.param.name; });

} // namespace
} // namespace kiv::test
