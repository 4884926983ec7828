// Periodic reset at a fresh start, the time-step control and the restart lead.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "fixture.hpp"
#include "integrate/integrate.hpp"

namespace kiv {
namespace {

using test::log_capture;
using test::make_state;

// ---- reset into the box --------------------------------------------------------

TEST(ResetPos, WholeBoxLengthsWithWarningsFarOutside) {
  struct reset_case {
    double x, expect;
    const char* warning;  // nullptr: none
  };
  const double r0 = 0.25;  // box [0.25, 1.25)
  const reset_case cases[] = {
      {r0 - 0.5, r0 + 0.5, nullptr},
      {r0 - 1.0, r0, "WARNING - RP: pos("},  // up by two box lengths, then down by one
      {r0 + 1.0, r0, nullptr},
      {r0 + 2.5, r0 + 0.5, "WARNING + RP: pos("},
      {r0 + 0.75, r0 + 0.75, nullptr},
      {r0, r0, nullptr},
      {r0 - 3.5, r0 + 0.5, "WARNING - RP: pos("},
  };
  for (const auto& c : cases) {
    auto s = make_state(1);
    s->rmin[0] = s->rmin[1] = s->rmin[2] = r0;
    s->pos[0][0] = s->pos[0][1] = s->pos[0][2] = c.x;
    log_capture log;
    reset_pos(*s);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(s->pos[0][d], c.expect) << c.x;
    EXPECT_EQ(log.count("Executing Reset Pos"), 1);
    EXPECT_EQ(log.count("RP: pos("), c.warning ? 3 : 0) << c.x;
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 3) << c.x;
    }
  }
}

// ---- time-step control -----------------------------------------------------------

// A state at p = tnow with a fixed step and an output table.
std::unique_ptr<kiv_h> clock_state(double tnow, double dtime, std::initializer_list<float> outputs, int next_out) {
  auto s = make_state(0);
  s->tnow = s->tpos = tnow;
  s->dtime = dtime;
  s->dtime2 = 0.5 * dtime;
  s->dt_var = false;
  int n = 0;
  for (float z : outputs) s->z32_ou[n++] = z;
  s->z32_last = n;
  s->next_out = next_out;
  return s;
}

TEST(DtComp, ClampOntoTheNextOutput) {
  struct clamp_case {
    const char* what;
    double tnow, dtime;
    float z_o;
    int next_out;
    double expect_step;
    int expect_wr;
  };
  const float z_far = 1.0f;  // a = 0.5, p = 0.7071...: far beyond every step below
  const clamp_case cases[] = {
      {"output beyond the step", 0.25, 0.01, z_far, 1, 0.01, 0},
      {"output inside the step", 0.25, 0.3, 3.0f, 1, 0.25, 1},  // p_o = sqrt(0.25) = 0.5
      {"output exactly at the end", 0.25, 0.25, 3.0f, 1, 0.25, 1},
      {"output at the current time", 0.5, 0.01, 3.0f, 1, 0.01, 1},
      {"output just behind the current time", 0.5 + 1e-12, 0.01, 3.0f, 1, 0.01, 1},
      {"past the programmed table", 0.25, 0.3, 3.0f, 3, 0.3, 0},
  };
  for (const auto& c : cases) {
    auto s = clock_state(c.tnow, c.dtime, {9.0f, c.z_o}, 2);
    if (c.next_out == 3) s->next_out = 3;
    s->z32_last = 2;
    s->z32_ou[2] = 0.0f;
    log_capture log;
    dt_comp(*s);
    EXPECT_NEAR(s->dtime, c.expect_step, 1e-15) << c.what;
    EXPECT_EQ(s->dtime2, 0.5 * s->dtime) << c.what;
    EXPECT_EQ(s->wr_out32, c.expect_wr) << c.what;
    EXPECT_GT(s->dtime, 0.0) << c.what;
  }
}

TEST(DtComp, StepEndsExactlyOnTheSinglePrecisionOutputTime) {
  auto s = clock_state(0.2, 0.05, {10.0f, 4.0f}, 1);  // z = 10 at p = 0.3015
  log_capture log;
  for (int k = 0; k < 5 && s->wr_out32 == 0; ++k) {
    dt_comp(*s);
    s->tnow += s->dtime;
  }
  ASSERT_EQ(s->wr_out32, 1);
  EXPECT_EQ(s->tnow, std::pow(double(1.0f / 11.0f), 0.5));
  EXPECT_EQ(s->halt_sim, 0);
  EXPECT_EQ(log.count("SET STOP SIMULATION"), 0);
}

