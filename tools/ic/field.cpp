#include "field.hpp"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <random>

namespace kiv::ic {

namespace {

// Unit-variance Gaussian deviates by the Box-Muller transform, so that a seed
// gives the same field with every C++ library.
class gauss {
 public:
  explicit gauss(std::uint64_t seed) : gen_(seed) {}
  double operator()() {
    if (have_) {
      have_ = false;
      return spare_;
    }
    const double u1 = 1.0 - uniform(), u2 = uniform();  // u1 in (0, 1]
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2 * M_PI * u2);
    have_ = true;
    return r * std::cos(2 * M_PI * u2);
  }

 private:
  double uniform() { return (gen_() >> 11) * 0x1.0p-53; }
  std::mt19937_64 gen_;
  bool have_ = false;
  double spare_ = 0;
};

}  // namespace

displacement zeldovich_field(const power& pk, int n, double box, std::uint64_t seed) {
  const std::size_t nreal = std::size_t(n) * n * n;
  const int nzc = n / 2 + 1;
  const std::size_t ncplx = std::size_t(n) * n * nzc;
  const double volume = box * box * box, kf = 2 * M_PI / box;

  double* real = fftw_alloc_real(nreal);
  fftw_complex* white = fftw_alloc_complex(ncplx);
  fftw_complex* work = fftw_alloc_complex(ncplx);
  fftw_plan fwd = fftw_plan_dft_r2c_3d(n, n, n, real, white, FFTW_ESTIMATE);
  fftw_plan bwd = fftw_plan_dft_c2r_3d(n, n, n, work, real, FFTW_ESTIMATE);

  gauss g(seed);
  for (std::size_t i = 0; i < nreal; ++i) real[i] = g();
  fftw_execute(fwd);

  // delta_k = W_k sqrt(P(k) n^3 / V) gives <|delta_k|^2> = n^6 P(k) / V, i.e. the
  // power P(k) = V <|delta_k / n^3|^2> of the discrete field.
  auto wave = [n, kf](int i) { return kf * (i <= n / 2 ? i : i - n); };
  const bool even = n % 2 == 0;
  displacement out;
  out.n = n;
  out.box = box;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < nzc; ++k) {
          const std::size_t m = (std::size_t(i) * n + j) * nzc + k;
          const double kv[3] = {wave(i), wave(j), kf * k};
          const double k2 = kv[0] * kv[0] + kv[1] * kv[1] + kv[2] * kv[2];
          // The mean and, for even n, the Nyquist planes carry no displacement (their
          // i k factor would not survive the real transform). An odd n has no Nyquist
          // plane: index n/2 is the mode +(n-1)/2 kf, whose partner sits at n/2 + 1.
          if (k2 == 0 || (even && (i == n / 2 || j == n / 2 || k == n / 2))) {
            work[m][0] = work[m][1] = 0;
            continue;
          }
          const std::complex<double> w(white[m][0], white[m][1]);
          const std::complex<double> delta = w * std::sqrt(pk(std::sqrt(k2)) * double(nreal) / volume);
          const std::complex<double> psi = std::complex<double>(0, kv[c] / k2) * delta;
          work[m][0] = psi.real();
          work[m][1] = psi.imag();
        }
    fftw_execute(bwd);
    out.psi[c].resize(nreal);
    for (std::size_t i = 0; i < nreal; ++i) out.psi[c][i] = real[i] / double(nreal);
  }

  fftw_destroy_plan(fwd);
  fftw_destroy_plan(bwd);
  fftw_free(real);
  fftw_free(white);
  fftw_free(work);
  return out;
}

}  // namespace kiv::ic
