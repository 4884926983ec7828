// Force summation over an interaction list: softened monopole, cell quadrupoles and
// the periodic (Ewald) correction interpolated in the table.
#include <cmath>
#include <cstddef>

#include <immintrin.h>

#include "gravity/gravity.hpp"
#include "run/error.hpp"

// The comparisons of the clamps would otherwise count as possibly trapping and keep
// GCC from if-converting, hence from vectorising, the per-entry loop. Only the
// assumption about floating-point exceptions changes, not a single result. (Clang
// assumes no trapping by default and has no such pragma.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif
// Included under the same options, so that its pieces inline into the loops here.
#include "gravity/terms.hpp"

namespace kiv {

namespace {

// The sums take a list sum_chunk entries at a time through all their passes, so
// that the per-entry values of a chunk stay in the first-level cache between the
// passes. The totals run on from chunk to chunk in list order.
constexpr int sum_chunk = 64;

// Per-entry scratch of one chunk, reused by every call; nothing here outlives a call.
struct entry_scratch {
  alignas(64) double r[sum_chunk];       // |d|
  alignas(64) double a_soft[sum_chunk];  // A(n): softened 1/r^3
  alignas(64) double p_soft[sum_chunk];  // P(n): softened 1/r
  alignas(64) double a_m[sum_chunk];     // A(n) m(n)
  alignas(64) double qx[sum_chunk];      // quadrupole terms (zero for a body entry)
  alignas(64) double qy[sum_chunk];
  alignas(64) double qz[sum_chunk];
  alignas(64) int32_t inear[sum_chunk];  // positions of the entries within the softening range
  alignas(64) double w00[sum_chunk], w01[sum_chunk];  // wab = wx_a wy_b
  alignas(64) double w10[sum_chunk], w11[sum_chunk];
  alignas(64) int32_t ew_off[sum_chunk];  // first corner pair of the Ewald grid cell in fc_pairs
  alignas(64) double wz0[sum_chunk], wz1[sum_chunk];  // the two weights of the z axis
  alignas(64) double smx[sum_chunk], smy[sum_chunk], smz[sum_chunk];  // sign(d_c) m
};
// One set per thread: the force passes may run several sums at once.
thread_local entry_scratch w;

constexpr int ng = ngrid_ew;
// Lower grid point of an axis, 0-based, kept <= ng - 2 so that both corners exist.
constexpr double top_cell = ng - 2;

// Grid cell and the two weights of one axis: w_lo for point i, w_hi for i + 1. The
// grid is uniform, rk(i) = i / linv (init_ew checks it), so the weights
// 1 - (a - rk(i)) linv and 1 - (rk(i+1) - a) linv are 1 - f and f with f = a linv - i.
// The clamp only guards the table bounds; nearest-image separations use half of it.
inline int ewald_axis(double a, double linv, double& w_lo, double& w_hi) {
  const double ur = a * linv;
  double u = ur < top_cell ? ur : top_cell;  // also catches NaN
  u = u > 0.0 ? u : 0.0;
  const int i = int(u);
  // Beyond the table (a body far outside the box) the weights stop at its last
  // point instead of extrapolating the correction linearly with the distance.
  const double uc = ur < top_cell + 1.0 ? ur : top_cell + 1.0;
  w_hi = uc - i;
  w_lo = 1.0 - w_hi;
  return i;
}

inline double sign_of(double d) { return double(d > 0.0) - double(d < 0.0); }

// out[n] = sqrt(in[n]). std::sqrt keeps a library call for errno on negative input,
// which stops GCC from vectorising any loop that contains it; the square roots are
// therefore taken here, in vector registers.
void sqrt_all(const double* __restrict in, double* __restrict out, int n) {
  int i = 0;
#if defined(__AVX__)
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, _mm256_sqrt_pd(_mm256_loadu_pd(in + i)));
#endif
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, _mm_sqrt_pd(_mm_loadu_pd(in + i)));
  for (; i < n; ++i) out[i] = _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(in[i])));
}

