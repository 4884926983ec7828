// Interaction lists of a block of target bodies from one shared walk of the tree.
#include <bit>
#include <vector>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "gravity/gravity.hpp"
#include "gravity/walk.hpp"

namespace kiv {

namespace {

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

// Nearest-image separations and squared distances of the walk_block targets
// (x, y, z) from one source: the operations of nearest_image and of the single
// walk, lane by lane, so every value equals the one a single walk computes.
struct separations {
  alignas(32) double ex[walk_block], ey[walk_block], ez[walk_block], r2[walk_block];
};

static_assert(walk_block < 32, "targets of a block are bits of a 32-bit mask");

inline uint32_t separate(const double* tx, const double* ty, const double* tz,
                         const double* src, double lbox, double l2, double crit,
                         separations& d) {
#if defined(__AVX__)
  static_assert(walk_block % 4 == 0);
  const __m256d edge = _mm256_set1_pd(lbox), hi = _mm256_set1_pd(l2),
                lo = _mm256_set1_pd(-l2), c = _mm256_set1_pd(crit);
  const __m256d s0 = _mm256_set1_pd(src[0]), s1 = _mm256_set1_pd(src[1]),
                s2 = _mm256_set1_pd(src[2]);
  auto wrap = [&](__m256d v) {
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(v, hi, _CMP_GT_OQ), edge);
    const __m256d down = _mm256_and_pd(_mm256_cmp_pd(v, lo, _CMP_LT_OQ), edge);
    return _mm256_sub_pd(v, _mm256_sub_pd(up, down));
  };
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
#else
  uint32_t closer = 0;
  for (int t = 0; t < walk_block; ++t) {
    const double ex = nearest_image(tx[t] - src[0], lbox, l2);
    const double ey = nearest_image(ty[t] - src[1], lbox, l2);
    const double ez = nearest_image(tz[t] - src[2], lbox, l2);
    d.ex[t] = ex, d.ey[t] = ey, d.ez[t] = ez;
    d.r2[t] = ex * ex + ey * ey + ez * ez;
    closer |= uint32_t(d.r2[t] < crit) << t;
  }
  return closer;
#endif
}

// The single walk for every target of the block: used when a list or a level of
// the shared walk would overflow, so that the overflow is reported exactly as for
// that body alone.
void single_walks(kiv_h& s, int32_t nb, const int32_t* p, block_lists& L) {
  double pos_comm[3];
  for (int t = 0; t < nb; ++t)
    ilist(s, p[t], L.nterms[t], L.iterms(t), pos_comm, L.pmass(t), L.drdotdr(t), L.dx(t),
          L.dy(t), L.dz(t), L.quad(t));
}

} // namespace

block_lists::block_lists()
    : iterms_(walk_block * nterms_max), pmass_(walk_block * nterms_max),
      drdotdr_(walk_block * nterms_max), dx_(walk_block * nterms_max),
      dy_(walk_block * nterms_max), dz_(walk_block * nterms_max),
      pquad_(5 * walk_block * nterms_max) {}

