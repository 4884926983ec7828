// Placeholder until the snapshot writer lands.
#include "io/io.hpp"
namespace kiv {
void out_32(kiv_h&) {}
}
