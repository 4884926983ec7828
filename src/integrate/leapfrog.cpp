// The comoving leapfrog in the time variable p = a^alpha.
//
// With velocities v = dx/dp the equation of motion d2x/dt2 + 2 H dx/dt = g / a^3
// becomes (p' = dp/dt = alpha p H)
//   dx/dp = v,   dv/dp = bp(p) g - 2 ap(p) v,
//   ap(p) = (alpha + 2 + Hdot/H^2) / (2 alpha p),
//   bp(p) = 1 / (alpha^2 p^2 a^3 H^2) = 1 / (H0^2 alpha^2 p^2 (Om + Ok a + OL a^3)),
// with H^2 = H0^2 (Om a^-3 + Ok a^-2 + OL), Ok = 1 - Om - OL and
//   Hdot/H^2 = -(1.5 Om + Ok a) / (Om + Ok a + OL a^3).
// In an Einstein-de Sitter box (Om = 1, OL = 0) this is exactly ap = f_ap / p with
// f_ap = 1 and bp = 1 / (H0^2 alpha2 p^2); the expressions below are arranged so
// that they give those values bit for bit there.
#include <cmath>

#include "integrate/integrate.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

// H0^2 as the run forms it: the square of the 4-byte Hubble constant in 4-byte
// precision, then widened.
double hubble2(const kiv_h& s) {
  const float h2 = s.hubble * s.hubble;
  return double(h2);
}

double omega_k(const kiv_h& s) { return 1.0 - s.om_sum - s.omega_l; }

// Second-order Taylor step of a position over the span h = span2 / 2:
// h v + (bp g - 2 ap v) h^2 / 2, written with span2^2 / 8 for h^2 / 2.
double taylor_shift(double v, double g, double ap, double bp, double h, double span2) {
  return h * v + (g * bp - v * 2.0 * ap) * span2 * span2 * 0.125;
}

} // namespace

double ap_coef(const kiv_h& s, double p) {
  const double a = std::pow(p, 1.0 / s.alpha);
  const double a3 = std::pow(p, s.three_o_alpha);
  const double ok = omega_k(s);
  const double e2 = s.om_sum + ok * a + s.omega_l * a3;   // a^3 H^2 / H0^2
  const double hdot_h2 = -(1.5 * s.om_sum + ok * a) / e2;  // Hdot / H^2
  return (s.alpha + 2.0 + hdot_h2) / (2.0 * s.alpha * p);
}

double bp_coef(const kiv_h& s, double p) {
  const double a = std::pow(p, 1.0 / s.alpha);
  const double a3 = std::pow(p, s.three_o_alpha);
  const double e2 = s.om_sum + omega_k(s) * a + s.omega_l * a3;
  return 1.0 / (hubble2(s) * s.alpha2 * e2 * (p * p));
}

double expansion_stops(double om_sum, double omega_l, double a0, double a1) {
  const double ok = 1.0 - om_sum - omega_l;
  auto e2 = [&](double a) { return om_sum + ok * a + omega_l * a * a * a; };
  if (!(e2(a0) > 0.0)) return a0;
  // A cubic in a with at most one turning point at a > 0, where ok + 3 omega_l a^2 = 0:
  // its least value on [a0, a1] is at an end or there.
  double low = a1;
  if (omega_l != 0.0 && -ok / (3.0 * omega_l) > 0.0) {
    const double turn = std::sqrt(-ok / (3.0 * omega_l));
    if (turn > a0 && turn < a1 && e2(turn) < e2(a1)) low = turn;
  }
  if (e2(low) > 0.0) return 0.0;
  // e2 > 0 at a0 and <= 0 at low: halve the interval down to the crossing.
  double lo = a0, hi = low;
  for (int i = 0; i < 200 && hi - lo > 1e-15 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (e2(mid) > 0.0 ? lo : hi) = mid;
  }
  return hi;
}

// Half drift of the fresh start: the positions move ahead of the velocities by
// dtime2, which becomes the lead kept for the synchronisation of snapshots.
void init_pos(kiv_h& s) {
  s.ap = ap_coef(s, s.tnow);
  s.bp = bp_coef(s, s.tnow);
  const int n = s.nloc();
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d)
      s.pos[i][d] = (s.dtime2 * s.vel[i][d] + s.pos[i][d]) +
                    (s.acc[i][d] * s.bp - s.vel[i][d] * 2.0 * s.ap) * s.dtime * s.dtime * 0.125;
  s.lead = s.dtime2;
}

// Kick from tnow to tnow + dtime with the coefficients at the midpoint; the
// friction term by the midpoint rule, solved for the new velocity.
void upd_vel(kiv_h& s) {
  const double pm = s.tnow + s.dtime2;
  s.ap = ap_coef(s, pm);
  s.bp = bp_coef(s, pm);
  const double dt = s.dtime;
  const double ap = s.ap, bp = s.bp;
  const int n = s.nloc();
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d)
      s.vel[i][d] = s.vel[i][d] * (1.0 - ap * dt) / (1.0 + ap * dt) + s.acc[i][d] * bp * dt / (1.0 + ap * dt);
}

// Drift by dtime * v with a single periodic wrap, then advance the clock.
// Steps of a quarter box or more and steps of exactly zero are reported by the PE
// that owns the body (local index, 1-based); neither stops the run.
void upd_pos(kiv_h& s) {
  const double q = 0.25 * s.rsize;
  const int n = s.nloc();
  for (int i = 0; i < n; ++i) {
    for (int d = 0; d < 3; ++d) {
      const double step = s.vel[i][d] * s.dtime;
      if (std::fabs(step) >= q)
        log::line(fortio::list({"SEVERE WARNING Delta_step =", step, " Possible numerical instability pos(",
                                d + 1, ",", i + 1, ") =", s.pos[i][d]}));
      if (step == 0.0)
        log::line(fortio::list({"SEVERE WARNING Delta_step =", step, " dtime=", s.dtime, "vel(", d + 1, ",",
                                i + 1, ")=", s.vel[i][d]}));
      double x = s.pos[i][d] + step;
      if (x < s.rmin[d]) x += s.rsize;
      if (x >= s.rmin[d] + s.rsize) x -= s.rsize;
      s.pos[i][d] = x;
    }
  }
  s.tpos += s.dtime;
  s.tnow = s.tpos;
  s.znow = 1.0 / std::pow(s.tpos, 1.0 / s.alpha) - 1.0;
}

// Move the positions back to the time of the velocities ("correct") or forward
// again (any other word) by the lead, with the coefficients and accelerations at
// tnow. No wrap: a synchronised position may lie slightly outside the box.
void leapf_corr(kiv_h& s, std::string_view mode) {
  const double sigma = (mode == "correct") ? -1.0 : 1.0;
  s.ap = ap_coef(s, s.tnow);
  s.bp = bp_coef(s, s.tnow);
  const double h = s.lead, span = 2.0 * s.lead;
  const int n = s.nloc();
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d)
      s.pos[i][d] = s.pos[i][d] + sigma * taylor_shift(s.vel[i][d], s.acc[i][d], s.ap, s.bp, h, span);
}

} // namespace kiv
