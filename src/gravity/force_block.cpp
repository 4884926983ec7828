// Accelerations of a block of target bodies from one shared walk of the tree, each
// target's terms summed as the walk lists them.
#include <bit>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "gravity/gravity.hpp"
#include "gravity/pass_lists.hpp"
#include "gravity/spread.hpp"
#include "gravity/terms.hpp"
#include "gravity/walk.hpp"
#include "run/error.hpp"

namespace kiv {

namespace {

constexpr int bodies_per_block = 32;  // targets claimed at a time by a thread of a pass

// The single walk and sum of every target of the block: used when a list or a level
// of the shared walk would overflow, so that only a target whose own walk overflows
// counts as one (the shared level holds the cells opened for any of the targets), and
// by builds without AVX. False at the first target whose walk would stop.
bool single_targets(kiv_h& s, int32_t nb, const int32_t* p, std::string_view mode) {
  thread_local std::unique_ptr<pass_lists> own;
  if (!own) own = std::make_unique<pass_lists>();
  pass_lists& L = *own;
  for (int t = 0; t < nb; ++t) {
    int32_t nterms = 0;
    if (!L.walk(s, p[t], nterms, false)) return false;
    force(s, p[t], nterms, L.iterms.data(), L.pos_comm, L.dx.data(), L.dy.data(), L.dz.data(),
          L.drdotdr.data(), L.pmass.data(), L.quad(), nullptr, mode);
  }
  return true;
}

#if defined(__AVX__)

static_assert(walk_block == 8, "a block is two vectors of four targets");

// A level of the shared walk: the nodes that are on the level for at least one
// target, each with the bit set of the targets for which it is (its parent was
// opened for them); then the cells opened for at least one target, each with the
// bit set of those targets. A node is met at most once per level, so a level holds
// at most every node of the tree.
struct block_level {
  std::vector<int32_t> node, node_mask, opened, opened_mask;
  block_level()
      : node(nbodsmax + ncells), node_mask(nbodsmax + ncells), opened(ncells),
        opened_mask(ncells) {}
};
thread_local block_level lv;

// Nearest-image separations and squared distances of the targets (x, y, z) from
// one source, target by target in the lanes: the operations of nearest_image and of
// the single walk, so every value equals the one a single walk computes.
struct separations {
  alignas(32) double ex[walk_block], ey[walk_block], ez[walk_block], r2[walk_block];
};

// nearest_image of four separation components.
struct wrapper {
  __m256d edge, hi, lo;
  wrapper(double lbox, double l2)
      : edge(_mm256_set1_pd(lbox)), hi(_mm256_set1_pd(l2)), lo(_mm256_set1_pd(-l2)) {}
  __m256d operator()(__m256d v) const {
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(v, hi, _CMP_GT_OQ), edge);
    const __m256d down = _mm256_and_pd(_mm256_cmp_pd(v, lo, _CMP_LT_OQ), edge);
    return _mm256_sub_pd(v, _mm256_sub_pd(up, down));
  }
};

inline uint32_t separate(const double* tx, const double* ty, const double* tz,
                         const double* src, double lbox, double l2, double crit,
                         separations& d) {
  const wrapper wrap(lbox, l2);
  const __m256d c = _mm256_set1_pd(crit);
  const __m256d s0 = _mm256_set1_pd(src[0]), s1 = _mm256_set1_pd(src[1]),
                s2 = _mm256_set1_pd(src[2]);
  uint32_t closer = 0;
  for (int t = 0; t < walk_block; t += 4) {
    const __m256d ex = wrap(_mm256_sub_pd(_mm256_load_pd(tx + t), s0));
    const __m256d ey = wrap(_mm256_sub_pd(_mm256_load_pd(ty + t), s1));
    const __m256d ez = wrap(_mm256_sub_pd(_mm256_load_pd(tz + t), s2));
    const __m256d r2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ex, ex), _mm256_mul_pd(ey, ey)),
                                     _mm256_mul_pd(ez, ez));
    _mm256_store_pd(d.ex + t, ex);
    _mm256_store_pd(d.ey + t, ey);
    _mm256_store_pd(d.ez + t, ez);
    _mm256_store_pd(d.r2 + t, r2);
    closer |= uint32_t(_mm256_movemask_pd(_mm256_cmp_pd(r2, c, _CMP_LT_OQ))) << t;
  }
  return closer;
}

