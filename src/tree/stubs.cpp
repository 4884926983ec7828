// Placeholder until the tree lands.
#include "tree/tree.hpp"
namespace kiv {
void tree_build(kiv_h&) {}
void tree_gen(kiv_h&) {}
void find_group(kiv_h&) {}
void cell_prop(kiv_h&) {}
}
