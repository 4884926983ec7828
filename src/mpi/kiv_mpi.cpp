/*
 * Wraps the MPI calls the program uses. Apart from init and wait, the wrappers ask MPI itself
 * whether it is running, so no flag is kept here to go stale across init and finalize. Without
 * MPI, a broadcast leaves the buffer alone, since the sole process already holds the root's data.
 * A request carries its handle from isend to the one wait that frees it.
 */
#include "mpi/kiv_mpi.hpp"

#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kiv::mpi {

namespace {

// MPI_Initialized stays true after MPI_Finalize, so both flags are needed; MPI allows both queries
// at any time.
bool is_active() {
  int init = 0, fin = 0;
  MPI_Initialized(&init);
  MPI_Finalized(&fin);
  return init && !fin;
}

// Rank 0 passes silently and no data moves, so a recv from 0 leaves its buffer unchanged.
void single_process_only(const char* what, int other) {
  if (other != 0) {
    std::fprintf(stderr, "kiv: %s with rank %d in a single-process job\n", what, other);
    std::abort();
  }
}

} // namespace

void init(int* argc, char*** argv) { MPI_Init(argc, argv); }
void finalize() {
  if (is_active()) MPI_Finalize();
}
bool active() { return is_active(); }

int rank() {
  if (!is_active()) return 0;
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

int size() {
  if (!is_active()) return 1;
  int n = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &n);
  return n;
}

std::string processor_name() {
  if (!is_active()) return "localhost";
  char name[MPI_MAX_PROCESSOR_NAME];
  int len = 0;
  MPI_Get_processor_name(name, &len);
  return std::string(name, len);
}

double wtime() {
  if (is_active()) return MPI_Wtime();
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

void abort(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (is_active()) MPI_Abort(MPI_COMM_WORLD, code);
  // Ends the job without MPI; _Exit skips stdio buffers, hence the flushes above.
  std::_Exit(code);
}

void barrier() {
  if (is_active()) MPI_Barrier(MPI_COMM_WORLD);
}

void bcast(double* buf, int n, int root) {
  if (is_active()) MPI_Bcast(buf, n, MPI_DOUBLE, root, MPI_COMM_WORLD);
}
void bcast(float* buf, int n, int root) {
  if (is_active()) MPI_Bcast(buf, n, MPI_FLOAT, root, MPI_COMM_WORLD);
}
void bcast(int32_t* buf, int n, int root) {
  if (is_active()) MPI_Bcast(buf, n, MPI_INT32_T, root, MPI_COMM_WORLD);
}
void bcast(int64_t* buf, int n, int root) {
  if (is_active()) MPI_Bcast(buf, n, MPI_INT64_T, root, MPI_COMM_WORLD);
}
void bcast(char* buf, int n, int root) {
  if (is_active()) MPI_Bcast(buf, n, MPI_CHAR, root, MPI_COMM_WORLD);
}
void bcast(bool* buf, int n, int root) {
  if (!is_active()) return;
  for (int i = 0; i < n; ++i) {
    // One broadcast per element, so n must agree on all ranks.
    int32_t l = buf[i] ? 1 : 0;
    MPI_Bcast(&l, 1, MPI_INT32_T, root, MPI_COMM_WORLD);
    buf[i] = l != 0;
  }
}

double allreduce_max(double v) {
  if (!is_active()) return v;
  double r = v;
  MPI_Allreduce(&v, &r, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return r;
}

void send(const double* buf, int n, int dest, int tag) {
  if (!is_active()) return single_process_only("send", dest);
  MPI_Send(buf, n, MPI_DOUBLE, dest, tag, MPI_COMM_WORLD);
}

void recv(double* buf, int n, int src, int tag) {
  if (!is_active()) return single_process_only("recv", src);
  MPI_Recv(buf, n, MPI_DOUBLE, src, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

request isend(const double* buf, int n, int dest, int tag) {
  request r;
  if (!is_active()) {
    single_process_only("isend", dest);
    return r;
  }
  // On the heap so that the header can hold it as void*. The caller must leave buf unchanged until
  // wait returns.
  auto* req = new MPI_Request;
  MPI_Isend(buf, n, MPI_DOUBLE, dest, tag, MPI_COMM_WORLD, req);
  r.impl = req;
  return r;
}

void wait(request& r) {
  // Null after an isend without MPI or an earlier wait on this object; a copy of the request would
  // keep the freed pointer.
  if (!r.impl) return;
  auto* req = static_cast<MPI_Request*>(r.impl);
  MPI_Wait(req, MPI_STATUS_IGNORE);
  delete req;
  r.impl = nullptr;
}

} // namespace kiv::mpi