// Per-entry factors A, P, A m, and the Ewald grid cell, axis weights and signed
// masses of entries 0 .. n_all-1. The main loop gathers nothing, so that it
// vectorises; the softening tables are read afterwards for the few entries within
// the softening range, and the eight table corners are combined by mono_and_ewald.
void entry_terms(int n_all, const double* __restrict drdotdr, const double* __restrict r_all,
                 const double* __restrict pmass, const double* __restrict dx,
                 const double* __restrict dy, const double* __restrict dz,
                 const double* __restrict acs, const double* __restrict phs,
                 entry_scratch& __restrict e, double two_eps, double tiny, double one,
                 double linv) {
  double* __restrict a_soft = e.a_soft;
  double* __restrict p_soft = e.p_soft;
  double* __restrict a_m = e.a_m;
  int32_t* __restrict off = e.ew_off;
  double* __restrict wz0 = e.wz0;
  double* __restrict wz1 = e.wz1;
  double* __restrict smx = e.smx;
  double* __restrict smy = e.smy;
  double* __restrict smz = e.smz;
  // Beyond the last interval of the tables (t >= 32767, also NaN) f clamps to 1 and
  // a = 0 acs[32766] + 1 acs[32767] = acs[32767] exactly, likewise b: those entries
  // need no table gather. Every entry gets these values first; the few entries
  // within the softening range are overwritten by the interpolation below.
  const double a_far = acs[nsmooth - 1], b_far = phs[nsmooth - 1];
  int32_t* __restrict near = e.inear;
  int nn = 0;
  double* __restrict w00 = e.w00;
  double* __restrict w01 = e.w01;
  double* __restrict w10 = e.w10;
  double* __restrict w11 = e.w11;
  for (int n = 0; n < n_all; ++n) {
    const double r2 = drdotdr[n];
    const double r = r_all[n];
    const double m = pmass[n];
    const double A = a_far / ((tiny + r) * (r2 + tiny));
    a_soft[n] = A;
    p_soft[n] = b_far / (tiny + r);
    a_m[n] = A * m;

    // Periodic correction, trilinear in the table at |d|, signed per component.
    double wx0, wx1, wy0, wy1;
    const int ix = ewald_axis(std::fabs(dx[n]), linv, wx0, wx1);
    const int iy = ewald_axis(std::fabs(dy[n]), linv, wy0, wy1);
    const int iz = ewald_axis(std::fabs(dz[n]), linv, wz0[n], wz1[n]);
    off[n] = terms::pair_offset(ix, iy, iz);
    smx[n] = sign_of(dx[n]) * m;
    smy[n] = sign_of(dy[n]) * m;
    smz[n] = sign_of(dz[n]) * m;
    w00[n] = wx0 * wy0;
    w01[n] = wx0 * wy1;
    w10[n] = wx1 * wy0;
    w11[n] = wx1 * wy1;
  }
  const double r_near = terms::near_radius(two_eps);
  for (int n = 0; n < n_all; ++n) {
    near[nn] = n;
    nn += r_all[n] < r_near;
  }
  for (int i = 0; i < nn; ++i) {
    const int n = near[i];
    double A, P;
    terms::soft_near(r_all[n], drdotdr[n], acs, phs, two_eps, tiny, one, A, P);
    a_soft[n] = A;
    p_soft[n] = P;
    a_m[n] = A * pmass[n];
  }
}

