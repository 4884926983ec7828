// Placeholder until the driver lands.
#include "run/run.hpp"
namespace kiv {
void null(kiv_h&) {}
void sys_init(kiv_h&) {}
void step(kiv_h&, int64_t) {}
void step_force(kiv_h&, std::string_view) {}
int kiv_main(int, char**) { return 0; }
}
