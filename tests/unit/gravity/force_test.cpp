// Force sums: softening limits, the Ewald look-up, quadrupoles and the modes.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.hpp"
#include "gravity/pass_lists.hpp"

namespace kiv {
namespace {

// A table that trilinear interpolation reproduces exactly: fc(i,j,k,c) linear in i,j,k.
void linear_table(kiv_h& s) {
  for (int i = 0; i < ngrid_ew; ++i)
    for (int j = 0; j < ngrid_ew; ++j)
      for (int k = 0; k < ngrid_ew; ++k)
        for (int c = 0; c < 3; ++c) s.fc[i][j][k][c] = (c + 1) * (1.0 + i + 10.0 * j + 100.0 * k);
  ewald_pairs(s);
}

struct one_entry {
  int32_t it = 1;
  double dx, dy, dz, r2, m = 1.0, q[1][5] = {{0, 0, 0, 0, 0}};
  one_entry(double x, double y, double z) : dx(x), dy(y), dz(z), r2(x * x + y * y + z * z) {}
  list_sums sum(const kiv_h& s) { return sum_list(s, 1, &it, &dx, &dy, &dz, &r2, &m, {&q[0][0], 1}); }
};

TEST(Force, SofteningLimits) {
  auto s = test::make_state(1.0, 0.5, 0.01);
  // Beyond 2 eps (t >= 32767): exactly Newtonian up to tiny.
  one_entry far(0.03, 0.0, 0.04);
  list_sums t = far.sum(*s);
  EXPECT_DOUBLE_EQ(t.mono[0], -0.03 / std::pow(0.05, 3));
  EXPECT_DOUBLE_EQ(t.mono[2], -0.04 / std::pow(0.05, 3));
  // At r = eps / 2 the spline gives the table's fraction of the Newtonian force.
  one_entry in(0.005, 0.0, 0.0);
  t = in.sum(*s);
  const double u = 0.5;
  const double g = u * u * u * (4.0 / 3.0 - 1.2 * u * u + 0.5 * u * u * u);
  EXPECT_NEAR(t.mono[0] / (-0.005 / std::pow(0.005, 3)), g, 1e-7);
  // r = 0: nothing at all, even with a table and a quadrupole.
  linear_table(*s);
  s->usequad = true;
  one_entry zero(0.0, 0.0, 0.0);
  zero.it = nbodsmax + 1;
  zero.q[0][0] = zero.q[0][1] = zero.q[0][3] = 1.0;
  t = zero.sum(*s);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(t.mono[c] + t.corr[c] + t.quad[c], 0.0);
}

TEST(Force, EwaldInterpolationAndSigns) {
  // rsize = 49: linv = 1 and rk = 0, 1, ..., 49.
  auto s = test::make_state(49.0, 0.5, 1e-3);
  linear_table(*s);
  one_entry e(2.25, -1.5, 0.0);
  e.m = 2.0;
  const list_sums t = e.sum(*s);
  // |d| = (2.25, 1.5, 0): grid position i = 2.25, j = 1.5, k = 0 (0-based).
  const double base = 1.0 + 2.25 + 10.0 * 1.5;
  EXPECT_NEAR(t.corr[0], +2.0 * 1.0 * base, 1e-12);
  EXPECT_NEAR(t.corr[1], -2.0 * 2.0 * base, 1e-12);
  EXPECT_EQ(t.corr[2], 0.0);
  // A separation beyond the table (a body far outside the box) stays inside it.
  one_entry out(1e6, -1e300, std::nan(""));
  const list_sums u = out.sum(*s);
  (void)u;
}

TEST(Force, QuadrupoleOfTwoBodiesMatchesTheirDirectSum) {
  // Cell of two unit masses at +-a along x about the origin; target on a general line.
  auto s = test::make_state(1.0, 0.5, 1e-6);
  s->usequad = true;
  const double a = 0.01, d[3] = {0.12, -0.07, 0.05};
  int32_t it = nbodsmax + 1;
  double m = 2.0, dx = d[0], dy = d[1], dz = d[2], r2 = dx * dx + dy * dy + dz * dz;
  double q[1][5] = {{4.0 * a * a, 0.0, 0.0, -2.0 * a * a, 0.0}};
  const list_sums t = sum_list(*s, 1, &it, &dx, &dy, &dz, &r2, &m, {&q[0][0], 1});
  for (int c = 0; c < 3; ++c) {
    double direct = 0;
    for (double sgn : {-1.0, 1.0}) {
      const double e[3] = {d[0] - sgn * a, d[1], d[2]};
      const double r = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
      direct -= e[c] / (r * r * r);
    }
    const double mono = t.mono[c], full = t.mono[c] + t.quad[c];
    EXPECT_LT(std::fabs(full - direct), 0.05 * std::fabs(mono - direct)) << c;
  }
}

TEST(Force, ModesOfStoringAndGroupFarField) {
  auto s = test::make_state(1.0, 0.5, 0.01);
  linear_table(*s);
  s->usequad = true;
  // The last two bodies share a cell that body 1 takes whole, with its quadrupole.
  const double x[6][3] = {{0.1, 0.2, 0.3},   {0.9, 0.25, 0.95}, {0.5, 0.5, 0.5},
                          {0.52, 0.48, 0.5}, {0.70, 0.70, 0.70}, {0.72, 0.71, 0.70}};
  test::build(*s, 6, x);
  pass_lists L;
  int32_t n = 0;
  s->group_access = 1;
  ilist(*s, 1, n, L.iterms.data(), L.pos_comm, L.pmass.data(), L.drdotdr.data(), L.dx.data(),
        L.dy.data(), L.dz.data(), L.quad());
  bool quad_cell = false;
  for (int i = 0; i < n; ++i)
    if (is_cell(L.iterms[i]))
      for (int q = 0; q < 5; ++q) quad_cell |= L.quad()(i, q) != 0.0;
  ASSERT_TRUE(quad_cell) << "the list holds no cell with a quadrupole";
  s->acc[0][0] = 99.0;
  force(*s, 1, n, L.iterms.data(), L.pos_comm, L.dx.data(), L.dy.data(), L.dz.data(),
        L.drdotdr.data(), L.pmass.data(), L.quad(), L.acc_g, "acc ");
  const double ax = s->acc[0][0], ay = s->acc[0][1], az = s->acc[0][2];
  EXPECT_NE(ax, 99.0);  // replaced, not added

  // The far-field sum of the same list at the same point.
  double g[3] = {0, 0, 0};
  force_group(*s, 0, n, L.iterms.data(), L.drdotdr.data(), L.dx.data(), L.dy.data(),
              L.dz.data(), L.pmass.data(), g, L.quad(), "acc ");
  EXPECT_NEAR(g[0], ax, 1e-12 * std::fabs(ax));
  EXPECT_NEAR(g[1], ay, 1e-12 * std::fabs(ay));
  EXPECT_NEAR(g[2], az, 1e-12 * std::fabs(az));

  // A group member recomputes its nearest-image separations and adds acc_g.
  s->group_access = 0;
  const double acc_g[3] = {1.0, 2.0, 3.0};
  force(*s, 1, n, L.iterms.data(), L.pos_comm, L.dx.data(), L.dy.data(), L.dz.data(),
        L.drdotdr.data(), L.pmass.data(), L.quad(), acc_g, "acc ");
  EXPECT_NEAR(s->acc[0][0], ax + 1.0, 1e-12);
  EXPECT_NEAR(s->acc[0][2], az + 3.0, 1e-12);

  // A received body accumulates.
  s->group_access = 1;
  s->rmt_acc = 1;
  for (int a = 0; a < 3; ++a) s->pos_rmt[0][a] = x[0][a], s->acc_rmt[0][a] = 0.0;
  for (int rep = 0; rep < 2; ++rep) {
    ilist(*s, 1, n, L.iterms.data(), L.pos_comm, L.pmass.data(), L.drdotdr.data(),
          L.dx.data(), L.dy.data(), L.dz.data(), L.quad());
    force(*s, 1, n, L.iterms.data(), L.pos_comm, L.dx.data(), L.dy.data(), L.dz.data(),
          L.drdotdr.data(), L.pmass.data(), L.quad(), L.acc_g, "acc ");
  }
  EXPECT_NEAR(s->acc_rmt[0][0], 2.0 * ax, 1e-12 * std::fabs(ax));
}

// acc_comp: every resident body gets one acceleration, group members through the
// group walk, whose lists each member sums from its own position: the results are
// those of single-body walks up to the tree's own error.
TEST(AccComp, GroupsAgreeWithSingleBodies) {
  constexpr int n = 600;
  KIV_SKIP_UNLESS_PE_HOLDS(n);
  test::lcg rnd(5);
  std::vector<std::array<double, 3>> x(n);
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) x[i][a] = i % 2 ? rnd() : 0.3 + 0.04 * rnd();
  static double single[n][3], grouped[n][3];
  int marked = 0, in_groups = 0;
  auto run = [&](int ncrit, double (*acc)[3]) {
    auto s = test::make_state(1.0, 0.5, 0.002);
    s->mass_read = 1.0 / n;
    s->usequad = true;
    s->ncrit = ncrit;
    test::build(*s, n, reinterpret_cast<const double(*)[3]>(x.data()));
    for (int i = 0; i < n; ++i) s->acc[i][0] = s->acc[i][1] = s->acc[i][2] = NAN;
    acc_comp(*s, "acc ");
    EXPECT_EQ(s->group_access, 1);
    for (int i = 0; i < n; ++i)
      for (int a = 0; a < 3; ++a) acc[i][a] = s->acc[i][a];
    marked = in_groups = 0;
    for (int i = 0; i < n; ++i) marked += s->mark_bod_gr[i];
    for (int g = 0; g < s->cg_loc; ++g) in_groups += s->mark_gr_cell[cell_ix(s->grouping[g])];
    // A member keeps what its group gave it: the near and far lists of the group's
    // walk, both summed from the member's own position, not a walk of its own.
    if (s->cg_loc > 0) {
      pass_lists L;
      int32_t nt = 0, ng = 0, nb = 0;
      const int32_t c = s->grouping[0];
      L.walk_group(*s, c, nt, ng, nb);
      s->group_access = 0;
      for (int i = nt - nb; i < nt; ++i) {
        const int32_t b = L.iterms[i];
        const std::array<double, 3> kept = {acc[body_ix(b)][0], acc[body_ix(b)][1], acc[body_ix(b)][2]};
        separations_from(*s, s->pos[body_ix(b)], ng, L.iterms_gr.data(), L.dx_gr.data(),
                         L.dy_gr.data(), L.dz_gr.data(), L.drdotdr_gr.data());
        double g[3] = {0, 0, 0};
        force_group(*s, c, ng, L.iterms_gr.data(), L.drdotdr_gr.data(), L.dx_gr.data(), L.dy_gr.data(),
                    L.dz_gr.data(), L.pmass_gr.data(), g, L.quad_gr(), "acc ");
        force(*s, b, nt, L.iterms.data(), L.pos_comm, L.dx.data(), L.dy.data(), L.dz.data(),
              L.drdotdr.data(), L.pmass.data(), L.quad(), g, "acc ");
        for (int a = 0; a < 3; ++a) EXPECT_EQ(kept[a], s->acc[body_ix(b)][a]) << "member " << b;
      }
    }
    return s->cg_loc;
  };
  EXPECT_EQ(run(100, single), 0);
  EXPECT_EQ(marked, 0);
  EXPECT_GT(run(3, grouped), 10);
  EXPECT_EQ(marked, in_groups);
  std::vector<double> rel;
  for (int i = 0; i < n; ++i) {
    const double g = std::hypot(single[i][0], single[i][1], single[i][2]);
    const double d = std::hypot(grouped[i][0] - single[i][0], grouped[i][1] - single[i][1],
                                grouped[i][2] - single[i][2]);
    ASSERT_TRUE(std::isfinite(d)) << i;
    rel.push_back(d / g);
  }
  std::sort(rel.begin(), rel.end());
  EXPECT_LT(rel[n * 9 / 10], 6e-3);  // measured 2.4e-3 (0.043 with the far field of the centre)
}

} // namespace
} // namespace kiv
