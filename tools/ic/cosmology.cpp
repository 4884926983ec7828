#include "cosmology.hpp"

#include <cmath>

namespace kiv::ic {

namespace {

constexpr double t_cmb = 2.7255;  // CMB temperature today, K
// Start of the growth integration, deep in matter domination and below the earliest
// expansion factor any output asks for (growth.txt starts at half of a start at
// z < 10000, so at 5e-5 and above).
constexpr double a_first = 1e-5;
constexpr int n_growth = 5000;  // intervals in ln a from a_first to 1 (0.0023 each)

// dlnE/dlna for matter + curvature + cosmological constant.
double dlne_dlna(const cosmo& c, double a) {
  const double e2 = c.omega_m / (a * a * a) + c.omega_k() / (a * a) + c.omega_l;
  return -(1.5 * c.omega_m / (a * a * a) + c.omega_k() / (a * a)) / e2;
}

// Right-hand side of the growth equation in x = ln a, y = (D, dD/dx):
//   D'' + (2 + dlnE/dlna) D' - 3/2 Omega_m(a) D = 0   (e.g. Peebles 1980, sec. 10).
void growth_rhs(const cosmo& c, double x, const double y[2], double f[2]) {
  const double a = std::exp(x);
  const double e = hubble_e(c, a);
  const double om_a = c.omega_m / (a * a * a * e * e);
  f[0] = y[1];
  f[1] = -(2.0 + dlne_dlna(c, a)) * y[1] + 1.5 * om_a * y[0];
}

// Top-hat window in Fourier space, W(x) = 3 (sin x - x cos x) / x^3.
double top_hat(double x) {
  if (x < 1e-4) return 1.0 - x * x / 10.0;
  return 3.0 * (std::sin(x) - x * std::cos(x)) / (x * x * x);
}

}  // namespace

double hubble_e(const cosmo& c, double a) {
  return std::sqrt(c.omega_m / (a * a * a) + c.omega_k() / (a * a) + c.omega_l);
}

// a^3 E^2(a) = Omega_m + Omega_k a + Omega_Lambda a^3 is Omega_m at a = 0 and 1 at
// a = 1; between them it can dip only where its derivative vanishes, at
// a = sqrt(-Omega_k / (3 Omega_Lambda)) (closed and Lambda > 0).
double no_expansion_at(const cosmo& c) {
  if (c.omega_k() >= 0 || c.omega_l <= 0) return 0;
  const double a = std::sqrt(-c.omega_k() / (3.0 * c.omega_l));
  if (a >= 1) return 0;
  return c.omega_m + c.omega_k() * a + c.omega_l * a * a * a > 0 ? 0 : a;
}

// Classical RK4 in ln a from the matter-dominated growing mode D = a.
growth::growth(const cosmo& c) {
  lna0_ = std::log(a_first);
  dlna_ = -lna0_ / n_growth;
  d_.resize(n_growth + 1);
  dp_.resize(n_growth + 1);
  double y[2] = {a_first, a_first};
  d_[0] = y[0];
  dp_[0] = y[1];
  for (int i = 0; i < n_growth; ++i) {
    const double x = lna0_ + i * dlna_, hh = dlna_;
    double k1[2], k2[2], k3[2], k4[2], t[2];
    growth_rhs(c, x, y, k1);
    for (int j = 0; j < 2; ++j) t[j] = y[j] + 0.5 * hh * k1[j];
    growth_rhs(c, x + 0.5 * hh, t, k2);
    for (int j = 0; j < 2; ++j) t[j] = y[j] + 0.5 * hh * k2[j];
    growth_rhs(c, x + 0.5 * hh, t, k3);
    for (int j = 0; j < 2; ++j) t[j] = y[j] + hh * k3[j];
    growth_rhs(c, x + hh, t, k4);
    for (int j = 0; j < 2; ++j) y[j] += hh / 6.0 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
    d_[i + 1] = y[0];
    dp_[i + 1] = y[1];
  }
  const double d1 = d_[n_growth];
  for (int i = 0; i <= n_growth; ++i) {
    d_[i] /= d1;
    dp_[i] /= d1;
  }
}

void growth::locate(double a, int& i, double& t) const {
  double x = (std::log(a) - lna0_) / dlna_;
  if (x < 0) x = 0;
  if (x > n_growth) x = n_growth;
  i = static_cast<int>(x);
  if (i == n_growth) i = n_growth - 1;
  t = x - i;
}

// Cubic Hermite interpolation in ln a, using dD/dlna at both ends of the interval.
double growth::d(double a) const {
  int i;
  double t;
  locate(a, i, t);
  const double h00 = (1 + 2 * t) * (1 - t) * (1 - t), h10 = t * (1 - t) * (1 - t);
  const double h01 = t * t * (3 - 2 * t), h11 = t * t * (t - 1);
  return h00 * d_[i] + h10 * dlna_ * dp_[i] + h01 * d_[i + 1] + h11 * dlna_ * dp_[i + 1];
}

double growth::dd_da(double a) const {
  int i;
  double t;
  locate(a, i, t);
  // Derivative of the Hermite cubic with respect to ln a, then divided by a.
  const double g00 = 6 * t * t - 6 * t, g10 = 3 * t * t - 4 * t + 1;
  const double g01 = -6 * t * t + 6 * t, g11 = 3 * t * t - 2 * t;
  const double dx = (g00 * d_[i] + g01 * d_[i + 1]) / dlna_ + g10 * dp_[i] + g11 * dp_[i + 1];
  return dx / a;
}

// Eisenstein & Hu (1998, ApJ 496, 605), eqs. 26, 28-31: the shape without baryon
// oscillations, with the baryon suppression of the effective shape parameter.
power::power(const cosmo& c) : c_(c) {
  const double om_h2 = c.omega_m * c.h * c.h, ob_h2 = c.omega_b * c.h * c.h;
  const double f_b = c.omega_b / c.omega_m;
  s_ = 44.5 * std::log(9.83 / om_h2) / std::sqrt(1.0 + 10.0 * std::pow(ob_h2, 0.75));
  alpha_g_ = 1.0 - 0.328 * std::log(431.0 * om_h2) * f_b + 0.38 * std::log(22.3 * om_h2) * f_b * f_b;
  amp_ = 1.0;
  const double s8 = sigma_r(8.0);
  amp_ = c.sigma8 * c.sigma8 / (s8 * s8);
}

double power::transfer(double k) const {
  const double theta = t_cmb / 2.7;
  const double ks = k * c_.h * s_;  // k s with k in 1/Mpc
  const double gamma_eff = c_.omega_m * c_.h * (alpha_g_ + (1.0 - alpha_g_) / (1.0 + std::pow(0.43 * ks, 4)));
  const double q = k * theta * theta / gamma_eff;
  const double l0 = std::log(2.0 * std::exp(1.0) + 1.8 * q);
  const double c0 = 14.2 + 731.0 / (1.0 + 62.5 * q);
  return l0 / (l0 + c0 * q * q);
}

// sigma^2(r) = int dlnk k^3 P(k) W(kr)^2 / (2 pi^2), Simpson's rule in ln k.
double power::sigma_r(double r) const {
  const double lk0 = std::log(1e-5), lk1 = std::log(1e3);
  const int n = 8000;
  const double h = (lk1 - lk0) / n;
  double sum = 0;
  for (int i = 0; i <= n; ++i) {
    const double k = std::exp(lk0 + i * h);
    const double f = k * k * k * (*this)(k) * sq(top_hat(k * r));
    sum += f * ((i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2));
  }
  return std::sqrt(sum * h / 3.0 / (2.0 * M_PI * M_PI));
}

}  // namespace kiv::ic
