// The main of a GoogleTest binary run under mpirun: every PE runs the tests, and the
// job fails when they fail on any PE, not only on pe0.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>

#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"

namespace kiv::testing_support {

// setup() runs on every PE after MPI and GoogleTest are initialised and before the
// tests. With quiet_log the simulator's log goes to /dev/null.
template <class Setup>
int run_mpi_tests(int argc, char** argv, bool quiet_log, Setup&& setup) {
  mpi::init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (quiet_log) log::set_stream(std::fopen("/dev/null", "w"));
  setup();
  const int failed = RUN_ALL_TESTS() != 0;
  const int any_failed = int(mpi::allreduce_max(double(failed)));
  mpi::finalize();
  return any_failed;
}

inline int run_mpi_tests(int argc, char** argv, bool quiet_log) {
  return run_mpi_tests(argc, argv, quiet_log, [] {});
}

} // namespace kiv::testing_support
