// Coefficients of the comoving equations, kick, drift, synchronisation.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "fixture.hpp"
#include "integrate/integrate.hpp"

namespace kiv {
namespace {

using test::log_capture;
using test::make_state;

// ---- coefficients ---------------------------------------------------------------

// The Einstein-de Sitter values the run has always used: ap = f_ap / p and
// bp = 1 / (H^2 alpha2 (OL p^(3/alpha) + Om) p^2), H^2 formed in single precision.
double eds_ap(const kiv_h& s, double p) { return s.f_ap / p; }
double eds_bp(const kiv_h& s, double p) {
  const float h2 = s.hubble * s.hubble;
  return 1.0 / (double(h2) * s.alpha2 * (s.omega_l * std::pow(p, s.three_o_alpha) + s.om_sum) * (p * p));
}

TEST(Coefficients, EinsteinDeSitterIsBitIdenticalToConstantFriction) {
  for (float h : {1.0f, 0.7f, 2.5f, 100.0f / 3.0f}) {
    auto s = make_state(0, 1.0, 0.0, h);
    ASSERT_EQ(s->f_ap, 1.0);
    for (double p : {0.05, 0.1414213562373095, 0.2, 0.3333333333333333, 0.7071067811865476, 1.0, 1.3}) {
      EXPECT_EQ(ap_coef(*s, p), eds_ap(*s, p)) << "h=" << h << " p=" << p;
      EXPECT_EQ(bp_coef(*s, p), eds_bp(*s, p)) << "h=" << h << " p=" << p;
    }
  }
}

TEST(Coefficients, FlatLambdaFrictionAtRedshiftNine) {
  auto s = make_state(0, 0.3, 0.7);
  const double p = std::sqrt(0.1);
  // p ap = (alpha + 2 + Hdot/H^2) / (2 alpha) = 2.5 - 1.5 * 0.3 / (0.3 + 0.7e-3), not f_ap = 2.05.
  EXPECT_NEAR(p * ap_coef(*s, p), 2.5 - 0.45 / 0.3007, 1e-14);
  EXPECT_NEAR(p * ap_coef(*s, p), 1.0035, 5e-5);
  // a = 1: the friction is f_ap again.
  EXPECT_NEAR(ap_coef(*s, 1.0), s->f_ap, 1e-14);
}

// ap and bp against the comoving equations directly: p ap = (alpha + 2 + dlnH/dlna) / (2 alpha)
// and bp = 1 / (alpha^2 p^2 a^3 H^2), with dlnH/dlna by a central difference of
// H^2 = H0^2 (Om a^-3 + Ok a^-2 + OL); open, closed, flat and empty models.
TEST(Coefficients, MatchHubbleRateOfAnyModel) {
  struct model {
    double om, ol, z;
  };
  for (const model m : {model{0.3, 0.0, 0.0}, model{0.3, 0.0, 4.0}, model{0.5, 0.8, 1.0},
                        model{0.3, 0.7, 0.5}, model{1.0, 0.0, 20.0}, model{0.05, 0.0, 0.2}}) {
    auto s = make_state(0, m.om, m.ol, 0.7f);
    const double a = 1.0 / (1.0 + m.z), p = std::sqrt(a);
    const double h0sq = double(0.7f * 0.7f);
    const double ok = 1.0 - m.om - m.ol;
    auto H2 = [&](double x) { return h0sq * (m.om / (x * x * x) + ok / (x * x) + m.ol); };
    const double da = 1e-5 * a;
    const double dlnh = 0.5 * (std::log(H2(a + da)) - std::log(H2(a - da))) / (std::log(a + da) - std::log(a - da));
    EXPECT_NEAR(p * ap_coef(*s, p), (0.5 + 2.0 + dlnh) / (2.0 * 0.5), 1e-8) << m.om << " " << m.ol << " " << m.z;
    const double bp = 1.0 / (0.25 * p * p * a * a * a * H2(a));
    EXPECT_NEAR(bp_coef(*s, p) / bp, 1.0, 1e-13) << m.om << " " << m.ol << " " << m.z;
  }
}

// Where a model stops expanding (a^3 H^2 / H0^2 reaches 0) between a0 and a1.
TEST(Coefficients, ExpansionStopsWhereHSquaredReachesZero) {
  struct model {
    double om, ol, a0, a1, stop;
  };
  for (const model m : {model{1.0, 0.0, 0.02, 1.0, 0.0}, model{0.3, 0.7, 0.01, 10.0, 0.0},
                        model{1.0, -1.0, 0.02, 1.0, 0.0},      // turns around later, at 1.3247
                        model{1.0, -1.0, 0.02, 2.0, 1.3247179572447460},  // 1 + a - a^3 = 0
                        model{3.0, 0.0, 0.5, 10.0, 1.5},       // closed: 3 - 2 a = 0
                        model{0.3, 3.0, 0.09, 1.0, 0.13354104185797136},  // 0.3 - 2.3 a + 3 a^3 = 0
                        model{-1.0, 0.0, 0.02, 1.0, 0.02}}) {  // not even at the start
    const double got = expansion_stops(m.om, m.ol, m.a0, m.a1);
    if (m.stop == 0.0) EXPECT_EQ(got, 0.0) << m.om << " " << m.ol << " " << m.a1;
    else EXPECT_NEAR(got, m.stop, 1e-12 * m.stop) << m.om << " " << m.ol << " " << m.a1;
  }
}

// ---- kick and drift against exact Einstein-de Sitter orbits -----------------------

// With H0 = 1: dv/dp = 4 g / p^2 - 2 v / p. For a constant field g the solution is
// v(p) = (4 g (p - p0) + p0^2 v0) / p^2, x(p) = x0 + 4 g (ln(p/p0) + p0/p - 1) + p0^2 v0 (1/p0 - 1/p).
struct orbit {
  double p0, x0, v0, g;
  double v(double p) const { return (4 * g * (p - p0) + p0 * p0 * v0) / (p * p); }
  double x(double p) const { return x0 + 4 * g * (std::log(p / p0) + p0 / p - 1) + p0 * p0 * v0 * (1 / p0 - 1 / p); }
};

// Runs the fresh start and n kick-drift steps of one body on the orbit; returns
// the errors of x at the position time and of v at the velocity time.
std::pair<double, double> leapfrog_error(const orbit& o, double dt, int n, bool sync) {
  auto s = make_state(1);
  s->rsize = 1e6;
  s->rmin[0] = s->rmin[1] = s->rmin[2] = -5e5;
  s->tnow = s->tpos = o.p0;
  s->dtime = dt;
  s->dtime2 = 0.5 * dt;
  s->pos[0][0] = o.x0;
  s->vel[0][0] = o.v0;
  s->vel[0][1] = s->vel[0][2] = 1e-3;  // keep the zero-step warning quiet
  init_pos(*s);
  for (int k = 0; k < n; ++k) {
    s->acc[0][0] = o.g;
    upd_vel(*s);
    upd_pos(*s);
  }
  double t_pos = s->tnow + s->lead;
  if (sync) {
    leapf_corr(*s, "correct");
    t_pos = s->tnow;
  }
  return {std::fabs(s->pos[0][0] - o.x(t_pos)), std::fabs(s->vel[0][0] - o.v(s->tnow))};
}

TEST(Leapfrog, ConvergesAtSecondOrderToExactOrbits) {
  log_capture quiet;
  for (const orbit o : {orbit{0.2, 0.0, 0.5, 0.0}, orbit{0.2, 0.1, 0.0, -0.3}, orbit{0.3, 0.0, 1.0, 0.7}}) {
    for (bool sync : {false, true}) {
      const auto coarse = leapfrog_error(o, 0.02, 20, sync);
      const auto fine = leapfrog_error(o, 0.01, 40, sync);
      EXPECT_LT(fine.first, 1e-3) << o.g;
      EXPECT_NEAR(coarse.first / fine.first, 4.0, 0.6) << "x, g=" << o.g << " sync=" << sync;
      EXPECT_NEAR(coarse.second / fine.second, 4.0, 0.6) << "v, g=" << o.g << " sync=" << sync;
    }
  }
}

// The two half-step position shifts on their own: the fresh start's half drift
// from p0 to p0 + h, and the synchronisation back from p0 + h to the velocities'
// time p0, are second-order Taylor steps of the exact orbit, so their error falls
// as h^3 (8 times for half the shift), with friction and field alike. The step in
// progress (dtime2) plays no part in the synchronisation and is held fixed.
TEST(Leapfrog, HalfStepShiftsFollowTheExactOrbitToThirdOrder) {
  const orbit orbits[] = {{0.2, 0.0, 0.5, 0.0}, {0.2, 0.1, 0.0, -0.3}, {0.3, 0.0, 1.0, 0.7}};
  for (const orbit& o : orbits) {
    auto error = [&](double h, bool sync) {
      auto s = make_state(1);
      s->rsize = 1e6;
      s->tnow = s->tpos = o.p0;
      s->acc[0][0] = o.g;
      if (sync) {
        s->pos[0][0] = o.x(o.p0 + h);
        s->vel[0][0] = o.v(o.p0);
        s->lead = h;
        s->dtime = 0.02;
        s->dtime2 = 0.01;
        leapf_corr(*s, "correct");
        return std::fabs(s->pos[0][0] - o.x0);
      }
      s->pos[0][0] = o.x0;
      s->vel[0][0] = o.v0;
      s->dtime = 2.0 * h;
      s->dtime2 = h;
      init_pos(*s);
      return std::fabs(s->pos[0][0] - o.x(o.p0 + h));
    };
    for (bool sync : {false, true}) {
      const double coarse = error(0.004, sync), fine = error(0.002, sync);
      EXPECT_NEAR(coarse / fine, 8.0, 1.0) << "v0=" << o.v0 << " g=" << o.g << " sync=" << sync;
    }
  }
}

TEST(Leapfrog, FreshStartSetsTheLeadToTheHalfStep) {
  auto s = make_state(2);
  s->tnow = s->tpos = 0.2;
  s->dtime = 0.01;
  s->dtime2 = 0.005;
  init_pos(*s);
  EXPECT_EQ(s->lead, 0.005);
  EXPECT_EQ(s->ap, 1.0 / 0.2);
}

// A snapshot after a shortened step must still show positions at the velocity
// time: the shift is by the lead (half the first step), not half the last step.
TEST(Leapfrog, SynchronisationAfterShortenedStepUsesTheLead) {
  const orbit o{0.2, 0.0, 0.5, 0.1};
  auto s = make_state(1);
  s->rsize = 1e6;
  s->rmin[0] = s->rmin[1] = s->rmin[2] = -5e5;
  s->tnow = s->tpos = o.p0;
  s->dtime = 0.004;
  s->dtime2 = 0.002;
  s->pos[0][0] = o.x0;
  s->vel[0][0] = o.v0;
  s->vel[0][1] = s->vel[0][2] = 1e-3;
  log_capture quiet;
  init_pos(*s);
  for (int k = 0; k < 30; ++k) {
    s->acc[0][0] = o.g;
    if (k == 29) {  // the step that lands on an output, shortened to a quarter
      s->dtime = 0.001;
      s->dtime2 = 0.0005;
    }
    upd_vel(*s);
    upd_pos(*s);
  }
  const double ahead = s->pos[0][0];
  leapf_corr(*s, "correct");
  // The step-size error is ~1.5e-5; shifting by half the last step instead of
  // the lead would leave (0.004 - 0.001)/2 * v ~ 1e-3.
  EXPECT_NEAR(s->pos[0][0], o.x(s->tnow), 5e-5);
  leapf_corr(*s, "reset  ");
  EXPECT_NEAR(s->pos[0][0], ahead, 1e-15);
}

TEST(Leapfrog, CorrectThenResetRestoresPositions) {
  auto s = make_state(5, 0.3, 0.7);
  s->tnow = 0.4;
  s->lead = 0.003;
  s->dtime = 0.002;
  s->dtime2 = 0.001;
  for (int i = 0; i < 5; ++i)
    for (int d = 0; d < 3; ++d) {
      s->pos[i][d] = 0.1 * i + 0.03 * d + 0.01;
      s->vel[i][d] = (i == 2) ? 0.0 : 0.7 - 0.3 * i + 0.11 * d;
      s->acc[i][d] = (i == 2) ? 0.0 : -0.2 + 0.05 * i * d;
    }
  const auto before = std::make_unique<kiv_h>(*s);
  leapf_corr(*s, "correct");
  EXPECT_LT(s->pos[0][0], before->pos[0][0]);  // a positive velocity moves it back
  for (int d = 0; d < 3; ++d) EXPECT_EQ(s->pos[2][d], before->pos[2][d]);  // at rest and free of force
  leapf_corr(*s, "reset  ");
  for (int i = 0; i < 5; ++i)
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(s->pos[i][d], before->pos[i][d], 1e-15) << i << "," << d;

  // Any word but "correct" shifts forward by the same amount.
  auto fwd = std::make_unique<kiv_h>(*before), other = std::make_unique<kiv_h>(*before);
  leapf_corr(*fwd, "reset  ");
  leapf_corr(*other, "xyz");
  for (int d = 0; d < 3; ++d) EXPECT_EQ(fwd->pos[0][d], other->pos[0][d]);
  EXPECT_GT(fwd->pos[0][0], before->pos[0][0]);
}

// ---- drift: wrap, warnings, time ---------------------------------------------------

TEST(Drift, SingleWrapAtTheBoxEdges) {
  struct wrap_case {
    double rmin, x, step, expect;
    bool instability;
  };
  // Box [rmin, rmin + 1); a quarter box is 0.25.
  const wrap_case cases[] = {
      {0.0, 0.875, 0.125, 0.0, false},    // lands exactly on rmin + L: moved to rmin
      {0.0, 0.125, -0.125, 0.0, false},   // lands exactly on rmin: stays
      {0.0, 0.875, 0.25, 0.125, true},    // ordinary wrap, a quarter box is already reported
      {-0.5, -0.25, -0.375, 0.375, true}, // below a negative origin
      {0.0, 0.25, -1.5, -0.25, true},     // below rmin - L: still below after one wrap
      {0.0, 0.5, 1.75, 1.25, true},       // above rmin + 2L: still above after one wrap
      {0.0, 0.5, 0.125, 0.625, false},    // inside
  };
  for (const auto& c : cases) {
    auto s = make_state(1);
    s->rmin[0] = s->rmin[1] = s->rmin[2] = c.rmin;
    s->tnow = s->tpos = 0.5;
    s->dtime = 1.0;
    s->pos[0][0] = c.x;
    s->vel[0][0] = c.step;
    s->pos[0][1] = s->pos[0][2] = c.rmin + 0.5;
    s->vel[0][1] = s->vel[0][2] = 0.0625;
    log_capture log;
    upd_pos(*s);
    EXPECT_EQ(s->pos[0][0], c.expect) << c.x << " + " << c.step;
    EXPECT_EQ(log.count("Possible numerical instability pos("), c.instability ? 1 : 0) << c.x << " + " << c.step;
    EXPECT_EQ(log.count(" dtime="), 0);
  }
}

TEST(Drift, ZeroStepsAreReportedPerAxisAndStep) {
  auto s = make_state(2);
  s->tnow = s->tpos = 0.25;
  s->dtime = 0.01;
  s->pos[0][0] = s->pos[0][1] = s->pos[0][2] = 0.5;
  s->pos[1][0] = s->pos[1][1] = s->pos[1][2] = 0.25;
  s->vel[0][0] = 0.1;
  s->vel[0][1] = 0.0;  // body 1 stands still along y
  s->vel[0][2] = -0.1;
  s->vel[1][0] = s->vel[1][1] = s->vel[1][2] = 0.2;
  log_capture log;
  upd_pos(*s);
  upd_pos(*s);
  EXPECT_EQ(log.count("SEVERE WARNING Delta_step ="), 2);
  EXPECT_EQ(log.count(" dtime="), 2);
  EXPECT_TRUE(std::regex_search(log.text(), std::regex(R"(vel\(\s*2\s*,\s*1\s*\)=)"))) << log.text();
  EXPECT_EQ(s->pos[0][1], 0.5);
  EXPECT_DOUBLE_EQ(s->tnow, 0.27);
  EXPECT_EQ(s->tpos, s->tnow);
  EXPECT_EQ(s->znow, 1.0 / (s->tnow * s->tnow) - 1.0);
}

TEST(Drift, ZeroDtimeWarnsForEveryAxisAndMovesNothing) {
  auto s = make_state(3);
  s->tnow = s->tpos = 0.5;
  s->znow = 99.0;  // stale: the drift recomputes it from tnow
  s->dtime = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int d = 0; d < 3; ++d) {
      s->pos[i][d] = 0.1 * (i + 1) + 0.01 * d;
      s->vel[i][d] = 1.0 + i + d;
    }
  const auto before = std::make_unique<kiv_h>(*s);
  log_capture log;
  upd_pos(*s);
  EXPECT_EQ(log.count(" dtime="), 9);
  for (int i = 0; i < 3; ++i)
    for (int d = 0; d < 3; ++d) EXPECT_EQ(s->pos[i][d], before->pos[i][d]);
  EXPECT_EQ(s->tnow, 0.5);
  EXPECT_EQ(s->znow, 3.0);
}

} // namespace
} // namespace kiv
