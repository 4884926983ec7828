// Placeholder until the integrator lands.
#include "integrate/integrate.hpp"
namespace kiv {
// With this and bp_coef zero, dv/dp vanishes: neither friction nor gravity.
double ap_coef(const kiv_h&, double) { return 0; }
double bp_coef(const kiv_h&, double) { return 0; }
void init_pos(kiv_h&) {}
void upd_vel(kiv_h&) {}
void upd_pos(kiv_h&) {}
void reset_pos(kiv_h&) {}
// Leaves dtime, dtime2, wr_out32 and halt_sim at their previous values.
void dt_comp(kiv_h&) {}
void restore_lead(kiv_h&) {}
void leapf_corr(kiv_h&, std::string_view) {}
}