// The targets inside the closed cube of half edge `half` around the geometric
// centre g: the operations of walk::inside_cell, lane by lane.
inline uint32_t inside(const double* tx, const double* ty, const double* tz, const double* g,
                       double lbox, double l2, double half) {
  const wrapper wrap(lbox, l2);
  const __m256d hv = _mm256_set1_pd(half), sign = _mm256_set1_pd(-0.0);
  const __m256d g0 = _mm256_set1_pd(g[0]), g1 = _mm256_set1_pd(g[1]), g2 = _mm256_set1_pd(g[2]);
  auto within = [&](const double* t, __m256d gc) {
    const __m256d a = _mm256_andnot_pd(sign, wrap(_mm256_sub_pd(_mm256_load_pd(t), gc)));
    return _mm256_cmp_pd(a, hv, _CMP_LE_OQ);
  };
  uint32_t in = 0;
  for (int t = 0; t < walk_block; t += 4) {
    const __m256d m = _mm256_and_pd(_mm256_and_pd(within(tx + t, g0), within(ty + t, g1)),
                                    within(tz + t, g2));
    in |= uint32_t(_mm256_movemask_pd(m)) << t;
  }
  return in;
}

// The three sums of every target of the block (lane t is target t), as sum_list
// forms them for one list: softened monopole, periodic correction, quadrupoles.
struct lane_sums {
  __m256d mono[3][2], corr[3][2], quad[3][2];
};

// The constants of the terms, as vectors.
struct term_consts {
  __m256d tiny, a_far, b_far, r_near, linv, top_cell, top_cell1, one, zero, sign;
  const double* acs;
  const double* phs;
  const double* fp;  // fc_pairs
  double two_eps, tiny_s, one_s;
  bool usequad;
};

// All-ones lanes for the set bits of a 4-bit mask.
alignas(32) const int64_t lane_masks[16][4] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},
    {0, 0, -1, 0},  {-1, 0, -1, 0},  {0, -1, -1, 0},  {-1, -1, -1, 0},
    {0, 0, 0, -1},  {-1, 0, 0, -1},  {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};

inline __m256d lanes_of(uint32_t bits4) {
  return _mm256_load_pd(reinterpret_cast<const double*>(lane_masks[bits4]));
}

// Calls f(h, lanes) for each half h of the block that has targets in `listed`, with
// the 4-bit set of those targets.
template <class F>
inline void each_half(uint32_t listed, F&& f) {
  for (int h = 0; h < 2; ++h) {
    const uint32_t lanes = (listed >> (4 * h)) & 0xFu;
    if (lanes != 0) f(h, lanes);
  }
}

// The Ewald grid cell and the two weights of one axis for four separations: the
// operations of ewald_axis in force.cpp, lane by lane.
inline __m128i ewald_axis4(__m256d a, const term_consts& k, __m256d& w_lo, __m256d& w_hi) {
  const __m256d ur = _mm256_mul_pd(a, k.linv);
  const __m256d u = _mm256_max_pd(_mm256_min_pd(ur, k.top_cell), k.zero);
  const __m128i i = _mm256_cvttpd_epi32(u);
  const __m256d uc = _mm256_min_pd(ur, k.top_cell1);
  w_hi = _mm256_sub_pd(uc, _mm256_cvtepi32_pd(i));
  w_lo = _mm256_sub_pd(k.one, w_hi);
  return i;
}

inline __m256d sign_of4(__m256d d, const term_consts& k) {
  return _mm256_sub_pd(_mm256_and_pd(_mm256_cmp_pd(d, k.zero, _CMP_GT_OQ), k.one),
                       _mm256_and_pd(_mm256_cmp_pd(d, k.zero, _CMP_LT_OQ), k.one));
}

// The table look-up of one source's correction terms for the four targets of a
// half, lane by lane: the first corner pair of the grid cell in fc_pairs, the two z
// weights and the four xy weight products.
struct ewald_setup {
  alignas(32) double z0[4], z1[4], w00[4], w01[4], w10[4], w11[4];
  alignas(16) int32_t of[4];
};

