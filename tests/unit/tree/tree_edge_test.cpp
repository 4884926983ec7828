// Small hand-built trees with known answers, the log of a tree build, and the two
// capacity stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tree/tree.hpp"
#include "unit/tree/tree_fixture.hpp"

namespace kiv::test {
namespace {

constexpr int root = nbodsmax + 1;
const double nan = std::numeric_limits<double>::quiet_NaN();

// Runs the tree build with the log captured; returns the lines split into tokens.
std::vector<std::vector<std::string>> logged_build(kiv_h& s) {
  std::FILE* f = std::tmpfile();
  log::set_stream(f);
  tree_build(s);
  log::set_stream(nullptr);
  std::rewind(f);
  std::vector<std::vector<std::string>> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    std::istringstream in(buf);
    std::vector<std::string> toks;
    for (std::string t; in >> t;) toks.push_back(t);
    lines.push_back(toks);
  }
  std::fclose(f);
  return lines;
}

using tokens = std::vector<std::string>;

TEST(TreeSmall, EmptyPeHasABareRoot) {
  auto s = make_state({});
  const auto lines = logged_build(*s);
  EXPECT_EQ(s->icicl, 1);
  EXPECT_EQ(s->lmax, 1);
  EXPECT_EQ(s->incells, 1);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s->subp[0][k], 0);
  EXPECT_EQ(s->cg_loc, 0);
  EXPECT_EQ(s->mass_cell[0], 0.0);
  EXPECT_TRUE(std::isnan(s->pos_cell[0][0])); // 0/0: no centre of mass without bodies
  for (int a = 0; a < 5; ++a) EXPECT_EQ(s->quad[0][a], 0.0);

  // First cycle line: cycle 1, one cell, one cell in the list, edge rsize.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], (tokens{"cycle=", "1", "incells=", "1", "nclist=", "1", "size=", "1"}));
  EXPECT_EQ(lines[1], (tokens{"PE=", "0", "cycle=", "1", "nbodlist=", "0", "lmax=", "1", "cell_ss=",
                              std::to_string(root), std::to_string(root)}));
}

// A single body becomes a child of the root in the octant its coordinates select:
// equal to the centre counts as upper, NaN as lower.
TEST(TreeSmall, SingleBodyOctant) {
  const double below = std::nextafter(0.5, 0.0);
  const struct {
    vec3 p;
    int octant;
  } cases[] = {
      {{0.5, 0.5, 0.5}, 8},   {{0.5, 0.25, 0.75}, 6}, {{below, 0.5, 0.5}, 4},
      {{0.0, 0.0, 0.0}, 1},   {{nan, 0.9, 0.9}, 4},   {{0.9, nan, nan}, 5},
      {{1.5, -1.0, 0.5}, 6}, // outside the box: placed by the comparisons alone
  };
  quiet_log quiet;
  for (const auto& c : cases) {
    auto s = make_state({c.p});
    tree_gen(*s);
    EXPECT_EQ(s->lmax, 1);
    EXPECT_EQ(s->incells, 1);
    for (int k = 1; k <= 8; ++k)
      EXPECT_EQ(s->subp[0][k - 1], k == c.octant ? 1 : 0) << c.p.x << " " << c.p.y << " " << c.p.z;
  }
}

TEST(TreeSmall, TwoBodiesDescendTogetherUntilTheirOctantsDiffer) {
  // Both in octant 1 of the root and of its child; they part in the cell of edge 1/4.
  auto s = make_state({{0.1, 0.1, 0.1}, {0.2, 0.2, 0.2}});
  quiet_log quiet;
  tree_gen(*s);
  EXPECT_EQ(s->icicl, 3);
  EXPECT_EQ(s->lmax, 3);
  EXPECT_EQ(s->incells, 3);
  EXPECT_EQ(s->subp[0][0], root + 1);
  EXPECT_EQ(s->subp[1][0], root + 2);
  EXPECT_EQ(s->subp[2][0], 1);
  EXPECT_EQ(s->subp[2][7], 2);
  for (int l = 1; l <= 3; ++l) {
    EXPECT_EQ(s->cell_ss[l - 1][0], root + l - 1);
    EXPECT_EQ(s->cell_ss[l - 1][1], root + l - 1);
  }
  EXPECT_EQ(s->size_level[2], 0.25);
  EXPECT_EQ(s->pos_cell[1][0], 0.25);
  EXPECT_EQ(s->pos_cell[2][0], 0.125);
}

