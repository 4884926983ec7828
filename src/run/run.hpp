// Run control: start-up defaults, initialisation, the time step and the driver.
#pragma once
#include <cstdint>
#include <string_view>

#include "state/kiv_h.hpp"

namespace kiv {

// Start-up defaults and the file-name table (every PE reads "kiv_fnames").
void null(kiv_h& s);
// Initialisation: parameters, derived constants (and a restart's leapfrog state),
// output redshifts, division of the bodies, bodies, tables, and the first half
// step of a fresh start.
void sys_init(kiv_h& s);
// Division of nbodies among the PEs into nb_res_loc (part of sys_init); refuses a
// division that would leave the last PE a negative share.
void divide_bodies(kiv_h& s);
// One time step; pass is the main-loop counter 1 .. nsteps.
void step(kiv_h& s, int64_t pass);
// The force phase: tree build and accelerations of all resident bodies.
void step_force(kiv_h& s, std::string_view mode);
// The main program (MPI start-up to shut-down); returns the exit status.
int kiv_main(int argc, char** argv);

} // namespace kiv