// Adds the monopole terms -A m d, the correction terms s_c m F_c and, with_quad, the
// quadrupole terms of entries 0 .. n_all-1 to the sums mono, corr and quad, each
// component in list order. F is trilinear over the eight corners of the entry's grid
// cell (terms::cell_correction); with AVX the three components are formed and summed
// side by side, each with the operations of the scalar form, and the fourth lane is
// never stored.
template <bool with_quad>
void mono_and_ewald(int n_all, const double* __restrict fp, const entry_scratch& __restrict e,
                    const double* __restrict dx, const double* __restrict dy,
                    const double* __restrict dz, double* mono, double* corr, double* quad) {
#if defined(__AVX__)
  constexpr int prefetch_ahead = 4;
  __m256d m_sum = _mm256_setr_pd(mono[0], mono[1], mono[2], 0.0);
  __m256d c_sum = _mm256_setr_pd(corr[0], corr[1], corr[2], 0.0);
  __m256d q_sum = _mm256_setr_pd(quad[0], quad[1], quad[2], 0.0);
  for (int n = 0; n < n_all; ++n) {
    // The table is far larger than the core's cache and the corners of successive
    // entries lie apart: ask for the four corner lines of an entry a few ahead.
    terms::prefetch_cell(fp + e.ew_off[n + prefetch_ahead < n_all ? n + prefetch_ahead : n]);
    const __m256d F = terms::cell_correction(fp + e.ew_off[n], e.wz0[n], e.wz1[n], e.w00[n],
                                             e.w01[n], e.w10[n], e.w11[n]);
    const __m256d sm = _mm256_setr_pd(e.smx[n], e.smy[n], e.smz[n], 0.0);
    c_sum = _mm256_add_pd(c_sum, _mm256_mul_pd(sm, F));
    const __m256d d = _mm256_setr_pd(dx[n], dy[n], dz[n], 0.0);
    m_sum = _mm256_sub_pd(m_sum, _mm256_mul_pd(_mm256_set1_pd(e.a_m[n]), d));
    if constexpr (with_quad)
      q_sum = _mm256_add_pd(q_sum, _mm256_setr_pd(e.qx[n], e.qy[n], e.qz[n], 0.0));
  }
  alignas(32) double o[4];
  _mm256_store_pd(o, m_sum);
  mono[0] = o[0], mono[1] = o[1], mono[2] = o[2];
  _mm256_store_pd(o, c_sum);
  corr[0] = o[0], corr[1] = o[1], corr[2] = o[2];
  _mm256_store_pd(o, q_sum);
  quad[0] = o[0], quad[1] = o[1], quad[2] = o[2];
#else
  constexpr int sk = terms::pair_sk, sj = terms::pair_sj, si = terms::pair_si;
  double mx = mono[0], my = mono[1], mz = mono[2], gx = corr[0], gy = corr[1], gz = corr[2];
  double qx = quad[0], qy = quad[1], qz = quad[2];
  for (int n = 0; n < n_all; ++n) {
    const int o = e.ew_off[n];
    const double wz0 = e.wz0[n], wz1 = e.wz1[n];
    const double w00 = e.w00[n], w01 = e.w01[n], w10 = e.w10[n], w11 = e.w11[n];
    double F[3];
    for (int c = 0; c < 3; ++c) {
      const int i0 = o + c;
      F[c] = w00 * (wz0 * fp[i0] + wz1 * fp[i0 + sk]) + w01 * (wz0 * fp[i0 + sj] + wz1 * fp[i0 + sj + sk]) +
             w10 * (wz0 * fp[i0 + si] + wz1 * fp[i0 + si + sk]) +
             w11 * (wz0 * fp[i0 + si + sj] + wz1 * fp[i0 + si + sj + sk]);
    }
    gx += e.smx[n] * F[0];
    gy += e.smy[n] * F[1];
    gz += e.smz[n] * F[2];
    mx -= e.a_m[n] * dx[n];
    my -= e.a_m[n] * dy[n];
    mz -= e.a_m[n] * dz[n];
    if constexpr (with_quad) qx += e.qx[n], qy += e.qy[n], qz += e.qz[n];
  }
  mono[0] = mx, mono[1] = my, mono[2] = mz;
  corr[0] = gx, corr[1] = gy, corr[2] = gz;
  quad[0] = qx, quad[1] = qy, quad[2] = qz;
#endif
}

// Quadrupole terms of entries 0 .. n_all-1 (terms::quad_field).
// Every entry is computed, so that the loop runs over contiguous columns; a body
// entry (whose quadrupole slots hold nothing meaningful) gets exact zeros, which
// leave the list-order sums over the cell entries unchanged.
void quad_terms(int n_all, const int32_t* __restrict iterms, quad_cols pq,
                const double* __restrict dx, const double* __restrict dy,
                const double* __restrict dz, const double* __restrict a_soft,
                const double* __restrict p_soft, double* __restrict qx, double* __restrict qy,
                double* __restrict qz) {
  const double* __restrict c1 = pq.col(0);
  const double* __restrict c2 = pq.col(1);
  const double* __restrict c3 = pq.col(2);
  const double* __restrict c4 = pq.col(3);
  const double* __restrict c5 = pq.col(4);
  for (int n = 0; n < n_all; ++n) {
    const double q1 = c1[n], q2 = c2[n], q3 = c3[n], q4 = c4[n], q5 = c5[n];
    const double ex = dx[n], ey = dy[n], ez = dz[n];
    const double A = a_soft[n], P = p_soft[n];
    double gx, gy, gz;
    terms::quad_field(ex, ey, ez, A, P, q1, q2, q3, q4, q5, gx, gy, gz);
    const bool cell = iterms[n] > nbodsmax;
    qx[n] = cell ? gx : 0.0;
    qy[n] = cell ? gy : 0.0;
    qz[n] = cell ? gz : 0.0;
  }
}

} // namespace

