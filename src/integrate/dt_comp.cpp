// Time-step control: the step in p, clamped onto the next programmed output.
#include <cmath>
#include <limits>

#include "integrate/integrate.hpp"
#include "mpi/kiv_mpi.hpp"
#include "params/params.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

// Variable step from the largest |bp |g|^2 - 2 ap |v|^2| over all bodies of all
// PEs, with the coefficients at the midpoint of the previous step:
// dp = sqrt(eps / (2 max sqrt(q))). Values that are not numbers are passed over.
double variable_step(const kiv_h& s) {
  const double pm = s.tnow + s.dtime2;
  const double bp = bp_coef(s, pm);
  const double c = 2.0 * ap_coef(s, pm);
  double qmax = 0.0;
  const int n = s.nloc();
  for (int b = 0; b < n; ++b) {
    const double A = s.acc[b][0] * s.acc[b][0] + s.acc[b][1] * s.acc[b][1] + s.acc[b][2] * s.acc[b][2];
    const double V = s.vel[b][0] * s.vel[b][0] + s.vel[b][1] * s.vel[b][1] + s.vel[b][2] * s.vel[b][2];
    const double q = std::fabs(A * bp - V * c);
    if (q > qmax) qmax = q;  // false for NaN
  }
  const double S = mpi::allreduce_max(std::sqrt(qmax));
  // Bodies at rest and free of force: no limit (with no softening 0/0 would be NaN).
  if (S == 0.0) return std::numeric_limits<double>::infinity();
  return std::sqrt(0.5 * s.eps / S);
}

} // namespace

// Sets dtime, dtime2 and wr_out32 for the coming step, and halt_sim = 1 when the
// step ends on the last programmed output. Every PE computes the same values.
void dt_comp(kiv_h& s) {
  double step = s.dt_var ? variable_step(s) : s.dtime;

  s.wr_out32 = 0;
  // Only programmed entries of the table count; past the last one nothing is due.
  if (s.next_out >= 1 && s.next_out <= s.z32_last && s.next_out <= nz32_max) {
    const double z_e = 1.0 / std::pow(s.tnow + step, 1.0 / s.alpha) - 1.0;
    const float z_o = s.z32_ou[s.next_out - 1];
    // A step that would end a rounding error short of the output is taken as
    // reaching it: it lands on the output rather than leave a step of that rounding
    // error for later, and an output that close to the current time is always one
    // already written (see output_reached).
    if (double(z_o) >= z_e || output_reached(z_e, z_o)) {
      const float a_o = output_a(z_o);
      const double d_o = std::pow(double(a_o), s.alpha) - s.tnow;
      // An output at (or, by rounding, just behind) the current time keeps the
      // proposed step: a step must never run backwards.
      if (d_o > 0.0) step = d_o;
      s.wr_out32 = 1;
      if (s.next_out == s.z32_last) {
        s.halt_sim = 1;
        say(s, {"SET STOP SIMULATION: at the end of the current time-step"});
      }
    }
  }
  s.dtime = step;
  s.dtime2 = 0.5 * s.dtime;
}

} // namespace kiv