inline void ewald_prepare(const term_consts& k, int h, const separations& d, ewald_setup& e) {
  const int o = 4 * h;
  __m256d wx0, wx1, wy0, wy1, wz0, wz1;
  const __m128i ix = ewald_axis4(_mm256_andnot_pd(k.sign, _mm256_load_pd(d.ex + o)), k, wx0, wx1);
  const __m128i iy = ewald_axis4(_mm256_andnot_pd(k.sign, _mm256_load_pd(d.ey + o)), k, wy0, wy1);
  const __m128i iz = ewald_axis4(_mm256_andnot_pd(k.sign, _mm256_load_pd(d.ez + o)), k, wz0, wz1);
  // terms::pair_offset, lane by lane.
  constexpr int ng = ngrid_ew;
  __m128i off = _mm_add_epi32(_mm_mullo_epi32(ix, _mm_set1_epi32(ng)), iy);
  off = _mm_add_epi32(_mm_mullo_epi32(off, _mm_set1_epi32(ng - 1)), iz);
  _mm_store_si128(reinterpret_cast<__m128i*>(e.of), _mm_slli_epi32(off, 3));
  _mm256_store_pd(e.z0, wz0);
  _mm256_store_pd(e.z1, wz1);
  _mm256_store_pd(e.w00, _mm256_mul_pd(wx0, wy0));
  _mm256_store_pd(e.w01, _mm256_mul_pd(wx0, wy1));
  _mm256_store_pd(e.w10, _mm256_mul_pd(wx1, wy0));
  _mm256_store_pd(e.w11, _mm256_mul_pd(wx1, wy1));
}

