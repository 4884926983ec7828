// Gravity: derived constants, softening and Ewald tables, tree walks, force sums,
// local and remote accelerations.
//
// Interaction lists are parallel arrays with room for nterms_max entries each:
//   iterms[n]   node number of the source (body <= nbodsmax < cell)
//   pmass[n]    source mass
//   pquad[n]    the cell's quad (xx, xy, xz, yy, yz); not written for a body
//   dx, dy, dz  target minus source, taken to the nearest periodic image
//   drdotdr[n]  dx^2 + dy^2 + dz^2
// Separations are always nearest-image: each component is wrapped once into
// [-rsize/2, rsize/2], the opening tests use that distance, and the Ewald table
// adds the force of all further images.
#pragma once
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "state/kiv_h.hpp"

namespace kiv {

// Derived constants, time variable and the two softening tables.
void init_pars(kiv_h& s);
// Read the Ewald grid and table on pe0 and broadcast rk, then fc.
void init_ew(kiv_h& s);
// Accelerations of the resident bodies from this PE's own tree. The walks and sums
// are spread over nthreads threads; every body's sum is formed in the same order
// whatever the count, so the results do not depend on it.
void acc_comp(kiv_h& s, std::string_view mode, int nthreads = kiv_threads);
// Ring exchange adding the forces of all other PEs' bodies (threads as acc_comp).
void acc_ex(kiv_h& s, std::string_view mode, int nthreads = kiv_threads);

// Interaction list of body p (resident, or received when rmt_acc = 1) from this
// PE's tree; the target position goes to pos_comm.
void ilist(kiv_h& s, int32_t p, int32_t& nterms, int32_t* iterms, double* pos_comm,
           double* pmass, double* drdotdr, double* dx, double* dy, double* dz,
           double (*pquad)[5]);

// One walk for grouping cell c: far list (separations from the group centre),
// near list (no separations) ending with the nbod_gr bodies of the group itself.
void ilist_group(kiv_h& s, int32_t c, int32_t& nterms, int32_t& nterms_gr, int32_t& nbod_gr,
                 int32_t* iterms, int32_t* iterms_gr, double* pmass, double* pmass_gr,
                 double (*pquad)[5], double (*pquad_gr)[5], double* drdotdr_gr,
                 double* dx_gr, double* dy_gr, double* dz_gr);

// Acceleration of body p from an interaction list. group_access = 0: the
// separations are computed here from pos(p) and acc_g is added; rmt_acc = 0 stores
// into acc(p), rmt_acc = 1 adds to acc_rmt(p).
void force(kiv_h& s, int32_t p, int32_t nterms, const int32_t* iterms, const double* pos_comm,
           double* dx, double* dy, double* dz, double* drdotdr, const double* pmass,
           const double (*pquad)[5], const double* acc_g, std::string_view mode);

// Far-field acceleration of a group at its centre: acc_g += the sum over the far list.
void force_group(kiv_h& s, int32_t c, int32_t nterms_gr, const int32_t* iterms_gr,
                 const double* drdotdr_gr, const double* dx_gr, const double* dy_gr,
                 const double* dz_gr, const double* pmass_gr, double* acc_g,
                 const double (*pquad_gr)[5], std::string_view mode);

// Nearest periodic image of one separation component: a component beyond half the
// box (strictly) is moved by one box edge towards zero. Branch-free: the two
// comparisons become masks (a compiler may otherwise branch on them, and whether a
// source wraps follows no pattern in a walk). The shift is exactly +-lbox or 0.
inline double nearest_image(double d, double lbox, double l2) {
#if defined(__SSE2__)
  const __m128d v = _mm_set_sd(d), edge = _mm_set_sd(lbox);
  const __m128d up = _mm_and_pd(_mm_cmpgt_sd(v, _mm_set_sd(l2)), edge);
  const __m128d down = _mm_and_pd(_mm_cmplt_sd(v, _mm_set_sd(-l2)), edge);
  return _mm_cvtsd_f64(_mm_sub_sd(v, _mm_sub_sd(up, down)));
#else
  return d - lbox * (double(d > l2) - double(d < -l2));
#endif
}

// The three partial sums of one interaction list, as force and force_group use them.
struct list_sums {
  double mono[3];  // softened monopole: -sum A m d
  double corr[3];  // periodic correction: sum s_c m F_c
  double quad[3];  // quadrupole terms of the cell entries (zero without usequad)
};
list_sums sum_list(const kiv_h& s, int32_t nterms, const int32_t* iterms, const double* dx,
                   const double* dy, const double* dz, const double* drdotdr,
                   const double* pmass, const double (*pquad)[5]);

} // namespace kiv
