// Seconds this PE has waited in barriers. The local pass ends with a barrier and every
// stage of the ring is fenced by them, so a pass timed around its call shows each PE
// the slowest PE's time. MPI's profiling interface counts the wait without a change to
// the simulator: this definition of MPI_Barrier takes the place of the library's.
// Include it in one source file of a program.
#pragma once

#include <mpi.h>

namespace kiv_bench {
inline double barrier_wait = 0.0;
}

extern "C" int MPI_Barrier(MPI_Comm comm) {
  const double t = PMPI_Wtime();
  const int rc = PMPI_Barrier(comm);
  kiv_bench::barrier_wait += PMPI_Wtime() - t;
  return rc;
}
