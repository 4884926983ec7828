// Body I/O: body input, checkpoints, snapshots, simulated input.
#pragma once
#include <cstdint>
#include <string>

#include "state/kiv_h.hpp"

namespace kiv {

// The body file name of step s: ibodfile without trailing blanks, then s in decimal.
std::string body_file_name(const kiv_h& st, int step);

void read_b_asc(kiv_h& s);   // ASCII body input, scattered from pe0
void read_b_bin(kiv_h& s);   // binary body input, scattered from pe0
// End-of-step checkpoint decision; ns = steps completed in this execution.
void wr_native(kiv_h& s, int64_t ns);
// Whether the end of run step ns calls for a checkpoint: every chk_file steps
// (a negative interval becomes 1000000, 0 means none by count), at the last step
// nsteps, and whenever the run halts. Same answer on every PE.
bool checkpoint_due(kiv_h& s, int64_t ns);
// Checkpoint of the completed step in the format chosen by inasc, with its log line.
void write_checkpoint(kiv_h& s);
void write_b_asc(kiv_h& s);  // ASCII checkpoint of the completed step
void write_b_bin(kiv_h& s);  // binary checkpoint, header, dynamic parameter file, ckstop
void out_32(kiv_h& s);       // snapshot at an output redshift
void read_s_bin(kiv_h& s);   // jittered-lattice generator of test input

} // namespace kiv
