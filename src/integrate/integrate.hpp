// Integration: leapfrog in p = a^alpha, periodic reset, time-step control, synchronisation.
#pragma once
#include <string_view>

#include "state/kiv_h.hpp"

namespace kiv {

// Friction and gravity coefficients of dv/dp = bp*g - 2*ap*v at time p.
double ap_coef(const kiv_h& s, double p);
double bp_coef(const kiv_h& s, double p);

void init_pos(kiv_h& s);   // half drift at a fresh start
void upd_vel(kiv_h& s);    // kick over one step
void upd_pos(kiv_h& s);    // drift over one step, single wrap, time advance
void reset_pos(kiv_h& s);  // positions into the box at a fresh start
void dt_comp(kiv_h& s);    // the coming step, clamped onto the next output redshift
// At a restart: take the lead of the positions over the velocities from the
// fourth line ("LEAD     =") of the checkpoint's header file on pe0, or half of
// dtime when the header has no such line (with a log line); broadcast it.
void restore_lead(kiv_h& s);
// Shift positions back to the velocity time ("correct") or forward again (any other word).
void leapf_corr(kiv_h& s, std::string_view mode);

} // namespace kiv
