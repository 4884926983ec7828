// Helpers shared by the body readers and writers of this folder.
#pragma once
#include "state/kiv_h.hpp"

namespace kiv {

// Every PE block must fit the body slots and the blocks must add up to nbodies;
// otherwise the named routine stops the job.
void check_body_blocks(const kiv_h& s, const char* routine);

} // namespace kiv