// The innermost loop of the program. For entry n with separation d, r = |d|:
//   A = a(u)/r^3, P = b(u)/r, u = r/eps, with a, b interpolated in acsmooth/phsmooth;
//   monopole    -sum A m d;
//   correction  sum sign(d_c) m F_c(|d_x|,|d_y|,|d_z|), F trilinear in fc
//               (the force of all periodic images beyond the nearest, Hernquist,
//               Bouchet & Suto 1991, eq. 2.14-2.16, tabulated for d >= 0);
//   quadrupole  per cell: -(5/2)(d.Q.d) d / r^7 + Q d / r^5.
// The per-entry loops have no calls or branches so that they vectorise; the sums
// are then formed in list order.
list_sums sum_list(const kiv_h& s, int32_t nterms, const int32_t* __restrict iterms,
                   const double* __restrict dx, const double* __restrict dy,
                   const double* __restrict dz, const double* __restrict drdotdr,
                   const double* __restrict pmass, quad_cols pquad) {
  list_sums out{};
  const double* fp = &s.fc_pairs[0][0][0][0];
  for (int c0 = 0; c0 < nterms; c0 += sum_chunk) {
    const int n = nterms - c0 < sum_chunk ? nterms - c0 : sum_chunk;
    const double *cx = dx + c0, *cy = dy + c0, *cz = dz + c0, *r2 = drdotdr + c0;
    sqrt_all(r2, w.r, n);
    entry_terms(n, r2, w.r, pmass + c0, cx, cy, cz, s.acsmooth, s.phsmooth, w, 2.0 * s.eps,
                s.tiny, s.one, s.linv);
    if (s.usequad) {
      quad_terms(n, iterms + c0, {pquad.v + c0, pquad.stride}, cx, cy, cz, w.a_soft, w.p_soft,
                 w.qx, w.qy, w.qz);
      mono_and_ewald<true>(n, fp, w, cx, cy, cz, out.mono, out.corr, out.quad);
    } else {
      mono_and_ewald<false>(n, fp, w, cx, cy, cz, out.mono, out.corr, out.quad);
    }
  }
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

void separations_from(const kiv_h& s, const double* x, int32_t nterms, const int32_t* iterms,
                      double* dx, double* dy, double* dz, double* drdotdr) {
  const double lbox = s.lbox, l2 = s.l2;
  for (int n = 0; n < nterms; ++n) {
    const int k = iterms[n];
    const double* src = is_cell(k) ? s.pos_cell[cell_ix(k)] : s.pos[body_ix(k)];
    const double ex = nearest_image(x[0] - src[0], lbox, l2);
    const double ey = nearest_image(x[1] - src[1], lbox, l2);
    const double ez = nearest_image(x[2] - src[2], lbox, l2);
    dx[n] = ex, dy[n] = ey, dz[n] = ez;
    drdotdr[n] = ex * ex + ey * ey + ez * ez;
  }
}

// Acceleration of body p from its list; replaces acc(p), or adds to acc_rmt(p) for
// a received body. A group member (group_access = 0) gets its separations from its
// own position here and the group's far field acc_g on top.
void force(kiv_h& s, int32_t p, int32_t nterms, const int32_t* iterms, const double*,
           double* dx, double* dy, double* dz, double* drdotdr, const double* pmass,
           quad_cols pquad, const double* acc_g, std::string_view) {
  if (nterms > nterms_max) error(s, "force error1: overflow", full_list_advice(full_list::terms));

  if (s.group_access == 0)
    separations_from(s, s.pos[body_ix(p)], nterms, iterms, dx, dy, dz, drdotdr);

  const list_sums t = sum_list(s, nterms, iterms, dx, dy, dz, drdotdr, pmass, pquad);
  double total[3];
  for (int c = 0; c < 3; ++c) {
    total[c] = t.mono[c] + t.corr[c] + t.quad[c];
    if (s.group_access == 0) total[c] += acc_g[c];
  }
  if (s.rmt_acc == 0) {
    for (int c = 0; c < 3; ++c) s.acc[body_ix(p)][c] = total[c];
  } else {
    for (int c = 0; c < 3; ++c) s.acc_rmt[body_ix(p)][c] += total[c];
  }
}

// Far field of a group at the point its far-list separations are measured from
// (acc_comp: each member in turn): acc_g += correction, monopole and quadrupole sums
// of the far list.
void force_group(kiv_h& s, int32_t, int32_t nterms_gr, const int32_t* iterms_gr,
                 const double* drdotdr_gr, const double* dx_gr, const double* dy_gr,
                 const double* dz_gr, const double* pmass_gr, double* acc_g,
                 quad_cols pquad_gr, std::string_view) {
  if (nterms_gr < 1) return;
  const list_sums t =
      sum_list(s, nterms_gr, iterms_gr, dx_gr, dy_gr, dz_gr, drdotdr_gr, pmass_gr, pquad_gr);
  for (int c = 0; c < 3; ++c) acc_g[c] += t.corr[c] + t.mono[c] + t.quad[c];
}

} // namespace kiv
