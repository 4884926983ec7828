// Writing a kiv run directory: bodies of step 0, parameter files, file-name
// table, output redshifts, linear-theory tables and the Ewald tables.
#pragma once
#include <string>
#include <vector>

#include "cosmology.hpp"
#include "field.hpp"

namespace kiv::ic {

struct run_config {
  std::string dir = "run";
  int n = 32;                   // bodies per axis
  double box = 64.0;            // Mpc/h, becomes rsize
  double z_start = 30.0;
  std::uint64_t seed = 12345;
  std::vector<double> outputs = {3.0, 1.0, 0.5, 0.0};
  double eps = -1;              // softening, Mpc/h; -1 (not given): 1/25 of the mean spacing
  double dtime = -1;            // step in p = a^0.5; -1 (not given): (1 - p_start)/400
  bool dt_var = false;
  double tol = 0.4;
  int nsteps = 9999;
  int chk_file = 25;            // checkpoint interval in steps: what a restart can lose
  int ncrit = 3, nbodcrit = 2;  // nbodcrit 2: no cell qualifies, grouping off
  std::string headline;         // empty: the cosmology, n, box and seed
  bool force = false;           // write over the run files of an existing run
  std::string ewald;            // kiv-ewald executable; empty: no Ewald tables
};

// Hubble constant in kiv's units: lengths in Mpc/h, time in 1/H0, so H0 = 1.
constexpr double hubble_kiv = 1.0;

// Mass of one body: mean comoving density Omega_m 3 H0^2 / (8 pi G) with G = 1.
double body_mass(const cosmo& c, int n, double box);

// Ends the program with a message when rc.dir already holds a run (a file-name
// table, parameter files, bodies of step 0 or a log), so that a repeated command
// cannot replace a run's start and let its checkpoints be written over.
void refuse_existing_run(const run_config& rc);

// Writes every file of the run directory; ends the program with a message on failure.
void write_run_dir(const run_config& rc, const cosmo& c, const growth& g, const power& pk,
                   const displacement& disp);

}  // namespace kiv::ic
