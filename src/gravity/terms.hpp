// Pieces of one interaction's terms shared by the list sum (force) and the block
// sum (force_block): the softening look-up, the quadrupole field and the Ewald
// corner table. Both sums must form every value with the same operations, so that
// an acceleration is the same bit for bit whichever of them computes it.
#pragma once
#include <cstdint>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "state/kiv_h.hpp"

namespace kiv::terms {

// An entry needs the softening tables when t = 32766 r / (2 eps) < 32767. The
// selection radius lies a little beyond that bound, so that no such entry is missed
// whatever the rounding of t; an entry selected past it gets f = 1 in soft_near, the
// far values again.
inline double near_radius(double two_eps) { return two_eps * (32767.0 / 32766.0) * (1.0 + 1e-9); }

// Softened factors of an entry within the softening range, interpolated in the
// tables (entry j at u = 2j/32766): A, the softened 1/r^3, and P, the softened 1/r.
inline void soft_near(double r, double r2, const double* acs, const double* phs, double two_eps,
                      double tiny, double one, double& A, double& P) {
  constexpr double top_soft = nsmooth - 2;  // 32766: the last interval of the tables
  const double t = r * 32766.0 / two_eps;
  double tc = t < top_soft ? t : top_soft;
  tc = tc > 0.0 ? tc : 0.0;
  const int j = int(tc);
  double f = t - j;
  f = f < one ? f : one;
  const double a = (1.0 - f) * acs[j] + f * acs[j + 1];
  const double b = (1.0 - f) * phs[j] + f * phs[j + 1];
  A = a / ((tiny + r) * (r2 + tiny));
  P = b / (tiny + r);
}

// The field of a cell's traceless quadrupole q = (xx, xy, xz, yy, yz), zz = -xx - yy,
// at separation e, from the softened A = 1/r^3 and P = 1/r:
//   g = -(5/2) (e.Q.e) e A P^4 + Q e A P^2.
// One form for a list entry (T = double) and for four targets side by side
// (T = __m256d), so that both sums form every value with the same operations.
template <class T>
inline void quad_field(T ex, T ey, T ez, T A, T P, T q1, T q2, T q3, T q4, T q5, T& gx, T& gy,
                       T& gz) {
  const T B = A * P * P;
  const T C = -5.0 * A * P * P * P * P *
              (((ex * ex - ez * ez) * q1 + (ey * ey - ez * ez) * q4) / 2.0 + ex * ey * q2 +
               ex * ez * q3 + ey * ez * q5);
  gx = ex * C + (q1 * ex + q2 * ey + q3 * ez) * B;
  gy = ey * C + (q2 * ex + q4 * ey + q5 * ez) * B;
  gz = ez * C + (q3 * ex + q5 * ey - (q1 + q4) * ez) * B;
}

// Layout of fc_pairs: 8 values per grid point (i, j, k < ngrid_ew), the k + 1 corner
// 4 values on, the next j and the next i these strides on.
constexpr int pair_sk = 4, pair_sj = 8 * (ngrid_ew - 1), pair_si = 8 * ngrid_ew * (ngrid_ew - 1);

// Position in fc_pairs of the first corner pair of grid cell (ix, iy, iz), 0-based.
inline int32_t pair_offset(int ix, int iy, int iz) {
  return ((ix * ngrid_ew + iy) * (ngrid_ew - 1) + iz) * 8;
}

#if defined(__AVX__)

// Asks for the four 64-byte lines that hold the eight corners of the grid cell
// starting at f, so that they are on their way before the cell is interpolated.
inline void prefetch_cell(const double* f) {
  const char* p = reinterpret_cast<const char*>(f);
  _mm_prefetch(p, _MM_HINT_T0);
  _mm_prefetch(p + 8 * pair_sj, _MM_HINT_T0);
  _mm_prefetch(p + 8 * pair_si, _MM_HINT_T0);
  _mm_prefetch(p + 8 * (pair_si + pair_sj), _MM_HINT_T0);
}

// The correction (x, y, z, 0) trilinear over the eight corners of the grid cell
// starting at f,
//   F = w00 (wz0 f000 + wz1 f001) + w01 (wz0 f010 + wz1 f011)
//     + w10 (wz0 f100 + wz1 f101) + w11 (wz0 f110 + wz1 f111),  wab = wx_a wy_b,
// one aligned vector per corner, the three components side by side.
inline __m256d cell_correction(const double* f, double wz0, double wz1, double w00, double w01,
                               double w10, double w11) {
  const __m256d z0 = _mm256_set1_pd(wz0), z1 = _mm256_set1_pd(wz1);
  auto pair = [&](const double* p) {
    return _mm256_add_pd(_mm256_mul_pd(z0, _mm256_load_pd(p)),
                         _mm256_mul_pd(z1, _mm256_load_pd(p + pair_sk)));
  };
  __m256d v = _mm256_mul_pd(_mm256_set1_pd(w00), pair(f));
  v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_set1_pd(w01), pair(f + pair_sj)));
  v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_set1_pd(w10), pair(f + pair_si)));
  return _mm256_add_pd(v, _mm256_mul_pd(_mm256_set1_pd(w11), pair(f + pair_si + pair_sj)));
}

#endif

} // namespace kiv::terms
