// Placeholder until gravity lands.
#include "gravity/gravity.hpp"
namespace kiv {
void init_pars(kiv_h&) {}
void init_ew(kiv_h&) {}
void acc_comp(kiv_h&, std::string_view) {}
void acc_ex(kiv_h&, std::string_view) {}
}
