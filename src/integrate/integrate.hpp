// Integration: leapfrog in p = a^alpha, periodic reset, time-step control, synchronisation.
#pragma once
#include <string>
#include <string_view>

#include "state/kiv_h.hpp"

namespace kiv {

// Friction and gravity coefficients of dv/dp = bp*g - 2*ap*v at time p.
double ap_coef(const kiv_h& s, double p);
double bp_coef(const kiv_h& s, double p);

// The first expansion factor in [a0, a1] at which the model stops expanding, where
// a^3 H^2 / H0^2 = om_sum + (1 - om_sum - omega_l) a + omega_l a^3 is 0 or below;
// 0 when it expands throughout. The leapfrog's coefficients hold only while H^2 > 0.
double expansion_stops(double om_sum, double omega_l, double a0, double a1);

void init_pos(kiv_h& s);   // half drift at a fresh start
void upd_vel(kiv_h& s);    // kick over one step
void upd_pos(kiv_h& s);    // drift over one step, single wrap, time advance
void reset_pos(kiv_h& s);  // positions into the box at a fresh start
void dt_comp(kiv_h& s);    // the coming step, clamped onto the next output redshift
// At a restart: take the lead of the positions over the velocities, the time and
// the half step of the last step from the checkpoint's header file on pe0, when its
// step and redshift are those of the dynamic parameter file; else (with a log line,
// a warning for a header of another checkpoint) the lead and half step are half of
// dtime and the time that of the redshift. Broadcast them.
void restore_lead(kiv_h& s);
// The CURR.REDS= value as the checkpoint files record it, in the 20 columns it is read
// from: F20.15, or from z = 10000 on, where F20.15 has only asterisks, E20.13, which
// the F20.15 read takes as well.
std::string redshift_field(double z);
// Shift positions back to the velocity time ("correct") or forward again (any other word).
void leapf_corr(kiv_h& s, std::string_view mode);

} // namespace kiv
