#include "mpi/kiv_mpi.hpp"

#include <mpi.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kiv::mpi {

namespace {

bool is_active() {
  int init = 0, fin = 0;
  MPI_Initialized(&init);
  MPI_Finalized(&fin);
  return init && !fin;
}

void single_process_only(const char* what, int other) {
  if (other != 0) {
    std::fprintf(stderr, "kiv: %s with rank %d in a single-process job\n", what, other);
    std::abort();
  }
}

// The node_shared block and what it hangs on.
struct shared_block {
  MPI_Comm node = MPI_COMM_NULL;
  MPI_Win win = MPI_WIN_NULL;
  char* at = nullptr;
  std::size_t bytes = 0;
  bool lead = false;
  bool locked = false;  // in a passive access epoch (lock_all) since it was made
} shared;

void free_shared() {
  if (shared.locked) MPI_Win_unlock_all(shared.win);
  if (shared.win != MPI_WIN_NULL) MPI_Win_free(&shared.win);
  if (shared.node != MPI_COMM_NULL) MPI_Comm_free(&shared.node);
  shared = shared_block{};
}

} // namespace

void init(int* argc, char*** argv) { MPI_Init(argc, argv); }
void finalize() {
  if (!is_active()) return;
  free_shared();
  MPI_Finalize();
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

void* node_shared(std::size_t bytes, bool& lead) {
  lead = false;
  if (!is_active()) return nullptr;
  if (shared.at != nullptr && shared.bytes == bytes) {
    lead = shared.lead;
    return shared.at;
  }
  free_shared();
  // MPI backs the block with a file: under a file-size limit smaller than the block
  // (with room for MPI's own header) it could not be made, so none is tried.
  rlimit fsize{};
  int room = getrlimit(RLIMIT_FSIZE, &fsize) == 0 &&
             (fsize.rlim_cur == RLIM_INFINITY || fsize.rlim_cur >= rlim_t(2 * bytes + (1 << 20)));
  int all_room = 0;
  MPI_Allreduce(&room, &all_room, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
  if (!all_room) return nullptr;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &shared.node);
  MPI_Comm_set_errhandler(shared.node, MPI_ERRORS_RETURN);
  int node_rank = 0;
  MPI_Comm_rank(shared.node, &node_rank);
  constexpr std::size_t align = 64;
  // The lead's part holds the block; the others contribute nothing.
  const MPI_Aint mine = node_rank == 0 ? MPI_Aint(bytes + align) : 0;
  void* base = nullptr;
  int ok = MPI_Win_allocate_shared(mine, 1, MPI_INFO_NULL, shared.node, &base, &shared.win) ==
           MPI_SUCCESS;
  char* lead_base = nullptr;
  if (ok) {
    MPI_Aint size = 0;
    int unit = 0;
    ok = MPI_Win_shared_query(shared.win, 0, &size, &unit, &lead_base) == MPI_SUCCESS &&
         size >= MPI_Aint(bytes + align);
  }
  // Every PE must see the block at the lead's alignment offset, and 64-byte aligned.
  long offset = 0;
  if (ok && node_rank == 0) offset = long((align - reinterpret_cast<std::uintptr_t>(lead_base) % align) % align);
  MPI_Bcast(&offset, 1, MPI_LONG, 0, shared.node);
  if (ok) ok = (reinterpret_cast<std::uintptr_t>(lead_base) + std::uintptr_t(offset)) % align == 0;
  int all = 0;
  MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
  if (!all) {
    free_shared();
    return nullptr;
  }
  MPI_Win_lock_all(MPI_MODE_NOCHECK, shared.win);
  shared.locked = true;
  shared.at = lead_base + offset;
  shared.bytes = bytes;
  shared.lead = node_rank == 0;
  lead = shared.lead;
  return shared.at;
}

void node_sync() {
  if (shared.win == MPI_WIN_NULL) return;
  MPI_Win_sync(shared.win);
  MPI_Barrier(shared.node);
  MPI_Win_sync(shared.win);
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
  auto* req = new MPI_Request;
  MPI_Isend(buf, n, MPI_DOUBLE, dest, tag, MPI_COMM_WORLD, req);
  r.impl = req;
  return r;
}

void wait(request& r) {
  if (!r.impl) return;
  auto* req = static_cast<MPI_Request*>(r.impl);
  MPI_Wait(req, MPI_STATUS_IGNORE);
  delete req;
  r.impl = nullptr;
}

} // namespace kiv::mpi
