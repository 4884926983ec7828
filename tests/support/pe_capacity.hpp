// A test that puts more bodies on one PE than a PE of this build holds (KIV_NBODSMAX
// / KIV_N_PES + 1 body slots) skips, saying so. A macro: the skip has to return from
// the test body itself. (The empty branch keeps a following else where it belongs.)
#pragma once
#include <gtest/gtest.h>

#include "state/kiv_h.hpp"

#define KIV_SKIP_UNLESS_PE_HOLDS(n)                                                    \
  if (static_cast<long long>(n) <= ::kiv::nbodsmax_loc) {                              \
  } else                                                                               \
    GTEST_SKIP() << (n) << " bodies, a PE of this build holds " << ::kiv::nbodsmax_loc