// One breadth-first walk for up to walk_block targets. On every level each node is
// tested for all targets at once; it is on a target's level when its parent was
// opened for that target, and there it is listed or opened exactly as the single
// walk would. A target's nodes keep the order of the shared level (the children of
// the opened cells, all first children first), which is the order of its own walk,
// so each target gets exactly the list ilist would give it.
void ilist_block(kiv_h& s, int32_t nb, const int32_t* p, block_lists& L) {
  for (int t = 0; t < walk_block; ++t) L.nterms[t] = 0;
  if (nb <= 0 || s.nb_res_loc[s.me] == 0) return;
  // Unused lanes of a partial block repeat the first target; no node is ever on
  // their level.
  const bool remote = s.rmt_acc == 1;
  alignas(32) double tx[walk_block], ty[walk_block], tz[walk_block];
  for (int t = 0; t < walk_block; ++t) {
    const int b = body_ix(p[t < nb ? t : 0]);
    const double* x = remote ? s.pos_rmt[b] : s.pos[b];
    tx[t] = x[0], ty[t] = x[1], tz[t] = x[2];
  }

  const double lbox = s.lbox, l2 = s.l2, mbody = s.mass_read;
  block_level& w = lv;
  int32_t* __restrict node = w.node.data();
  int32_t* __restrict node_mask = w.node_mask.data();
  int32_t* __restrict opened = w.opened.data();
  int32_t* __restrict opened_mask = w.opened_mask.data();
  int32_t nt[walk_block] = {};
  separations d;
  // Target t's entry n is at t * nterms_max + n of these.
  int32_t* __restrict l_iterms = L.iterms(0);
  double* __restrict l_dx = L.dx(0);
  double* __restrict l_dy = L.dy(0);
  double* __restrict l_dz = L.dz(0);
  double* __restrict l_r2 = L.drdotdr(0);
  double* __restrict l_m = L.pmass(0);
  double* __restrict l_q = L.quad(0).v;
  constexpr int qstride = walk_block * nterms_max;  // between quadrupole components

  node[0] = s.root;
  node_mask[0] = int32_t((1u << nb) - 1u);
  int32_t nnodes = 1;
  for (int l = 1; nnodes >= 1; ++l) {
    const double crit = walk::crit_of(s, l);
    int32_t nopen = 0;
    bool full = false;
    for (int i = 0; i < nnodes; ++i) {
      const int32_t k = node[i];
      const uint32_t on = uint32_t(node_mask[i]);
      uint32_t listed = on;
      double m = mbody;
      const double* q = nullptr;  // a cell's quadrupole, none for a body
      if (is_cell(k)) {
        const int c = cell_ix(k);
        const uint32_t closer = separate(tx, ty, tz, s.pos_cell[c], lbox, l2, crit, d) & on;
        if (closer != 0) {
          opened[nopen] = c;
          opened_mask[nopen++] = int32_t(closer);
        }
        listed = on & ~closer;
        m = s.mass_cell[c];
        q = s.quad[c];
      } else {
        separate(tx, ty, tz, s.pos[body_ix(k)], lbox, l2, 0.0, d);
      }
      for (uint32_t bits = listed; bits != 0; bits &= bits - 1) {
        const int t = std::countr_zero(bits);
        const int n = nt[t]++;
        if (n >= nterms_max) {
          full = true;
          continue;
        }
        const int o = t * nterms_max + n;
        l_iterms[o] = k;
        l_dx[o] = d.ex[t], l_dy[o] = d.ey[t], l_dz[o] = d.ez[t];
        l_r2[o] = d.r2[t];
        l_m[o] = m;
        if (q)
          for (int j = 0; j < 5; ++j) l_q[j * qstride + o] = q[j];
      }
    }
    // A target whose list or next level would overflow: its own walk reports it.
    if (full || 8 * nopen > nnodes_max) return single_walks(s, nb, p, L);
    nnodes = 0;
    for (int m = 0; m < 8; ++m)
      for (int n = 0; n < nopen; ++n) {
        const int32_t child = s.subp[opened[n]][m];
        node[nnodes] = child;
        node_mask[nnodes] = opened_mask[n];
        nnodes += child != 0;
      }
  }
  for (int t = 0; t < nb; ++t) L.nterms[t] = nt[t];
}

void force_targets(kiv_h& s, const int32_t* order, int b0, int b1, bool skip_grouped,
                   block_lists& B, std::string_view mode) {
  int32_t p[walk_block];
  for (int j = b0; j < b1;) {
    int nb = 0;
    for (; j < b1 && nb < walk_block; ++j)
      if (!skip_grouped || s.mark_bod_gr[order[j]] <= 0) p[nb++] = order[j] + 1;
    if (nb == 0) break;
    ilist_block(s, nb, p, B);
    for (int i = 0; i < nb; ++i) {
      const int b = body_ix(p[i]);
      force(s, p[i], B.nterms[i], B.iterms(i), s.rmt_acc == 1 ? s.pos_rmt[b] : s.pos[b], B.dx(i),
            B.dy(i), B.dz(i), B.drdotdr(i), B.pmass(i), B.quad(i), nullptr, mode);
    }
  }
}

} // namespace kiv
