// Gravity: derived constants, softening and Ewald tables, tree walks, force sums,
// local and remote accelerations.
//
// Interaction lists are parallel arrays with room for nterms_max entries each:
//   iterms[n]   node number of the source (body <= nbodsmax < cell)
//   pmass[n]    source mass
//   pquad(n, k) the cell's quad (k = xx, xy, xz, yy, yz); not written for a body
//   dx, dy, dz  target minus source, taken to the nearest periodic image
//   drdotdr[n]  dx^2 + dy^2 + dz^2
// Separations are always nearest-image: each component is wrapped once into
// [-rsize/2, rsize/2], the opening tests use that distance, and the Ewald table
// adds the force of all further images.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "state/kiv_h.hpp"

namespace kiv {

// Quadrupoles of an interaction list by component: the xx of every entry, then the
// xy, ...; component k of entry n is v[k * stride + n]. The force sums read the
// quadrupoles of consecutive entries with plain vector loads.
struct quad_cols {
  double* v = nullptr;
  int32_t stride = nterms_max;
  double& operator()(int32_t n, int k) const { return v[k * stride + n]; }
  const double* col(int k) const { return v + k * stride; }
};

// Derived constants, time variable and the two softening tables.
void init_pars(kiv_h& s);
// Read the Ewald grid and table on pe0 and broadcast rk, then fc.
void init_ew(kiv_h& s);
// fc_pairs from fc. init_ew does it; whoever fills fc in another way must call it
// before the first force sum.
void ewald_pairs(kiv_h& s);
// Accelerations of the resident bodies from this PE's own tree. The walks and sums
// are spread over nthreads threads; every body's sum is formed in the same order
// whatever the count, so the results do not depend on it.
void acc_comp(kiv_h& s, std::string_view mode, int nthreads = kiv_threads);
// Ring exchange adding the forces of all other PEs' bodies (threads as acc_comp).
void acc_ex(kiv_h& s, std::string_view mode, int nthreads = kiv_threads);

// Interaction list of body p (resident, or received when rmt_acc = 1) from this
// PE's tree; the target position goes to pos_comm. A list or a level that overflows
// prints its line and stops the run; with stop = false the walk instead returns
// false at that point and prints nothing (true when the walk is complete), so that
// a pass walking its targets out of order can leave the report to the walk in order.
bool ilist(kiv_h& s, int32_t p, int32_t& nterms, int32_t* iterms, double* pos_comm,
           double* pmass, double* drdotdr, double* dx, double* dy, double* dz,
           quad_cols pquad, bool stop = true);

// Targets walked together by force_block.
constexpr int walk_block = 8;

// The accelerations of the nb <= walk_block bodies p[0 .. nb-1] (resident, or
// received when rmt_acc = 1; group_access = 1) from one walk of the tree shared by
// all of them: bodies close together open mostly the same cells, and each node is
// then tested for the whole block at once. Every target meets its entries in the
// order of its own ilist list and adds their terms to its sums in that order, with
// the operations of force, so each acceleration is the one ilist and force give it,
// bit for bit; the lists themselves are never stored. As force, it replaces acc(p),
// or adds to acc_rmt(p) for a received body. Returns false, printing nothing, when
// the own walk of a target would overflow (ilist with stop = false); the
// accelerations of the block are then incomplete.
bool force_block(kiv_h& s, int32_t nb, const int32_t* p, std::string_view mode);

// The accelerations of the n bodies order[0 .. n-1] + 1 (order: 0-based, a visiting
// order; resident, or received when rmt_acc = 1), walked walk_block at a time with
// force_block and shared out among nthreads threads. skip_grouped leaves out the
// resident bodies a group has already served (mark_bod_gr > 0). When a walk would
// overflow, the threads take no more work and the walks are redone on the calling
// thread for p = 1, 2, ... in increasing order: the first body whose walk overflows
// prints its line and stops the run, once, whatever the visiting order and the
// thread count.
void force_bodies(kiv_h& s, const int32_t* order, int n, bool skip_grouped, int nthreads,
                  std::string_view mode);

// One walk for grouping cell c: far list (separations from the group centre),
// near list (no separations) ending with the nbod_gr bodies of the group itself.
// Its stops, and stop = false, as for ilist; the force pass walks with stop = false
// and leaves the members of a group that overflows to walk alone.
bool ilist_group(kiv_h& s, int32_t c, int32_t& nterms, int32_t& nterms_gr, int32_t& nbod_gr,
                 int32_t* iterms, int32_t* iterms_gr, double* pmass, double* pmass_gr,
                 quad_cols pquad, quad_cols pquad_gr, double* drdotdr_gr,
                 double* dx_gr, double* dy_gr, double* dz_gr, bool stop = true);

// Separations of the list entries iterms[0 .. nterms-1] from the point x, each
// component taken to its nearest image, into dx, dy, dz and drdotdr.
void separations_from(const kiv_h& s, const double* x, int32_t nterms, const int32_t* iterms,
                      double* dx, double* dy, double* dz, double* drdotdr);

// Acceleration of body p from an interaction list. group_access = 0: the
// separations are computed here from pos(p) and acc_g is added; rmt_acc = 0 stores
// into acc(p), rmt_acc = 1 adds to acc_rmt(p).
void force(kiv_h& s, int32_t p, int32_t nterms, const int32_t* iterms, const double* pos_comm,
           double* dx, double* dy, double* dz, double* drdotdr, const double* pmass,
           quad_cols pquad, const double* acc_g, std::string_view mode);

// Far-field acceleration of a group: acc_g += the sum over the far list, at the point
// its separations are measured from (the walk measures them from the group centre;
// acc_comp measures them again from each member before the sum).
void force_group(kiv_h& s, int32_t c, int32_t nterms_gr, const int32_t* iterms_gr,
                 const double* drdotdr_gr, const double* dx_gr, const double* dy_gr,
                 const double* dz_gr, const double* pmass_gr, double* acc_g,
                 quad_cols pquad_gr, std::string_view mode);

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
                   const double* pmass, quad_cols pquad);

// Advice on standard error when a walk outgrows its lists: what the operator can
// change so that the run gets past the stop.
enum class full_list { terms, nodes, group };
inline std::string full_list_advice(full_list what) {
  const std::string terms = "at most " + std::to_string(nterms_max) + " entries (KIV_NTERMS_MAX)";
  const std::string nodes = "at most " + std::to_string(nnodes_max) + " nodes (KIV_NNODES_MAX)";
  if (what == full_list::terms)
    return "an interaction list holds " + terms +
           ": raise OPEN PAR. in the static parameter file, or rebuild with a larger -DKIV_NTERMS_MAX";
  if (what == full_list::nodes)
    return "a level of a tree walk holds " + nodes +
           ": raise OPEN PAR. in the static parameter file, or rebuild with a larger -DKIV_NNODES_MAX";
  return "a group's lists hold " + terms + " and a walk level " + nodes +
         ": lower BODY GRO. in the dynamic parameter file, raise OPEN PAR. in the static one, "
         "or rebuild with larger values";
}

} // namespace kiv
