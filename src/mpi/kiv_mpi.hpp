// The message-passing layer: the only place that includes <mpi.h>.
//
// All calls use the world communicator. When MPI has not been initialised
// (unit tests that build a state by hand) every call acts as a job of one
// process: rank 0, size 1, collectives are no-ops, point-to-point calls to
// another rank are an error.
#pragma once
#include <cstdint>
#include <string>

namespace kiv::mpi {

// Message tags, in one place.
enum tag : int {
  tag_timing = 0,   // driver: force times gathered on pe0
  tag_pos = 1,      // body blocks: positions; ring exchange: positions
  tag_vel = 2,      // body blocks: velocities; ring exchange: accelerations so far
  tag_acc_back = 3, // ring exchange: accelerations sent back to their owner
};

void init(int* argc, char*** argv);
void finalize();
bool active();                 // MPI initialised and not finalised
int rank();
int size();
std::string processor_name();
double wtime();                // wall clock [s]
[[noreturn]] void abort(int code);

void barrier();
void bcast(double* buf, int n, int root);
void bcast(float* buf, int n, int root);
void bcast(int32_t* buf, int n, int root);
void bcast(int64_t* buf, int n, int root);
void bcast(char* buf, int n, int root);
void bcast(bool* buf, int n, int root);   // sent as 4-byte logicals

double allreduce_max(double v);

// Blocking point-to-point transfer of 8-byte reals.
void send(const double* buf, int n, int dest, int tag);
void recv(double* buf, int n, int src, int tag);

// Non-blocking send with a later wait.
struct request {
  void* impl = nullptr;
};
request isend(const double* buf, int n, int dest, int tag);
void wait(request& r);

} // namespace kiv::mpi
