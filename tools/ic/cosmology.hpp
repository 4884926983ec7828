// Background cosmology, linear growth and the linear power spectrum used by kiv-ic.
#pragma once
#include <cmath>
#include <vector>

namespace kiv::ic {

struct cosmo {
  double omega_m = 0.3;    // matter density today
  double omega_l = 0.7;    // cosmological constant today
  double omega_b = 0.045;  // baryons (only shape the transfer function)
  double h = 0.7;          // H0 / (100 km/s/Mpc)
  double n_s = 0.96;       // primordial spectral index
  double sigma8 = 0.8;     // rms of the linear density in top-hat spheres of 8 Mpc/h at z = 0
  double omega_k() const { return 1.0 - omega_m - omega_l; }
};

// E(a) = H(a)/H0 for matter + curvature + cosmological constant.
double hubble_e(const cosmo& c, double a);

// The scale factor in (0, 1] at which H^2 is smallest when it is not positive there
// (the universe would not expand from the big bang to today), else 0; for
// Omega_m > 0 and Omega_Lambda >= 0.
double no_expansion_at(const cosmo& c);

// Linear growth factor of the growing mode, tabulated on a grid in ln a and
// normalised to D(1) = 1; D(a) and dD/da are interpolated from the table.
class growth {
 public:
  explicit growth(const cosmo& c);
  double d(double a) const;
  double dd_da(double a) const;

 private:
  double lna0_, dlna_;
  std::vector<double> d_, dp_;  // D and dD/da at the grid points
  void locate(double a, int& i, double& t) const;
};

// Linear power spectrum today, P(k) in (Mpc/h)^3 for k in h/Mpc, normalised to sigma8.
class power {
 public:
  explicit power(const cosmo& c);
  double transfer(double k) const;  // Eisenstein & Hu (1998) no-wiggle form
  double operator()(double k) const { return amp_ * std::pow(k, c_.n_s) * sq(transfer(k)); }
  double sigma_r(double r) const;   // rms in top-hat spheres of radius r (Mpc/h), with amp_

 private:
  static double sq(double x) { return x * x; }
  cosmo c_;
  double amp_ = 1.0;
  double s_, alpha_g_;  // sound horizon (Mpc) and baryon suppression of the shape
};

}  // namespace kiv::ic
