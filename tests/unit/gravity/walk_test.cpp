// The two tree walks: opening test with nearest images, list contents, group split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gravity/order.hpp"
#include "gravity/pass_lists.hpp"
#include "gravity/walk.hpp"
#include "run/error.hpp"

namespace kiv {
namespace {

// Root (level 1) holding the target body 1 and one cell of side 0.25 with bodies
// 2 and 3 around (0.95, 0.5, 0.5): the cell is far in plain coordinates but its
// image across x = 0 is close.
std::unique_ptr<kiv_h> image_example() {
  auto s = test::make_state(1.0, 0.5);
  s->nb_res_loc[0] = 3;
  const double x[3][3] = {{0.05, 0.5, 0.5}, {0.94, 0.5, 0.5}, {0.96, 0.5, 0.5}};
  for (int b = 0; b < 3; ++b)
    for (int a = 0; a < 3; ++a) s->pos[b][a] = x[b][a];
  const int root = nbodsmax + 1, cell = nbodsmax + 2;
  s->root = root;
  s->lmax = 2;
  s->cell_ss[0][0] = s->cell_ss[0][1] = root;
  s->cell_ss[1][0] = s->cell_ss[1][1] = cell;
  s->size_level[0] = 1.0;
  s->size_level[1] = 0.25;
  s->subp[0][0] = 1;
  s->subp[0][7] = cell;
  s->subp[1][0] = 2;
  s->subp[1][1] = 3;
  s->mass_cell[0] = 3.0;
  s->mass_cell[1] = 2.0;
  for (int a = 0; a < 3; ++a) s->pos_cell[1][a] = 0.5 * (x[1][a] + x[2][a]);
  for (int a = 0; a < 3; ++a) s->pos_cell[0][a] = (x[0][a] + 2.0 * s->pos_cell[1][a]) / 3.0;
  return s;
}

TEST(Ilist, NearImageOpensTheCell) {
  auto s = image_example();
  pass_lists L;
  int32_t n = 0;
  L.walk(*s, 1, n);
  ASSERT_EQ(n, 3);  // the target itself, then the cell's two bodies, no cell entry
  EXPECT_EQ(L.iterms[0], 1);
  EXPECT_EQ(L.iterms[1], 2);
  EXPECT_EQ(L.iterms[2], 3);
  EXPECT_EQ(L.drdotdr[0], 0.0);
  // Separations are those of the nearest images: 0.05 - 0.94 + 1.
  EXPECT_NEAR(L.dx[1], 0.11, 1e-15);
  EXPECT_NEAR(L.dx[2], 0.09, 1e-15);
  EXPECT_NEAR(L.drdotdr[1], 0.11 * 0.11, 1e-15);
  EXPECT_EQ(L.pos_comm[0], 0.05);

  // From half a box away on two axes the same cell is far enough to be taken whole.
  s->rmt_acc = 1;
  s->pos_rmt[0][0] = 0.45, s->pos_rmt[0][1] = 0.5, s->pos_rmt[0][2] = 0.0;
  L.walk(*s, 1, n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(L.iterms[1], nbodsmax + 2);
  EXPECT_EQ(L.pmass[1], 2.0);
  EXPECT_NEAR(L.dx[1], -0.5, 1e-15);
  EXPECT_NEAR(L.dz[1], -0.5, 1e-15);
}

// The next level of a walk lists the children by child slot first, then by the
// order in which their cells were opened: cells A (slot 0 of the root) and B (slot
// 7) each hold bodies in slots 0 and 1, and a walk that opens both lists A's first
// body, B's first, A's second, B's second. The order of the sums follows it.
TEST(Ilist, NextLevelBySlotThenByOpeningOrder) {
  auto s = test::make_state(1.0, 0.1);
  s->nb_res_loc[0] = 4;
  const double x[4][3] = {{0.1, 0.1, 0.1}, {0.3, 0.1, 0.1}, {0.7, 0.9, 0.9}, {0.9, 0.9, 0.9}};
  for (int b = 0; b < 4; ++b)
    for (int a = 0; a < 3; ++a) s->pos[b][a] = x[b][a];
  const int root = nbodsmax + 1, cell_a = nbodsmax + 2, cell_b = nbodsmax + 3;
  s->root = root;
  s->lmax = 2;
  s->cell_ss[0][0] = s->cell_ss[0][1] = root;
  s->cell_ss[1][0] = cell_a, s->cell_ss[1][1] = cell_b;
  s->size_level[0] = 1.0;
  s->size_level[1] = 0.5;
  s->subp[0][0] = cell_a, s->subp[0][7] = cell_b;
  s->subp[1][0] = 1, s->subp[1][1] = 2;
  s->subp[2][0] = 3, s->subp[2][1] = 4;
  s->mass_cell[0] = 4.0, s->mass_cell[1] = s->mass_cell[2] = 2.0;
  for (int a = 0; a < 3; ++a) {
    s->pos_cell[1][a] = 0.5 * (x[0][a] + x[1][a]);
    s->pos_cell[2][a] = 0.5 * (x[2][a] + x[3][a]);
    s->pos_cell[0][a] = 0.5 * (s->pos_cell[1][a] + s->pos_cell[2][a]);
  }
  pass_lists L;
  int32_t n = 0;
  L.walk(*s, 1, n);
  EXPECT_EQ(std::vector<int32_t>(L.iterms.begin(), L.iterms.begin() + n), (std::vector<int32_t>{1, 3, 2, 4}));
}

TEST(NearestImage, WrapsOnlyBeyondHalfTheBox) {
  struct row { double d, want; };
  const row rows[] = {{0.5, 0.5}, {-0.5, -0.5}, {0.5000001, -0.4999999}, {-0.75, 0.25},
                      {0.9, -0.1}, {0.0, 0.0}, {-0.3, -0.3}};
  for (const row& r : rows) EXPECT_NEAR(nearest_image(r.d, 1.0, 0.5), r.want, 1e-15) << r.d;
}

// Bodies on a jittered lattice, with a dense clump so that groups form.
std::vector<std::array<double, 3>> clumpy(int n, unsigned seed) {
  test::lcg rnd(seed);
  std::vector<std::array<double, 3>> x(n);
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a)
      x[i][a] = i % 3 == 0 ? 0.7 + 0.05 * rnd() : rnd();
  return x;
}

void build_from(kiv_h& s, const std::vector<std::array<double, 3>>& x) {
  test::build(s, int(x.size()), reinterpret_cast<const double(*)[3]>(x.data()));
}

// Mass of the sources of one list, each body 1 and each cell its body count.
double list_mass(const int32_t* it, const double* m, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += m[i], (void)it;
  return sum;
}

// Every target sees every source exactly once: the listed masses add up to N, for
// every tolerance, also with targets near the faces of the box.
TEST(Ilist, EverySourceCountedOnce) {
  KIV_SKIP_UNLESS_PE_HOLDS(300);
  for (double tol : {0.3, 0.7, 1.2}) {
    auto s = test::make_state(1.0, tol);
    const auto x = clumpy(300, 7);
    build_from(*s, x);
    pass_lists L;
    for (int p = 1; p <= 300; p += 7) {
      int32_t n = 0;
      L.walk(*s, p, n);
      EXPECT_DOUBLE_EQ(list_mass(L.iterms.data(), L.pmass.data(), n), 300.0) << tol << " " << p;
      for (int i = 0; i < n; ++i) {
        EXPECT_LE(std::fabs(L.dx[i]), 0.5);
        EXPECT_LE(std::fabs(L.dy[i]), 0.5);
        EXPECT_LE(std::fabs(L.dz[i]), 0.5);
        if (is_cell(L.iterms[i])) {  // an accepted cell passes the opening test
          const int c = L.iterms[i];
          int l = 1;
          while (!(s->cell_ss[l - 1][0] <= c && c <= s->cell_ss[l - 1][1])) ++l;
          EXPECT_GE(L.drdotdr[i], s->size_level[l - 1] * s->size_level[l - 1] * s->tol2inv);
        }
      }
    }
  }
}

// Three bodies near a corner of the box, a clump of 100 near the centre of the octant
// they share with it, 60 spread over the opposite octant. The octant's centre of mass
// lies in the clump, so from the three bodies it passes the opening test for tol
// above about 0.64, though it holds them.
std::vector<std::array<double, 3>> corner_and_clump() {
  std::vector<std::array<double, 3>> x = {{0.02, 0.02, 0.02}, {0.03, 0.02, 0.02}, {0.02, 0.03, 0.02}};
  test::lcg rnd(4);
  for (int i = 0; i < 100; ++i) x.push_back({0.47 + 0.02 * rnd(), 0.47 + 0.02 * rnd(), 0.47 + 0.02 * rnd()});
  for (int i = 0; i < 60; ++i) x.push_back({0.5 + 0.5 * rnd(), 0.5 + 0.5 * rnd(), 0.5 + 0.5 * rnd()});
  return x;
}

// Body A and its neighbour B, 2e-4 apart on each axis across the point
// (0.5, 0.5, 0.5) where the eight octants of the box meet; six bodies
// around (c, c, c) in B's cells, two companions that make A's level-3 cell a
// grouping cell, 24 bodies far off in A's octant. With c = 0.72, B's level-3 cell
// [0.5, 0.75)^3 has its centre of mass 0.33 from A, which passes the opening test
// for tol above 0.76 though B lies right beside A. With c = 0.6 its level-4 cell
// [0.5, 0.625)^3 passes it from A for tol above 0.83 and from the centre of mass
// of A's group for tol above 0.74, and the geometric centre of the group lies
// outside that cell's cube grown by half an edge: only growing it by half the
// group's edge as well covers A.
std::vector<std::array<double, 3>> pair_beside_a_clump(double c) {
  std::vector<std::array<double, 3>> x = {{0.4999, 0.4999, 0.4999}, {0.5001, 0.5001, 0.5001},
                                          {0.45, 0.47, 0.49}, {0.47, 0.45, 0.48}};
  test::lcg rnd(5);
  for (int i = 0; i < 6; ++i) x.push_back({c + 0.01 * (rnd() - 0.5), c + 0.01 * (rnd() - 0.5), c + 0.01 * (rnd() - 0.5)});
  for (int i = 0; i < 24; ++i) x.push_back({0.02 + 0.18 * rnd(), 0.02 + 0.18 * rnd(), 0.02 + 0.18 * rnd()});
  return x;
}

// The grouping cell (node number) holding point x, or 0.
int32_t group_of(const kiv_h& s, const double* x) {
  for (int32_t k = s.root; is_cell(k);) {
    const int c = cell_ix(k);
    if (s.mark_gr_cell[c] > 0) return k;
    const double* g = s.centre_cell[c];
    k = s.subp[c][4 * (x[0] >= g[0]) + 2 * (x[1] >= g[1]) + (x[2] >= g[2])];
  }
  return 0;
}

// Whether point x lies in a grouping cell of s.
bool in_a_group(const kiv_h& s, const double* x) { return group_of(s, x) != 0; }

// With tol above 1/sqrt(3) a cell holding the target, or one the target lies just
// outside, is opened even when its centre of mass is far enough: a body keeps the
// direct forces of its neighbours, walking alone or as a member of a group (the
// accepted octant made the corner body's force point the other way; the accepted
// cell beside A left A a thousandth of its force), and a group's walk lists no cell
// holding the group (whose bodies would then be counted twice).
TEST(Walks, CellsAroundAndBesideTheTargetAreOpened) {
  struct fixture_case {
    const char* name;
    std::vector<std::array<double, 3>> x;
    int target;  // body index whose acceleration is checked
  };
  const fixture_case cases[] = {
      {"corner body, clump in its octant", corner_and_clump(), 0},
      {"pair across a corner, far heavy cell", pair_beside_a_clump(0.72), 0},
      {"pair across a corner, near heavy cell", pair_beside_a_clump(0.6), 0},
  };
  for (const fixture_case& fc : cases) KIV_SKIP_UNLESS_PE_HOLDS(fc.x.size());
  for (const fixture_case& fc : cases) {
    const int n = int(fc.x.size());
    auto accelerations = [&](double tol, int ncrit) {
      auto s = test::make_state(1.0, tol, 0.001);
      s->usequad = true;
      s->ncrit = ncrit;
      build_from(*s, fc.x);
      acc_comp(*s, "acc ", 1);
      return s;
    };
    const auto direct = accelerations(1e-4, 100);  // every cell opened
    const double* a0 = direct->acc[fc.target];
    auto expect_direct = [&](const kiv_h& s, const std::string& what) {
      const double* a = s.acc[fc.target];
      EXPECT_LT(std::hypot(a[0] - a0[0], a[1] - a0[1], a[2] - a0[2]),
                0.01 * std::hypot(a0[0], a0[1], a0[2]))
          << fc.name << ", " << what << ": " << a[0] << " " << a[1] << " " << a[2];
    };
    for (double tol : {0.8, 1.0}) {
      const std::string at = "tol " + std::to_string(tol);
      expect_direct(*accelerations(tol, 100), at);

      const auto g = accelerations(tol, 2);
      ASSERT_TRUE(in_a_group(*g, fc.x[fc.target].data())) << fc.name;
      expect_direct(*g, at + ", groups");
      pass_lists L;
      for (int i = 0; i < g->cg_loc; ++i) {
        const int c = g->grouping[i];
        int32_t nt = 0, ng = 0, nb = 0;
        L.walk_group(*g, c, nt, ng, nb);
        EXPECT_DOUBLE_EQ(list_mass(nullptr, L.pmass.data(), nt) +
                             list_mass(nullptr, L.pmass_gr.data(), ng), double(n))
            << fc.name << ", " << at << ", group " << c;
      }
    }
  }
}

// A group's walk measures its opening distances from the group's centre of mass, so
// at any tol a small cell just across the group's face can pass the test: a member
// touching that face would then feel the cell's bodies, one of them 2e-4 away, as
// one multipole (a thousandth of the pair's pull, and the pair's momentum broken).
// The walk opens every cell beside the group, and the member keeps its neighbour.
TEST(Walks, GroupMemberBesideASmallCellKeepsItsNeighbour) {
  const std::vector<std::array<double, 3>> x = {
      {0.62, 0.56, 0.56}, {0.62, 0.57, 0.56}, {0.62, 0.56, 0.57}, {0.5001, 0.56, 0.56},
      {0.4999, 0.56, 0.56}, {0.47, 0.56, 0.56},  // a level-6 cell across the group's face
      {0.1, 0.1, 0.1}, {0.9, 0.2, 0.3}, {0.3, 0.8, 0.2}, {0.8, 0.8, 0.9}};
  auto accelerations = [&](double tol, int ncrit) {
    auto s = test::make_state(1.0, tol, 1e-5);
    s->usequad = true;
    s->ncrit = ncrit;
    s->nbodcrit = 8;
    build_from(*s, x);
    acc_comp(*s, "acc ", 1);
    return s;
  };
  const auto direct = accelerations(1e-4, 100);
  for (double tol : {0.3, 0.5, 0.577, 0.8}) {
    const auto g = accelerations(tol, 3);
    ASSERT_TRUE(in_a_group(*g, x[3].data())) << "tol " << tol;
    EXPECT_EQ(g->mark_bod_gr[3], 1) << "tol " << tol;
    for (int b : {3, 4}) {
      const double *a = g->acc[b], *a0 = direct->acc[b];
      EXPECT_LT(std::hypot(a[0] - a0[0], a[1] - a0[1], a[2] - a0[2]),
                1e-3 * std::hypot(a0[0], a0[1], a0[2]))
          << "tol " << tol << ", body " << b + 1 << ": " << a[0] << " against " << a0[0];
    }
  }
}

// A group's walk opens every cell beside the group, and the lists of a group with
// a dense sheet of bodies along its face then overflow: its members walk on their
// own instead, and get the accelerations of a run without grouping, bit for bit.
// The sheet holds a fifth more bodies than a list has entries (3600 for 3000).
TEST(Walks, GroupWhoseWalkOverflowsLeavesItsMembersToTheirOwnWalks) {
  std::vector<std::array<double, 3>> x;
  test::lcg rnd(3);
  for (int i = 0; i < 8; ++i) x.push_back({0.2 + 0.1 * rnd(), 0.2 + 0.1 * rnd(), 0.2 + 0.1 * rnd()});
  for (int i = 0; i < nterms_max * 6 / 5; ++i) x.push_back({0.5 + 1e-4 * rnd(), 0.5 * rnd(), 0.5 * rnd()});
  KIV_SKIP_UNLESS_PE_HOLDS(x.size());
  for (double tol : {0.5, 0.8}) {
    auto run = [&](bool grouped) {
      auto s = test::make_state(1.0, tol, 0.001);
      s->usequad = true;
      s->ncrit = grouped ? 1 : 100;
      s->nbodcrit = 8;
      build_from(*s, x);
      acc_comp(*s, "acc ", 1);
      return s;
    };
    const auto g = run(true), alone = run(false);
    const int32_t c = group_of(*g, x[0].data());
    ASSERT_TRUE(is_cell(c));
    pass_lists L;
    int32_t nt = 0, ng = 0, nb = 0;
    EXPECT_FALSE(L.walk_group(*g, c, nt, ng, nb, false)) << "tol " << tol;
    EXPECT_EQ(std::memcmp(g->acc, alone->acc, 8 * sizeof g->acc[0]), 0) << "tol " << tol;
    // The groups whose walks fit stay grouped, whatever overflowed before them.
    int fitting = 0;
    for (int k = 0; k < g->cg_loc; ++k) {
      int32_t mt = 0, mg = 0, mb = 0;
      if (!L.walk_group(*g, g->grouping[k], mt, mg, mb, false)) continue;
      ++fitting;
      for (int i = mt - mb; i < mt; ++i)
        EXPECT_EQ(g->mark_bod_gr[body_ix(L.iterms[i])], 1) << "tol " << tol << ", group " << k;
    }
    EXPECT_GT(fitting, 0) << "tol " << tol;
  }
}

TEST(IlistGroup, NearFarSplitAndOwnBodies) {
  auto s = test::make_state(1.0, 0.6);
  s->ncrit = 2;
  s->nbodcrit = 8;
  s->usequad = true;
  KIV_SKIP_UNLESS_PE_HOLDS(400);
  const auto x = clumpy(400, 11);
  build_from(*s, x);
  ASSERT_GT(s->cg_loc, 3);
  pass_lists L;
  int far_cells = 0;
  for (int g = 0; g < s->cg_loc; ++g) {
    const int c = s->grouping[g];
    int32_t nt = 0, ng = 0, nb = 0;
    L.walk_group(*s, c, nt, ng, nb);
    // Own bodies: exactly the marked count, at the end, and only bodies below c.
    EXPECT_EQ(nb, s->mark_gr_cell[cell_ix(c)]);
    std::vector<int> own(L.iterms.begin() + (nt - nb), L.iterms.begin() + nt);
    std::vector<int> below;
    std::vector<int> stack{c};
    while (!stack.empty()) {
      const int k = stack.back();
      stack.pop_back();
      for (int m = 0; m < 8; ++m) {
        const int ch = s->subp[cell_ix(k)][m];
        if (is_cell(ch)) stack.push_back(ch);
        else if (ch > 0) below.push_back(ch);
      }
    }
    std::sort(own.begin(), own.end());
    std::sort(below.begin(), below.end());
    EXPECT_EQ(own, below);
    // The group cell itself is in neither list; all masses add up to N.
    EXPECT_EQ(std::count(L.iterms.begin(), L.iterms.begin() + nt, c), 0);
    EXPECT_EQ(std::count(L.iterms_gr.begin(), L.iterms_gr.begin() + ng, c), 0);
    EXPECT_DOUBLE_EQ(list_mass(nullptr, L.pmass.data(), nt) +
                         list_mass(nullptr, L.pmass_gr.data(), ng), 400.0);
    // Near and far split at three half-diagonals of the group cell, from its centre.
    int l = 1;
    while (!(s->cell_ss[l - 1][0] <= c && c <= s->cell_ss[l - 1][1])) ++l;
    const double near2 = 6.75 * s->size_level[l - 1] * s->size_level[l - 1];
    const double* xg = s->pos_cell[cell_ix(c)];
    const quad_cols far_quad = L.quad_gr(), near_quad = L.quad();
    for (int i = 0; i < ng; ++i) far_cells += is_cell(L.iterms_gr[i]) && s->quad[cell_ix(L.iterms_gr[i])][0] != 0.0;
    for (int i = 0; i < ng; ++i) {
      EXPECT_GT(L.drdotdr_gr[i], near2);
      const int k = L.iterms_gr[i];
      const double* src = is_cell(k) ? s->pos_cell[cell_ix(k)] : s->pos[body_ix(k)];
      EXPECT_DOUBLE_EQ(L.dx_gr[i], nearest_image(xg[0] - src[0], 1.0, 0.5));
      // A far cell brings its quadrupole moments along.
      if (is_cell(k)) {
        for (int q = 0; q < 5; ++q) EXPECT_EQ(far_quad(i, q), s->quad[cell_ix(k)][q]) << "far cell " << k;
      }
    }
    for (int i = 0; i < nt - nb; ++i) {
      const int k = L.iterms[i];
      const double* src = is_cell(k) ? s->pos_cell[cell_ix(k)] : s->pos[body_ix(k)];
      double r2 = 0;
      for (int a = 0; a < 3; ++a) r2 += std::pow(nearest_image(xg[a] - src[a], 1.0, 0.5), 2);
      EXPECT_LE(r2, near2);
      if (is_cell(k)) {
        for (int q = 0; q < 5; ++q) EXPECT_EQ(near_quad(i, q), s->quad[cell_ix(k)][q]) << "near cell " << k;
      }
    }
  }
  EXPECT_GT(far_cells, 0);
}

TEST(IlistGroup, CellSideGivesNearRadius) {
  // A group cell of side 0.125 takes sources up to sqrt(0.10546875) from its centre.
  auto s = test::make_state(1.0, 100.0);  // huge tol: nothing needs opening beyond the root
  // Body 4 sits at squared distance 0.10546875 exactly (0.3125^2 + 2 * 0.0625^2).
  const double x[5][3] = {{0.25, 0.25, 0.25}, {0.26, 0.25, 0.25}, {0.25, 0.26, 0.25},
                          {0.5625, 0.3125, 0.3125}, {0.25, 0.25, 0.7}};
  s->nb_res_loc[0] = 5;
  for (int b = 0; b < 5; ++b)
    for (int a = 0; a < 3; ++a) s->pos[b][a] = x[b][a];
  const int root = nbodsmax + 1, g = nbodsmax + 2;
  s->root = root;
  s->lmax = 2;
  s->cell_ss[0][0] = s->cell_ss[0][1] = root;
  s->cell_ss[1][0] = s->cell_ss[1][1] = g;
  s->size_level[0] = 1.0;
  s->size_level[1] = 0.125;
  s->tol2inv = 0.5;  // opens the root (r2 = 0 < 0.5) and nothing else
  s->subp[0][0] = g, s->subp[0][1] = 4, s->subp[0][2] = 5;
  s->subp[1][0] = 1, s->subp[1][1] = 2, s->subp[1][2] = 3;
  for (int a = 0; a < 3; ++a) s->pos_cell[1][a] = 0.25;  // centre of the group at body 1
  pass_lists L;
  int32_t nt = 0, ng = 0, nb = 0;
  L.walk_group(*s, g, nt, ng, nb);
  ASSERT_EQ(nb, 3);
  ASSERT_EQ(nt, 4);
  EXPECT_EQ(L.iterms[0], 4);  // r2 = near2 goes near
  ASSERT_EQ(ng, 1);
  EXPECT_EQ(L.iterms_gr[0], 5);
  EXPECT_NEAR(L.dz_gr[0], -0.45, 1e-15);
}

// An Ewald table with structure on every axis and component, so that each entry's
// correction depends on all eight corners.
void wavy_table(kiv_h& s) {
  for (int i = 0; i < ngrid_ew; ++i)
    for (int j = 0; j < ngrid_ew; ++j)
      for (int k = 0; k < ngrid_ew; ++k)
        for (int c = 0; c < 3; ++c)
          s.fc[i][j][k][c] = 0.01 * std::sin(0.3 * i + 0.7 * j + 1.1 * k + c) * (1 + c);
  ewald_pairs(s);
}

// The acceleration force_block gives target p, and the one ilist and force give it
// alone; equal bit for bit (compared as doubles, so a NaN would fail).
void expect_block_matches_single(kiv_h& s, int nb, const int32_t* p, const char* what) {
  const bool remote = s.rmt_acc == 1;
  double(*acc)[3] = remote ? s.acc_rmt : s.acc;
  // Received bodies arrive with their accelerations so far, to which both add.
  for (int t = 0; t < nb; ++t)
    for (int c = 0; c < 3; ++c) acc[body_ix(p[t])][c] = remote ? 0.25 * (c + 1) : -7.0;
  force_block(s, nb, p, "test");
  std::vector<std::array<double, 3>> block(nb);
  for (int t = 0; t < nb; ++t)
    for (int c = 0; c < 3; ++c) block[t][c] = acc[body_ix(p[t])][c];
  pass_lists L;
  for (int t = 0; t < nb; ++t) {
    for (int c = 0; c < 3; ++c) acc[body_ix(p[t])][c] = remote ? 0.25 * (c + 1) : -7.0;
    int32_t nt = -1;
    L.walk(s, p[t], nt);
    force(s, p[t], nt, L.iterms.data(), L.pos_comm, L.dx.data(), L.dy.data(), L.dz.data(),
          L.drdotdr.data(), L.pmass.data(), L.quad(), nullptr, "test");
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(block[t][c], acc[body_ix(p[t])][c]) << what << " target " << p[t] << " c " << c;
  }
}

// Whether the opening test alone would take whole a cell whose cube, grown by half
// an edge on every side, holds point x: some cell has its centre of mass at least
// size_level / tol away, and x within one edge of its geometric centre on each axis.
bool test_passes_a_cell_beside(const kiv_h& s, const double* x) {
  for (int l = 1; l <= s.lmax; ++l)
    for (int k = s.cell_ss[l - 1][0]; k <= s.cell_ss[l - 1][1]; ++k) {
      const int c = cell_ix(k);
      double r2 = 0;
      for (int a = 0; a < 3; ++a) {
        const double e = nearest_image(x[a] - s.pos_cell[c][a], s.lbox, s.l2);
        r2 += e * e;
      }
      if (r2 >= walk::crit_of(s, l) && walk::inside_cell(s, c, x, s.size_level[l - 1])) return true;
    }
  return false;
}

// The shared walk and sum of a block gives every target exactly the acceleration of
// its own list, bit for bit: for neighbours (the usual block), for targets scattered
// over the box (little shared), for partial blocks, with targets on the faces of the
// box, for received targets, with and without quadrupoles, with softened entries,
// at tolerances where cells holding targets or beside them must be opened beyond the
// opening test, and for a PE without bodies.
TEST(ForceBlock, EachTargetGetsItsOwnSum) {
  struct walk_case {
    const char* name;
    double tol;
    int stride;  // distance in body number between the targets of a block
    int nb;      // targets per block
    bool remote;
    bool quad;
    // Bodies of the clumpy lattice, of corner_and_clump, or of pair_beside_a_clump
    // (received targets there sit at the bodies' own positions, else anywhere).
    enum { lattice, corner, pair } bodies = lattice;
  };
  const walk_case cases[] = {
      {"neighbours", 0.5, 1, walk_block, false, true},
      {"scattered", 0.7, 37, walk_block, false, true},
      {"partial", 0.3, 3, 5, false, true},
      {"one", 0.5, 1, 1, false, true},
      {"received", 0.5, 11, walk_block, true, true},
      {"wide open", 1.3, 5, walk_block, false, true},
      {"monopoles", 0.5, 2, walk_block, false, false},
      {"holding cells", 0.8, 1, walk_block, false, true, walk_case::corner},
      {"holding cells, received", 1.0, 3, walk_block, true, true, walk_case::corner},
      {"cells beside", 0.8, 1, walk_block, false, true, walk_case::pair},
      {"cells beside, received", 1.0, 1, walk_block, true, true, walk_case::pair},
  };
  KIV_SKIP_UNLESS_PE_HOLDS(600);
  auto clumped = clumpy(600, 5);
  for (int i = 0; i < 40; ++i) clumped[i] = {i % 2 ? 0.0 : 0.999999, 0.5 * (i % 3), 0.02 * i};
  const auto corner = corner_and_clump();
  const auto pair = pair_beside_a_clump(0.72);
  int softened = 0;  // entries within 2 eps met by the single walks
  for (const walk_case& wc : cases) {
    const auto& x = wc.bodies == walk_case::corner ? corner : wc.bodies == walk_case::pair ? pair : clumped;
    const int n = int(x.size());
    int held = 0;  // targets beside or in a cell the opening test alone would accept
    // eps 0.01: the clump's neighbours lie within the softening range.
    auto s = test::make_state(1.0, wc.tol, 0.01);
    s->usequad = wc.quad;
    s->group_access = 1;
    wavy_table(*s);
    build_from(*s, x);
    test::lcg rnd(9);
    if (wc.remote) {
      s->rmt_acc = 1;
      for (int b = 0; b < n; ++b)
        if (wc.bodies == walk_case::pair)
          for (int a = 0; a < 3; ++a) s->pos_rmt[b][a] = x[b][a];
        else
          s->pos_rmt[b][0] = rnd(), s->pos_rmt[b][1] = rnd(), s->pos_rmt[b][2] = 0.999 * rnd();
    }
    for (int first = 1; first + (wc.nb - 1) * wc.stride <= n; first += 61) {
      int32_t p[walk_block];
      for (int t = 0; t < wc.nb; ++t) p[t] = first + t * wc.stride;
      expect_block_matches_single(*s, wc.nb, p, wc.name);
      pass_lists L;
      int32_t nt = 0;
      L.walk(*s, p[0], nt);
      for (int i = 0; i < nt; ++i) softened += L.drdotdr[i] < 4 * s->eps * s->eps;
      for (int t = 0; t < wc.nb; ++t)
        held += test_passes_a_cell_beside(*s, wc.remote ? s->pos_rmt[body_ix(p[t])] : s->pos[body_ix(p[t])]);
    }
    if (wc.bodies != walk_case::lattice) {
      EXPECT_GE(held, 3) << wc.name;
    }
  }
  EXPECT_GT(softened, 100);
  // A PE holding no bodies gives nothing: local accelerations zero, received ones
  // unchanged.
  for (int remote : {0, 1}) {
    auto s = test::make_state(1.0, 0.5);
    s->group_access = 1;
    build_from(*s, clumped);
    s->nb_res_loc[0] = 0;
    s->rmt_acc = remote;
    const int32_t p[3] = {1, 2, 3};
    expect_block_matches_single(*s, 3, p, "no bodies");
    EXPECT_EQ(s->acc[0][0], remote ? s->acc[0][0] : 0.0);
    EXPECT_EQ(s->acc_rmt[0][2], remote ? 0.75 : s->acc_rmt[0][2]);
  }
}

TEST(IlistDeath, OverflowStopsAfterTheLevel) {
  // All bodies as direct entries: tol = 0 opens every cell.
  const int n_ok = nterms_max, n_bad = nterms_max + 1;
  KIV_SKIP_UNLESS_PE_HOLDS(n_bad);
  for (int n : {n_ok, n_bad}) {
    auto s = test::make_state(1.0, 1e-9);
    test::lcg rnd(3);
    std::vector<std::array<double, 3>> x(n);
    for (auto& p : x) p = {rnd(), rnd(), rnd()};
    build_from(*s, x);
    pass_lists L;
    int32_t nt = 0;
    auto run = [&] {
      L.walk(*s, 1, nt);
    };
    // The same target in a shared walk, with a neighbour whose list is as long.
    s->group_access = 1;
    const int32_t p[2] = {1, 2};
    if (n == n_ok) {
      run();
      EXPECT_EQ(nt, n);
      expect_block_matches_single(*s, 2, p, "longest list");
    } else {
      EXPECT_EXIT(run(), testing::ExitedWithCode(1), "ilist error 1: overflow");
      // Without stopping, the walk and the shared walk only tell of the overflow.
      EXPECT_FALSE(L.walk(*s, 1, nt, false));
      EXPECT_EQ(nt, n);
      EXPECT_FALSE(force_block(*s, 2, p, "test"));
    }
  }
}

// What a statement that stops the run writes to the run log (run as a death test,
// which expects the stop message on standard error).
template <class F>
std::string stop_log(F&& stop, const char* message) {
  const std::string path = testing::TempDir() + "kiv_walk_stop.log";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        log::set_stream(std::fopen(path.c_str(), "w"));
        stop();
      },
      testing::ExitedWithCode(1), message);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A force pass whose walks overflow stops as walking its targets in increasing order
// would: the first overflowing walk in that order (a resident body's walk, or a
// received body's walk) prints its line and the stop, once, with one thread or
// four. 150 bodies spread over the box and 3200 in a clump of side 0.01: at tol
// 0.05 a walk from inside the clump lists its bodies one by one, so that every
// clump body's walk (and every walk of a group in the clump) overflows, in the
// clump's spatial order, which is not the order of the body numbers. A group whose
// walk overflows does not stop the pass: its members walk alone, and the first of
// those walks to overflow stops it.
TEST(PassDeath, OverflowReportedByTheFirstWalkInOrderOnce) {
  struct pass_case {
    const char* name;
    int ncrit;    // 100: no grouping cells
    bool remote;  // received targets: the spread bodies' positions, then the clump's
    const char* message;
  };
  const pass_case cases[] = {
      // Standard error adds what to change: the lists' capacity, the opening parameter.
      {"single bodies", 100, false, "ilist error 1: overflow\nkiv: .*at most [0-9]+ entries.*OPEN PAR."},
      {"groups", 2, false, "ilist error 1: overflow\nkiv: .*at most [0-9]+ entries.*OPEN PAR."},
      {"received bodies", 100, true, "ilist error 1: overflow\nkiv: .*-DKIV_NTERMS_MAX"},
  };
  // The clump makes every walk in it overflow lists of 3000 entries; with longer
  // lists some groups' walks fit, and another walk than the one sought overflows first.
  if (nterms_max != 3000)
    GTEST_SKIP() << "the clump is sized for lists of 3000 entries, the build has " << nterms_max;
  KIV_SKIP_UNLESS_PE_HOLDS(3350);
  test::lcg rnd(21);
  std::vector<std::array<double, 3>> x(3350);
  for (int i = 0; i < 3350; ++i)
    for (int a = 0; a < 3; ++a) x[i][a] = i < 150 ? rnd() : 0.61 + 0.01 * rnd();
  for (const pass_case& pc : cases) {
    auto s = test::make_state(1.0, 0.05);
    s->ncrit = pc.ncrit;
    build_from(*s, x);
    int n = s->nloc();
    if (pc.remote) {
      n = 400;
      s->rmt_acc = 1;
      s->group_access = 1;
      for (int b = 0; b < n; ++b)
        for (int a = 0; a < 3; ++a) s->pos_rmt[b][a] = x[b < 150 ? b : 3350 - n + b][a];
    }
    pass_lists L;
    int32_t nt = 0, ng = 0, nb = 0;
    auto walk_group = [&](int g, bool stop) {
      return L.walk_group(*s, s->grouping[g], nt, ng, nb, stop);
    };
    auto walk_body = [&](int p, bool stop) {
      return L.walk(*s, p, nt, stop);
    };
    if (pc.ncrit < 100) {
      ASSERT_GT(s->cg_loc, 20) << pc.name;
      int first_group = -1;
      for (int g = s->cg_loc - 1; g >= 0; --g)
        if (!walk_group(g, false)) first_group = g;
      ASSERT_GE(first_group, 0) << pc.name;
      // Walked with its stops on, such a group's walk prints its line and stops.
      const std::string group_stop = stop_log(
          [&] { walk_group(first_group, true); },
          "ilist_group error [0-9]: overflow\nkiv: .*KIV_NTERMS_MAX.*BODY GRO.");
      EXPECT_EQ(occurrences(group_stop, " p="), 1) << group_stop;
    }
    // The first walk in order that overflows (not the first walk), and what it
    // prints when it stops.
    const int nwalks = n;
    auto walk = [&](int i, bool stop) { return walk_body(i + 1, stop); };
    int first = 0;
    while (first < nwalks && walk(first, false)) ++first;
    ASSERT_GT(first, 0) << pc.name;
    ASSERT_LT(first, nwalks) << pc.name;
    const std::string want = stop_log([&] { walk(first, true); }, pc.message);
    ASSERT_EQ(occurrences(want, " p="), 1) << want;

    std::vector<std::pair<uint32_t, int32_t>> keyed;
    std::vector<int32_t> order;
    spatial_order(s->pos_rmt, n, s->lbox, keyed, order);
    for (int nthreads : {1, 4, 4, 4}) {
      const std::string got = stop_log(
          [&] {
            if (pc.remote)
              force_bodies(*s, order.data(), n, false, nthreads, "acc ");
            else
              acc_comp(*s, "acc ", nthreads);
          },
          pc.message);
      const std::string what = std::string(pc.name) + ", " + std::to_string(nthreads) + " threads";
      EXPECT_EQ(occurrences(got, " p="), 1) << what << ":\n" << got;
      EXPECT_EQ(occurrences(got, "overflow"), 1) << what << ":\n" << got;
      EXPECT_TRUE(got.ends_with(want)) << what << ": got\n" << got << "want\n" << want;
    }
  }
}

} // namespace
} // namespace kiv
