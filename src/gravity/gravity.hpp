// Gravity: derived constants, softening and Ewald tables, tree walks, force sums,
// local and remote accelerations.
#pragma once
#include <string_view>

#include "state/kiv_h.hpp"

namespace kiv {

// Derived constants, time variable and the two softening tables.
void init_pars(kiv_h& s);
// Read the Ewald grid and table on pe0 and broadcast rk, then fc.
void init_ew(kiv_h& s);
// Accelerations of the resident bodies from this PE's own tree.
void acc_comp(kiv_h& s, std::string_view mode);
// Ring exchange adding the forces of all other PEs' bodies.
void acc_ex(kiv_h& s, std::string_view mode);

} // namespace kiv
