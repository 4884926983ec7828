// The list arrays of one force pass (local or remote), allocated once per pass.
#pragma once
#include <vector>

#include "gravity/gravity.hpp"
#include "state/kiv_h.hpp"

namespace kiv {

// The list arrays of one force pass, allocated once per call.
struct pass_lists {
  std::vector<int32_t> iterms, iterms_gr;
  std::vector<double> pmass, pmass_gr, drdotdr, dx, dy, dz, drdotdr_gr, dx_gr, dy_gr, dz_gr;
  std::vector<double> pquad, pquad_gr;  // 5 columns of nterms_max entries
  double acc_g[3] = {0, 0, 0};
  double pos_comm[3] = {0, 0, 0};
  pass_lists()
      : iterms(nterms_max), iterms_gr(nterms_max), pmass(nterms_max), pmass_gr(nterms_max),
        drdotdr(nterms_max), dx(nterms_max), dy(nterms_max), dz(nterms_max),
        drdotdr_gr(nterms_max), dx_gr(nterms_max), dy_gr(nterms_max), dz_gr(nterms_max),
        pquad(5 * nterms_max), pquad_gr(5 * nterms_max) {}
  quad_cols quad() { return {pquad.data(), nterms_max}; }
  quad_cols quad_gr() { return {pquad_gr.data(), nterms_max}; }

  // The walk of body p (ilist) and of grouping cell c (ilist_group) into these lists.
  bool walk(kiv_h& s, int32_t p, int32_t& nterms, bool stop = true) {
    return ilist(s, p, nterms, iterms.data(), pos_comm, pmass.data(), drdotdr.data(), dx.data(),
                 dy.data(), dz.data(), quad(), stop);
  }
  bool walk_group(kiv_h& s, int32_t c, int32_t& nterms, int32_t& nterms_gr, int32_t& nbod_gr,
                  bool stop = true) {
    return ilist_group(s, c, nterms, nterms_gr, nbod_gr, iterms.data(), iterms_gr.data(),
                       pmass.data(), pmass_gr.data(), quad(), quad_gr(), drdotdr_gr.data(),
                       dx_gr.data(), dy_gr.data(), dz_gr.data(), stop);
  }
};

} // namespace kiv
