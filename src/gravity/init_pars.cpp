// Derived constants of the force and integration code and the softening tables.
#include <cmath>

#include "gravity/gravity.hpp"

namespace kiv {

namespace {

// Softening kernel of the cubic spline with support 2 eps (Monaghan & Lattanzio 1985;
// Hernquist & Katz 1989, eqs. A1-A2), as the fraction of the Newtonian potential
// (phsmooth) and force (acsmooth) acting at u = r / eps. The 4/3 of the polynomials
// is the single-precision value q, so the outer branch misses 1 by ~3e-7 at u = 2.
void fill_softening(kiv_h& s) {
  const double h = double(2.0f / 32766.0f);   // 16385 * 2^-28
  const double q = double(4.0f / 3.0f);       // 1.3333333730697632
  const double six = s.three_o_alpha;
  for (int k = 0; k < nsmooth; ++k) {
    const double u = k * h;
    const double c = u * u;
    const double e = u * u * u;
    double ph, ac;
    if (u <= 1.0) {
      // phi = 7u/5 - 2u^3/3 + 3u^5/10 - u^6/10,  g = u^3 (4/3 - 6u^2/5 + u^3/2)
      ph = 7.0 * u / 5.0 - 2.0 * e * (1.0 / 3.0 - 3.0 * c / 20.0 + e / 20.0);
      ac = (q - six * c / 5.0 + e / 2.0) * e;
    } else {
      // phi = -1/15 + 8u/5 - 4u^3/3 + u^4 - 3u^5/10 + u^6/30
      // g   = -1/15 + 8u^3/3 - 3u^4 + 6u^5/5 - u^6/6
      ph = 8.0 * u / 5.0 - 1.0 / 15.0 - (q - u + 3.0 * c / 10.0 - e / 30.0) * e;
      ac = 8.0 * e / 3.0 - 1.0 / 15.0 - 3.0 * c * c + six * c * e / 5.0 - e * e / six;
    }
    if (u >= s.one_o_alpha) ph = ac = 1.0;
    s.phsmooth[k] = ph;
    s.acsmooth[k] = ac;
  }
}

} // namespace

// Constants of the time variable, the opening test, the periodic box and the
// cosmology, and the two softening tables. Every PE computes the same values.
void init_pars(kiv_h& s) {
  s.tiny = double(1.0e-20f);
  s.one_o_alpha = 2.0;
  s.three_o_alpha = 6.0;
  s.alpha = 0.5;
  s.one = 1.0;
  s.alpha2 = 0.25;

  s.tnow = s.tpos = 1.0 / std::pow(1.0 + s.znow, 0.5);
  s.dtime2 = 0.5 * s.dtime;
  s.tol2inv = 1.0 / (s.tol * s.tol);

  fill_softening(s);

  s.lbox = s.rsize;
  s.l2 = 0.5 * s.rsize;
  s.linv = 49.0 / s.rsize;

  s.om_sum = s.omega_cdm + s.omega_hdm;
  s.f_ap = (2.0 * (1.0 + s.alpha + s.omega_l) - s.om_sum) / (4.0 * s.alpha);
}

} // namespace kiv
