// Placeholder until the parameter readers land.
#include "params/params.hpp"
namespace kiv {
void read_params(kiv_h&) {}
void inpar_dyn(kiv_h&) {}
void read_redsh(kiv_h&, bool) {}
}