TEST(DtComp, LastOutputHaltsWithOneLine) {
  auto s = clock_state(0.49, 0.05, {9.0f, 3.0f}, 2);
  log_capture log;
  dt_comp(*s);
  EXPECT_EQ(s->wr_out32, 1);
  EXPECT_EQ(s->halt_sim, 1);
  EXPECT_EQ(log.count("SET STOP SIMULATION: at the end of the current time-step"), 1);

  // The same step with the output not the last one: no halt.
  auto t = clock_state(0.49, 0.05, {3.0f, 1.0f}, 1);
  log_capture log2;
  dt_comp(*t);
  EXPECT_EQ(t->wr_out32, 1);
  EXPECT_EQ(t->halt_sim, 0);
  EXPECT_EQ(log2.count("SET STOP SIMULATION"), 0);
}

TEST(DtComp, FixedStepComesFromDtimeEveryCall) {
  auto s = clock_state(0.2, 0.01, {0.0001f}, 1);
  dt_comp(*s);
  EXPECT_EQ(s->dtime, 0.01);
  EXPECT_EQ(s->wr_out32, 0);
  s->wr_out32 = 1;  // a stale flag of the previous step is cleared
  dt_comp(*s);
  EXPECT_EQ(s->wr_out32, 0);
}

// Variable step: dp = sqrt(eps / (2 max_b sqrt|bp |g|^2 - 2 ap |v|^2|)) with the
// coefficients at tnow + dtime2. EdS with H0 = 1 at pm = 0.5: bp = 16, 2 ap = 4.
TEST(DtComp, VariableStepFromLargestCriterionPassingOverNaN) {
  auto s = clock_state(0.45, 0.2, {0.0001f}, 1);
  s->dtime2 = 0.05;  // the half step of the previous step: pm = 0.5
  s->dt_var = true;
  s->eps = 0.02;
  s->nb_res_loc[0] = 4;
  const double acc[4][3] = {{0.3, 0.4, 0.0}, {0.0, 0.0, 0.0}, {0.6, 0.8, 0.0}, {0.3, 0.4, 0.0}};
  const double vel[4][3] = {{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
  for (int b = 0; b < 4; ++b)
    for (int d = 0; d < 3; ++d) s->acc[b][d] = acc[b][d], s->vel[b][d] = vel[b][d];
  // q = 4, 4, 16, 0: the largest sqrt q is 4.
  auto t = std::make_unique<kiv_h>(*s);
  dt_comp(*s);
  EXPECT_NEAR(s->dtime, std::sqrt(0.5 * 0.02 / 4.0), 1e-15);
  EXPECT_EQ(s->wr_out32, 0);

  t->nb_res_loc[0] = 5;
  t->acc[4][0] = std::numeric_limits<double>::quiet_NaN();
  dt_comp(*t);
  EXPECT_EQ(t->dtime, s->dtime);
}

TEST(DtComp, BodiesAtRestRunToTheNextOutput) {
  for (double eps : {0.01, 0.0}) {  // no softening: 0 / 0 must not make the step NaN
    auto s = clock_state(0.3, 0.01, {3.0f, 1.0f}, 1);
    s->dt_var = true;
    s->eps = eps;
    s->nb_res_loc[0] = 2;  // all zero
    dt_comp(*s);
    EXPECT_EQ(s->wr_out32, 1) << eps;
    EXPECT_DOUBLE_EQ(s->dtime, 0.5 - 0.3) << eps;
  }
}

// ---- the lead at a restart -------------------------------------------------------------

class RestoreLead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("kiv_lead_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    s = make_state(0);
    s->ibodfile.set((dir / "bodies").string());
    s->tstep = 12;
    s->znow = 9.0;  // the redshift of the header below
    s->dtime = 0.004;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write_head(bool with_lead) {
    std::ofstream f(dir / "bodies12_head");
    f << "CURR.REDS=   9.000000000000000\nCURR.STEP=  12\nDTIME    =   0.001000000000000\n";
    if (with_lead) f << "LEAD     =   0.002500000000000\n";
  }
  std::filesystem::path dir;
  std::unique_ptr<kiv_h> s;
};

TEST_F(RestoreLead, FromTheFourthHeaderLine) {
  write_head(true);
  log_capture log;
  restore_lead(*s);
  EXPECT_DOUBLE_EQ(s->lead, 0.0025);
  EXPECT_EQ(log.count("LEAD not found"), 0);
}

// The lines of the header in full precision give back the lead, the time and the
// half step of the last step exactly, and the redshift as the drift computes it. A
// header without the full last step takes its half from the 15-decimal record.
TEST_F(RestoreLead, TimeAndHalfStepFromTheHeader) {
  for (bool full_step : {true, false}) {
    write_head(true);
    {
      std::ofstream f(dir / "bodies12_head", std::ios::app);
      f << "TNOW     =  0.31622776601683794E+00\n";
      if (full_step) f << "DTLAST   =  0.10000000000000123E-02\n";
    }
    s->alpha = 0.5;
    s->znow = 9.0;
    restore_lead(*s);
    EXPECT_EQ(s->tnow, 0.31622776601683794);
    EXPECT_EQ(s->tpos, s->tnow);
    EXPECT_EQ(s->znow, 1.0 / std::pow(s->tnow, 2.0) - 1.0);
    EXPECT_EQ(s->dtime2, full_step ? 0.5 * 0.0010000000000000123 : 0.0005);
    EXPECT_EQ(s->lead, 0.0025);
  }
}

// A header of another checkpoint, or with a time that is not one, is passed over
// with a warning that names it: lead and half step are half of dtime, and the time
// stays the one of the redshift record. A redshift written with fewer decimals
// is the same record.
TEST_F(RestoreLead, AHeaderThatDoesNotFitIsPassedOver) {
  struct head_case {
    const char *redshift, *step, *time, *warning;  // warning nullptr: taken
  };
  const head_case cases[] = {
      {"   9.000000000000000", "  12", "  0.31622776601683794E+00", nullptr},
      {"   9.0", "  12", "  0.31622776601683794E+00", nullptr},
      {"   9.000000000000001", "  12", "  0.31622776601683794E+00", "CURR.REDS="},
      {"  47.615230585251780", "  12", "  0.14342135623730950E+00", "CURR.REDS="},
      {"   9.000000000000000", "   7", "  0.31622776601683794E+00", "CURR.STEP="},
      {"   9.000000000000000", "  12", "  0.00000000000000000E+00", "TNOW"},
      {"   9.000000000000000", "  12", " -0.20000000000000001E+00", "TNOW"},
      {"   9.000000000000000", "  12", "                      NaN", "TNOW"},
  };
  for (const head_case& c : cases) {
    {
      std::ofstream f(dir / "bodies12_head");
      f << "CURR.REDS=" << c.redshift << "\nCURR.STEP=" << c.step
        << "\nDTIME    =   0.001000000000000\nLEAD     =  0.25000000000000000E-02\nTNOW     ="
        << c.time << "\nDTLAST   =  0.10000000000000000E-02\n";
    }
    s->alpha = 0.5;
    s->znow = 9.0;
    s->tnow = s->tpos = 0.3;
    s->dtime2 = 0.002;
    log_capture log;
    restore_lead(*s);
    const bool taken = c.warning == nullptr;
    EXPECT_EQ(s->lead, taken ? 0.0025 : 0.002) << c.redshift << c.step << c.time;
    EXPECT_EQ(s->dtime2, taken ? 0.0005 : 0.002) << c.redshift << c.step << c.time;
    EXPECT_EQ(s->tnow, taken ? 0.31622776601683794 : 0.3) << c.redshift << c.step << c.time;
    EXPECT_EQ(log.count("WARNING: passing over"), taken ? 0 : 1) << c.redshift << c.step << c.time;
    if (!taken) {
      EXPECT_GE(log.count(c.warning), 1) << c.redshift << c.step << c.time;
    }
  }
}

TEST_F(RestoreLead, HalfTheStepWithoutIt) {
  for (bool header : {true, false}) {
    if (header) write_head(false);
    else std::filesystem::remove(dir / "bodies12_head");
    log_capture log;
    s->lead = 7.0;
    restore_lead(*s);
    EXPECT_EQ(s->lead, 0.002) << header;
    EXPECT_EQ(log.count("LEAD not found"), 1) << header;
  }
}

} // namespace
} // namespace kiv