// The periodic correction of one source for the four targets of a half: trilinear
// in the table at |d|, one vector per component (x, y, z of targets 0-3).
inline void correction4(const term_consts& k, const ewald_setup& ew, __m256d* Fc) {
  __m256d F[4];
  for (int j = 0; j < 4; ++j)
    F[j] = terms::cell_correction(k.fp + ew.of[j], ew.z0[j], ew.z1[j], ew.w00[j], ew.w01[j],
                                  ew.w10[j], ew.w11[j]);
  // F[j] holds (x, y, z, 0) of target j: transpose to one vector per component.
  const __m256d t0 = _mm256_unpacklo_pd(F[0], F[1]), t1 = _mm256_unpackhi_pd(F[0], F[1]);
  const __m256d t2 = _mm256_unpacklo_pd(F[2], F[3]), t3 = _mm256_unpackhi_pd(F[2], F[3]);
  Fc[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  Fc[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  Fc[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
}

// The softened factors of one source for the four targets of a half: A, the
// softened 1/r^3, and P, the softened 1/r (the tables within the softening range of
// the targets in `lanes`).
inline void soft_factors(const term_consts& k, int h, uint32_t lanes, const separations& d,
                         __m256d& A, __m256d& P) {
  const int o = 4 * h;
  const __m256d r2 = _mm256_load_pd(d.r2 + o);
  const __m256d r = _mm256_sqrt_pd(r2);
  const __m256d tr = _mm256_add_pd(k.tiny, r);
  A = _mm256_div_pd(k.a_far, _mm256_mul_pd(tr, _mm256_add_pd(r2, k.tiny)));
  P = _mm256_div_pd(k.b_far, tr);

  // Within the softening range the factors come from the tables (few entries).
  const uint32_t near = uint32_t(_mm256_movemask_pd(_mm256_cmp_pd(r, k.r_near, _CMP_LT_OQ))) & lanes;
  if (near != 0) {
    alignas(32) double a4[4], p4[4], r4[4], r24[4];
    _mm256_store_pd(a4, A);
    _mm256_store_pd(p4, P);
    _mm256_store_pd(r4, r);
    _mm256_store_pd(r24, r2);
    for (uint32_t bits = near; bits != 0; bits &= bits - 1) {
      const int j4 = std::countr_zero(bits);
      terms::soft_near(r4[j4], r24[j4], k.acs, k.phs, k.two_eps, k.tiny_s, k.one_s, a4[j4],
                       p4[j4]);
    }
    A = _mm256_load_pd(a4);
    P = _mm256_load_pd(p4);
  }
}

// Adds the terms of one source (mass m, quadrupole q or none for a body) to the
// sums of the four targets of half h whose bits are set in `lanes`, with every
// per-entry value formed by the operations of sum_list, so that each target's sums
// equal those of its own list entry by entry. The other lanes keep their sums
// unchanged (a blend, not an addition of zero). A and P come from soft_factors, the
// correction Fc from correction4.
inline void add_source(const term_consts& k, int h, uint32_t lanes, double m, const double* q,
                       const separations& d, __m256d A, __m256d P, const __m256d* Fc,
                       lane_sums& S) {
  const int o = 4 * h;
  const __m256d ex = _mm256_load_pd(d.ex + o), ey = _mm256_load_pd(d.ey + o),
                ez = _mm256_load_pd(d.ez + o);
  const __m256d on = lanes_of(lanes);
  const __m256d mv = _mm256_set1_pd(m);
  const __m256d am = _mm256_mul_pd(A, mv);

  // Monopole: sum - A m d.
  const __m256d e[3] = {ex, ey, ez};
  for (int c = 0; c < 3; ++c)
    S.mono[c][h] = _mm256_blendv_pd(S.mono[c][h], _mm256_sub_pd(S.mono[c][h], _mm256_mul_pd(am, e[c])), on);

  // Quadrupole of a cell.
  if (q != nullptr && k.usequad) {
    const __m256d q1 = _mm256_set1_pd(q[0]), q2 = _mm256_set1_pd(q[1]), q3 = _mm256_set1_pd(q[2]),
                  q4 = _mm256_set1_pd(q[3]), q5 = _mm256_set1_pd(q[4]);
    __m256d g[3];
    terms::quad_field(ex, ey, ez, A, P, q1, q2, q3, q4, q5, g[0], g[1], g[2]);
    for (int c = 0; c < 3; ++c)
      S.quad[c][h] = _mm256_blendv_pd(S.quad[c][h], _mm256_add_pd(S.quad[c][h], g[c]), on);
  }

  // Periodic correction (interpolated beforehand by correction4), signed per component.
  for (int c = 0; c < 3; ++c) {
    const __m256d sm = _mm256_mul_pd(sign_of4(e[c], k), mv);
    S.corr[c][h] = _mm256_blendv_pd(S.corr[c][h], _mm256_add_pd(S.corr[c][h], _mm256_mul_pd(sm, Fc[c])), on);
  }
}

#endif

} // namespace

#if defined(__AVX__)

// One breadth-first walk for up to walk_block targets. On every level each node is
// tested for all targets at once; it is on a target's level when its parent was
// opened for that target, and there it is listed or opened exactly as the single
// walk would. A target's nodes keep the order of the shared level (the children of
// the opened cells, all first children first), which is the order of its own walk,
// so each target meets its entries in the order of the list ilist would give it, and
// their terms are added to its sums in that order as they are met.
bool force_block(kiv_h& s, int32_t nb, const int32_t* p, std::string_view mode) {
  if (nb <= 0) return true;
  lane_sums S;
  for (int c = 0; c < 3; ++c)
    for (int h = 0; h < 2; ++h)
      S.mono[c][h] = S.corr[c][h] = S.quad[c][h] = _mm256_setzero_pd();

  const bool remote = s.rmt_acc == 1;
  // A PE without bodies still serves the ring: its root has no mass and no centre
  // (0/0), and contributes nothing rather than a NaN.
  if (s.nb_res_loc[s.me] > 0) {
    // Unused lanes of a partial block repeat the first target; no node is ever on
    // their level.
    alignas(32) double tx[walk_block], ty[walk_block], tz[walk_block];
    for (int t = 0; t < walk_block; ++t) {
      const int b = body_ix(p[t < nb ? t : 0]);
      const double* x = remote ? s.pos_rmt[b] : s.pos[b];
      tx[t] = x[0], ty[t] = x[1], tz[t] = x[2];
    }
    term_consts k;
    k.tiny = _mm256_set1_pd(s.tiny);
    k.a_far = _mm256_set1_pd(s.acsmooth[nsmooth - 1]);
    k.b_far = _mm256_set1_pd(s.phsmooth[nsmooth - 1]);
    k.two_eps = 2.0 * s.eps;
    k.r_near = _mm256_set1_pd(terms::near_radius(k.two_eps));
    k.linv = _mm256_set1_pd(s.linv);
    k.top_cell = _mm256_set1_pd(ngrid_ew - 2);
    k.top_cell1 = _mm256_set1_pd(ngrid_ew - 1);
    k.one = _mm256_set1_pd(1.0);
    k.zero = _mm256_setzero_pd();
    k.sign = _mm256_set1_pd(-0.0);
    k.acs = s.acsmooth;
    k.phs = s.phsmooth;
    k.fp = &s.fc_pairs[0][0][0][0];
    k.tiny_s = s.tiny;
    k.one_s = s.one;
    k.usequad = s.usequad;

    const double lbox = s.lbox, l2 = s.l2, mbody = s.mass_read;
    block_level& w = lv;
    int32_t* __restrict node = w.node.data();
    int32_t* __restrict node_mask = w.node_mask.data();
    int32_t* __restrict opened = w.opened.data();
    int32_t* __restrict opened_mask = w.opened_mask.data();
    // Entries per target so far, lane by lane: the single walk's list lengths.
    __m256i count[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    struct met_node {
      separations d;
      ewald_setup ew[2];
      __m256d F[2][3], A[2], P[2];
      uint32_t listed;
      double m;
      const double* q;
    } met[4];

    // The walk, compiled with and without the test of the cells around or next to a
    // target: below tol = 1/sqrt(3) it is skipped, and the walk is the plain one.
    auto walk_levels = [&](auto containing) {
      node[0] = s.root;
      node_mask[0] = int32_t((1u << nb) - 1u);
      int32_t nnodes = 1;
      for (int l = 1; nnodes >= 1; ++l) {
        const double crit = walk::crit_of(s, l);
        const double reach = walk::open_reach(s, l);
        int32_t nopen = 0;
        // Meeting a node tests it and locates its grid cells in the table; then its
        // softened factors are formed, then its periodic correction read from the table.
        auto meet = [&](int i, met_node& x) {
          const int32_t kn = node[i];
          const uint32_t on = uint32_t(node_mask[i]);
          x.listed = on;
          x.m = mbody;
          x.q = nullptr;  // a cell's quadrupole, none for a body
          if (is_cell(kn)) {
            const int c = cell_ix(kn);
            uint32_t closer = separate(tx, ty, tz, s.pos_cell[c], lbox, l2, crit, x.d) & on;
            if constexpr (decltype(containing)::value)
              if ((on & ~closer) != 0)
                closer |= inside(tx, ty, tz, s.centre_cell[c], lbox, l2, reach) & on;
            if (closer != 0) {
              opened[nopen] = c;
              opened_mask[nopen++] = int32_t(closer);
            }
            x.listed = on & ~closer;
            x.m = s.mass_cell[c];
            x.q = s.quad[c];
          } else {
            separate(tx, ty, tz, s.pos[body_ix(kn)], lbox, l2, 0.0, x.d);
          }
          each_half(x.listed, [&](int h, uint32_t) { ewald_prepare(k, h, x.d, x.ew[h]); });
        };
        auto factors = [&](met_node& x) {
          each_half(x.listed, [&](int h, uint32_t lanes) { soft_factors(k, h, lanes, x.d, x.A[h], x.P[h]); });
        };
        auto interpolate = [&](met_node& x) {
          each_half(x.listed, [&](int h, uint32_t) { correction4(k, x.ew[h], x.F[h]); });
        };
        // Four nodes in flight: node i + 3 is met, i + 2 gets its factors, i + 1 its
        // correction, and node i is summed. Their chains of dependent operations
        // (square root, divisions, table reads) are independent, so the core works on
        // them side by side: while one node waits for its table lines, the others are
        // computed.
        for (int i = 0; i < 3 && i < nnodes; ++i) meet(i, met[i]);
        for (int i = 0; i < 2 && i < nnodes; ++i) factors(met[i]);
        interpolate(met[0]);
        for (int i = 0; i < nnodes; ++i) {
          if (i + 3 < nnodes) meet(i + 3, met[(i + 3) & 3]);
          if (i + 2 < nnodes) factors(met[(i + 2) & 3]);
          if (i + 1 < nnodes) interpolate(met[(i + 1) & 3]);
          const met_node& x = met[i & 3];
          each_half(x.listed, [&](int h, uint32_t lanes) {
            count[h] = _mm256_sub_epi64(count[h], _mm256_castpd_si256(lanes_of(lanes)));
            add_source(k, h, lanes, x.m, x.q, x.d, x.A[h], x.P[h], x.F[h], S);
          });
        }
        alignas(32) int64_t n_of[walk_block];
        _mm256_store_si256(reinterpret_cast<__m256i*>(n_of), count[0]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(n_of + 4), count[1]);
        bool full = false;
        for (int t = 0; t < walk_block; ++t) full |= n_of[t] > nterms_max;
        // A list or the next level would overflow: the targets' own walks tell whether
        // one of them does.
        if (full || 8 * nopen > nnodes_max) return false;
        nnodes = walk::next_level(s, opened, opened_mask, nopen, node, node_mask);
      }
      return true;
    };
    const bool whole = walk::opens_containing(s) ? walk_levels(std::true_type{})
                                                 : walk_levels(std::false_type{});
    if (!whole) return single_targets(s, nb, p, mode);
  }

  // The acceleration as force forms it from the three sums.
  alignas(32) double mono[3][walk_block], corr[3][walk_block], quad[3][walk_block];
  for (int c = 0; c < 3; ++c)
    for (int h = 0; h < 2; ++h) {
      _mm256_store_pd(mono[c] + 4 * h, S.mono[c][h]);
      _mm256_store_pd(corr[c] + 4 * h, S.corr[c][h]);
      _mm256_store_pd(quad[c] + 4 * h, S.quad[c][h]);
    }
  for (int t = 0; t < nb; ++t) {
    const int b = body_ix(p[t]);
    for (int c = 0; c < 3; ++c) {
      const double total = mono[c][t] + corr[c][t] + quad[c][t];
      if (remote)
        s.acc_rmt[b][c] += total;
      else
        s.acc[b][c] = total;
    }
  }
  return true;
}

#else

bool force_block(kiv_h& s, int32_t nb, const int32_t* p, std::string_view mode) {
  return single_targets(s, nb, p, mode);
}

#endif

namespace {

// The bodies order[b0 .. b1-1] + 1, walk_block at a time; false as soon as a walk
// would overflow.
bool force_targets(kiv_h& s, const int32_t* order, int b0, int b1, bool skip_grouped,
                   std::string_view mode) {
  int32_t p[walk_block];
  for (int j = b0; j < b1;) {
    int nb = 0;
    for (; j < b1 && nb < walk_block; ++j)
      if (!skip_grouped || s.mark_bod_gr[order[j]] <= 0) p[nb++] = order[j] + 1;
    if (nb == 0) break;
    if (!force_block(s, nb, p, mode)) return false;
  }
  return true;
}

// The walks of the pass's n bodies for p = 1, 2, ... on this thread, each of which
// stops the run when it overflows: some walk does (the pass found it), and the first
// in this order reports it.
[[noreturn]] void stop_at_first_overflow(kiv_h& s, int n, bool skip_grouped) {
  auto L = std::make_unique<pass_lists>();
  for (int32_t p = 1; p <= n; ++p) {
    if (skip_grouped && s.mark_bod_gr[body_ix(p)] > 0) continue;
    int32_t nterms = 0;
    L->walk(s, p, nterms);
  }
  fatal("force pass: an overflowing walk did not overflow again in increasing order");
}

} // namespace

void force_bodies(kiv_h& s, const int32_t* order, int n, bool skip_grouped, int nthreads,
                  std::string_view mode) {
  const bool done = spread(n, nthreads, bodies_per_block, [&](int, int b0, int b1) {
    return force_targets(s, order, b0, b1, skip_grouped, mode);
  });
  if (!done) stop_at_first_overflow(s, n, skip_grouped);
}

} // namespace kiv
