// Exact periodic accelerations by direct Ewald summation, the reference against
// which tests and benchmarks measure the tree forces.
//
// Unit masses m in a periodic unit box with a neutralising background (Hernquist,
// Bouchet & Suto 1991, eqs. 2.10-2.13), split at alpha:
//   real space  -m r [erfc(alpha r) + 2 alpha r / sqrt(pi) exp(-alpha^2 r^2)] / r^3
//               over the images r = d + n (n in {-1,0,1}^3) with |r| < rcut;
//   k space     -(4 pi m) sum_{k != 0} k / k^2 exp(-k^2 / (4 alpha^2)) sin(k.d),
//               k = 2 pi h, |h|^2 <= h2max, through structure factors.
// The pair at its nearest image is softened by the cubic spline of length eps (the
// kernel the force code tabulates).
#pragma once
#include <array>
#include <cmath>
#include <vector>

namespace kiv::testing_support {

struct ewald_reference {
  using vec = std::array<double, 3>;
  double alpha, rcut2, eps;
  std::vector<vec> k;  // half of k-space (one of each +-k pair)
  std::vector<double> coef, sc, ss;

  // Fraction of the Newtonian force at u = r / eps.
  static double spline_g(double u) {
    if (u >= 2.0) return 1.0;
    if (u <= 1.0) return u * u * u * (4.0 / 3.0 - 1.2 * u * u + 0.5 * u * u * u);
    return -1.0 / 15.0 + 8.0 / 3.0 * u * u * u - 3.0 * std::pow(u, 4) + 1.2 * std::pow(u, 5) -
           std::pow(u, 6) / 6.0;
  }

  // Structure factors of the bodies x, each of mass m.
  ewald_reference(const std::vector<vec>& x, double m, double eps_, double alpha_, int h2max,
                  double rcut)
      : alpha(alpha_), rcut2(rcut * rcut), eps(eps_) {
    const int hmax = int(std::sqrt(double(h2max)));
    for (int h0 = 0; h0 <= hmax; ++h0)
      for (int h1 = -hmax; h1 <= hmax; ++h1)
        for (int h2 = -hmax; h2 <= hmax; ++h2) {
          const int hh = h0 * h0 + h1 * h1 + h2 * h2;
          if (hh == 0 || hh > h2max) continue;
          if (h0 == 0 && (h1 < 0 || (h1 == 0 && h2 < 0))) continue;
          const double k2 = 4 * M_PI * M_PI * hh;
          k.push_back({2 * M_PI * h0, 2 * M_PI * h1, 2 * M_PI * h2});
          coef.push_back(2.0 * 4.0 * M_PI * m * std::exp(-k2 / (4 * alpha * alpha)) / k2);
        }
    sc.assign(k.size(), 0.0);
    ss.assign(k.size(), 0.0);
    for (size_t q = 0; q < k.size(); ++q)
      for (const vec& p : x) {
        const double ph = k[q][0] * p[0] + k[q][1] * p[1] + k[q][2] * p[2];
        sc[q] += std::cos(ph);
        ss[q] += std::sin(ph);
      }
  }

  // Acceleration of body i due to all bodies x (mass m each).
  vec accel(const std::vector<vec>& x, int i, double m) const {
    vec a = {0, 0, 0};
    for (size_t q = 0; q < k.size(); ++q) {
      const double ph = k[q][0] * x[i][0] + k[q][1] * x[i][1] + k[q][2] * x[i][2];
      const double f = -coef[q] * (std::sin(ph) * sc[q] - std::cos(ph) * ss[q]);
      for (int c = 0; c < 3; ++c) a[c] += f * k[q][c];
    }
    const double c2 = 2.0 * alpha / std::sqrt(M_PI);
    for (int j = 0; j < int(x.size()); ++j) {
      if (j == i) continue;
      vec d;
      for (int c = 0; c < 3; ++c) {
        d[c] = x[i][c] - x[j][c];
        d[c] -= std::rint(d[c]);
      }
      for (int n0 = -1; n0 <= 1; ++n0)
        for (int n1 = -1; n1 <= 1; ++n1)
          for (int n2 = -1; n2 <= 1; ++n2) {
            const vec r = {d[0] + n0, d[1] + n1, d[2] + n2};
            const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
            if (r2 >= rcut2) continue;
            const double rr = std::sqrt(r2);
            double f = (std::erfc(alpha * rr) + c2 * rr * std::exp(-alpha * alpha * r2)) / (r2 * rr);
            if (n0 == 0 && n1 == 0 && n2 == 0) f -= (1.0 - spline_g(rr / eps)) / (r2 * rr);
            for (int c = 0; c < 3; ++c) a[c] -= m * f * r[c];
          }
    }
    return a;
  }
};

} // namespace kiv::testing_support