TEST(TreeSmall, TwoBodyQuadrupole) {
  // Equal masses m at x_c -/+ s along x: Q = (4 m s^2, 0, 0, -2 m s^2, 0), also at the
  // root, whose only child is their cell (no shift).
  const double m = 0.5, sep = 0.0625;
  auto s = make_state({{0.375 - sep, 0.7, 0.7}, {0.375 + sep, 0.7, 0.7}});
  s->mass_read = m;
  quiet_log quiet;
  tree_build(*s);
  const double expect[5] = {4 * m * sep * sep, 0, 0, -2 * m * sep * sep, 0};
  for (int c : {0, s->incells - 1})
    for (int a = 0; a < 5; ++a) EXPECT_DOUBLE_EQ(s->quad[c][a], expect[a]) << "slot " << c << " comp " << a;
  EXPECT_EQ(s->mass_cell[0], 2 * m);
  EXPECT_EQ(s->pos_cell[0][0], 0.375);
}

TEST(TreeSmall, BuildLogReportsPhasesGroupsAndRoot) {
  // Three tight clusters of 3, 4 and 4 bodies in separate root octants: each cluster's
  // level-2 cell is a grouping cell; the integer average is 11 / 3 = 3.
  std::vector<vec3> b;
  const vec3 centres[3] = {{0.2, 0.2, 0.2}, {0.8, 0.2, 0.2}, {0.2, 0.8, 0.8}};
  const int sizes[3] = {3, 4, 4};
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < sizes[g]; ++i)
      b.push_back({centres[g].x + 0.01 * i, centres[g].y + 0.013 * (i % 2), centres[g].z + 0.007 * (i / 2)});
  auto s = make_state(b);
  s->ncrit = 1;
  s->nbodcrit = 8;
  s->mass_read = 0.25;
  s->nbodies = 40; // the whole run: the root line compares with 40 * 0.25
  const auto lines = logged_build(*s);
  ASSERT_EQ(s->cg_loc, 3);

  auto find = [&](const std::string& first) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (!lines[i].empty() && lines[i][0] == first) return int(i);
    return -1;
  };
  const std::string rule(48, '=');
  const int gen = find("==============");
  ASSERT_GE(gen, 0);
  EXPECT_EQ(lines[gen], (tokens{"==============", "TREE_GENERATION", "============="}));
  ASSERT_EQ(lines[gen + 1].size(), 5u);
  EXPECT_EQ(lines[gen + 1][0] + lines[gen + 1][1] + lines[gen + 1][2] + lines[gen + 1][3], "PE0sec=");
  EXPECT_DOUBLE_EQ(std::stod(lines[gen + 1][4]), s->ctot_tree[0]);
  EXPECT_EQ(lines[gen + 2], (tokens{rule}));
  EXPECT_EQ(lines[gen + 3], (tokens{"Cells", "of", "the", "grouping", "=", "3"}));
  EXPECT_EQ(lines[gen + 4], (tokens{"Body", "TOTAL", "in", "cells", "of", "the", "grouping", "=", "11"}));
  EXPECT_EQ(lines[gen + 5], (tokens{"Body", "average", "(integer)", "in", "a", "group", "3"}));
  EXPECT_EQ(lines[gen + 6], (tokens{"==============", "FIND", "GROUP", "============="}));
  EXPECT_EQ(lines[gen + 8], (tokens{rule}));
  const auto& cp = lines[gen + 9];
  ASSERT_EQ(cp.size(), 17u);
  EXPECT_EQ(cp[0], "CELL_PROP:");
  EXPECT_DOUBLE_EQ(std::stod(cp[3]), 11 * 0.25); // this PE's root mass
  EXPECT_DOUBLE_EQ(std::stod(cp[4]), 40 * 0.25); // nbodies * mass_read
  EXPECT_EQ(cp[5] + " " + cp[6], "pos. root");
  EXPECT_DOUBLE_EQ(std::stod(cp[7]), s->pos_cell[0][0]);
  EXPECT_EQ(cp[10] + " " + cp[11], "quad. root");
  EXPECT_DOUBLE_EQ(std::stod(cp[16]), s->quad[0][4]);
  EXPECT_EQ(lines[gen + 10], (tokens{"==============", "CELL_PROP", "============="}));
  EXPECT_EQ(lines.back(), (tokens{rule}));
}

