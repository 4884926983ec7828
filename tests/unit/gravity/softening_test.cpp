// Derived constants and the softening tables.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kiv {
namespace {

TEST(InitPars, SofteningTableEntries) {
  auto s = test::make_state();
  struct row { int k; double ph, ac, tol; };
  const row rows[] = {
      {0, 0.0, 0.0, 0.0},
      {8192, 0.6245089206, 0.1370011070, 1e-10},
      {16383, 0.93333333221, 0.63333336934, 1e-11},   // last entry of the inner branch
      {16384, 0.93335160227, 0.63339436662, 1e-11},   // first of the outer branch
      {32766, 0.99999968210, 1.0000000000000036, 1e-11},
      {32767, 1.0, 1.0, 0.0},
  };
  // A tolerance of 0 makes EXPECT_NEAR demand equality, so the end entries 0 and 32767 must be
  // exact.
  for (const row& r : rows) {
    EXPECT_NEAR(s->phsmooth[r.k], r.ph, r.tol) << "entry " << r.k;
    EXPECT_NEAR(s->acsmooth[r.k], r.ac, r.tol) << "entry " << r.k;
  }
  // The loop's 1e-11 would accept a plain 1.0 here; only an exact comparison pins the excess of
  // 3.6e-15.
  EXPECT_EQ(s->acsmooth[32766], 1.0000000000000036);  // single-precision 4/3 left over
  // This is 1e-20 rounded to single precision, so the double 1e-20 would fail.
  EXPECT_EQ(s->tiny, 9.999999682655225e-21);
}

TEST(InitPars, TimeBoxAndCosmology) {
  auto s = test::make_state(49.0, 0.5);
  EXPECT_EQ(s->tnow, 1.0);
  EXPECT_EQ(s->tpos, 1.0);
  // From the tolerance 0.5: 1 / 0.5^2.
  EXPECT_EQ(s->tol2inv, 4.0);
  EXPECT_EQ(s->linv, 1.0);
  EXPECT_EQ(s->l2, 24.5);
  EXPECT_EQ(s->lbox, 49.0);
  s->znow = 3.0;
  s->omega_cdm = 1.0;
  s->dtime = 0.01;
  // Run again so the derived values take in the new inputs: tnow becomes 1/sqrt(1 + 3), dtime2
  // half of 0.01.
  init_pars(*s);
  EXPECT_EQ(s->tnow, 0.5);
  EXPECT_EQ(s->dtime2, 0.005);
  EXPECT_EQ(s->om_sum, 1.0);
  EXPECT_EQ(s->f_ap, 1.0);
}

} // namespace
} // namespace kiv