// On a PE other than pe0 the tree covers that PE's own share and nothing is logged.
TEST(TreeSmall, OtherPeBuildsItsOwnShareSilently) {
  if constexpr (N_PES < 4) {
    GTEST_SKIP() << "the shares below are for 4 PEs, the build has " << N_PES;
  } else {
    auto s = make_state(uniform_bodies(40, 6));
    s->npes = 4;
    s->me = 2;
    s->nb_res_loc[0] = 7;
    s->nb_res_loc[1] = 0;
    s->nb_res_loc[2] = 40;
    s->nb_res_loc[3] = 3;
    s->mass_read = 0.5;
    const auto lines = logged_build(*s);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(s->mass_cell[0], 40 * 0.5);
  }
}

// Pairs of bodies 2^-45 apart each need a chain of about 45 cells: 400 pairs need far
// more cells than a PE holds.
TEST(TreeStopsDeathTest, MoreCellsThanSlots) {
  // Each pair needs about 40 cells: twice the slots' worth of pairs, for any KIV_NCELLS.
  const int npairs = ncells / 20 + 10;
  KIV_SKIP_UNLESS_PE_HOLDS(2 * npairs);
  auto pairs = uniform_bodies(npairs, 5);
  std::vector<vec3> b;
  for (auto p : pairs) {
    p.x = std::ldexp(std::floor(std::ldexp(p.x, 30)), -30);
    b.push_back(p);
    b.push_back({p.x + std::ldexp(1.0, -45), p.y, p.z});
  }
  auto s = make_state(b);
  EXPECT_EXIT(
      {
        quiet_log quiet;
        tree_gen(*s);
      },
      testing::ExitedWithCode(1), "tree_gen error 1: increase ncells in kiv_h");
}

// A tree that needs every cell slot builds; only the first surplus cell stops it.
// Pairs of bodies, one per cell of a 16^3 lattice, each pair drawn closer until
// the tree has exactly ncells cells: the lattice points have no bits below 2^-6,
// so a pair 2^-e apart (e >= 7) first separates on level e, and each halving of
// its distance adds one cell.
TEST(TreeStops, ExactlyAsManyCellsAsSlotsBuild) {
  std::vector<vec3> b;
  int cells = 0;
  auto cells_of = [](const std::vector<vec3>& bodies) {
    auto s = make_state(bodies);
    quiet_log quiet;
    tree_gen(*s);
    return int(s->incells);
  };
  for (int c = 0; c < 4096 && cells < ncells; ++c) {
    const vec3 q{(c / 256 + 0.25) / 16, (c / 16 % 16 + 0.25) / 16, (c % 16 + 0.25) / 16};
    b.push_back(q);
    b.push_back({q.x + std::ldexp(1.0, -7), q.y, q.z});
    KIV_SKIP_UNLESS_PE_HOLDS(b.size());
    cells = cells_of(b);
    const int e = std::min(45, 7 + (ncells - cells));
    b.back().x = q.x + std::ldexp(1.0, -e);
    cells = cells_of(b);
  }
  ASSERT_EQ(cells, ncells);
}

// Two coincident bodies never separate: the build stops at level nmax_level + 1 and
// the job ends with a failure status.
TEST(TreeStopsDeathTest, CoincidentBodiesReachTheLevelLimit) {
  auto s = make_state({{0.3, 0.3, 0.3}, {0.7, 0.1, 0.2}, {0.3, 0.3, 0.3}});
  EXPECT_EXIT(
      {
        quiet_log quiet;
        tree_gen(*s);
      },
      testing::ExitedWithCode(1),
      "tree_gen error 1: Max level reached: " + std::to_string(nmax_level + 1) + " greater then nmax_level");
}

} // namespace
} // namespace kiv::test
