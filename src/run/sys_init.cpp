// Initialisation: parameters, derived constants (and a restart's leapfrog state),
// output redshifts, division of the bodies, bodies, tables, and the first half step
// of a fresh start.
#include <string>

#include "gravity/gravity.hpp"
#include "integrate/integrate.hpp"
#include "io/binstream.hpp"
#include "io/io.hpp"
#include "mpi/kiv_mpi.hpp"
#include "params/params.hpp"
#include "run/error.hpp"
#include "run/log.hpp"
#include "run/run.hpp"

namespace kiv {

// Nearly equal blocks: the rounded-up quotient for every PE, the last PE taking
// what is left. Every PE computes the same division from the broadcast nbodies.
void divide_bodies(kiv_h& s) {
  const int64_t n = s.nbodies, np = s.npes;
  const int64_t r = n % np;
  const int64_t q = r == 0 ? n / np : (n + np - r) / np;
  for (int p = 0; p < N_PES; ++p) s.nb_res_loc[p] = int32_t(q);
  if (r != 0) s.nb_res_loc[N_PES - 1] = int32_t(q - (np - r));

  // Too few bodies for the blocks (e.g. 5 on 4 PEs): the last PE would hold a
  // negative number of bodies.
  if (s.nb_res_loc[N_PES - 1] < 0)
    error(s, "sys_init error 1: " + std::to_string(n) + " bodies cannot be divided among " +
                 std::to_string(np) + " PEs (last PE would get " +
                 std::to_string(s.nb_res_loc[N_PES - 1]) + ")");
}

void sys_init(kiv_h& s) {
  const double t_start = mpi::wtime();

  read_params(s);
  init_pars(s);
  // A restart continues the leapfrog of its checkpoint: positions ahead of the
  // velocities, and the time and half step of the run that wrote it. The next
  // output is then looked for at that time, which the redshift record gives only
  // to its 15 decimals.
  if (s.tstep > 0) restore_lead(s);
  read_redsh(s, true);

  divide_bodies(s);
  say(s, {"--------- Number of local bodies in each PE ---------"});
  for (int p = 0; p < N_PES; ++p)
    sayf(s, "(a,I4,a,I9)", {"PE=", p, " Number of Bodies =", s.nb_res_loc[p]});
  say(s, {std::string(53, '-')});

  const double t_input = mpi::wtime();
  if (s.inasc == 'A') {
    say(s, {"ASCII DATA INPUT"});
    read_b_asc(s);
  }
  if (s.inasc == 'B') {
    say(s, {"BINARY DATA INPUT"});
    read_b_bin(s);
  }
  if (s.inasc == 'R' || s.inasc == 'S' || s.inasc == 'T') {
    say(s, {"SIMULATED DATA INPUT"});
    // Generated bodies are test input for a start. At a later step (a dynamic file
    // that a checkpoint rewrote, a run to restart) S runs them on from the
    // checkpoint's time in place of its bodies, and R or T write them over its body
    // file: say so, and how to restart.
    if (s.tstep > 0) {
      // S and R go through the binary layer, whose names end at their first blank.
      std::string body = body_file_name(s, s.tstep);
      if (s.inasc != 'T') body = stream_path(body.c_str());
      say(s, {std::string("WARNING: IBOD_TYPE=") + s.inasc + " at step " +
                  std::to_string(s.tstep) +
                  (s.inasc == 'S' ? ": the bodies are generated, not read from the body file " +
                                        body + "; set IBOD_TYPE=B to restart from it"
                                  : ": the generated bodies replace the body file " + body)});
      log::flush();
    }
    read_s_bin(s);
  }
  say(s, {"TIME TO READ BODIES =", mpi::wtime() - t_input});
  log::flush();

  mpi::barrier();

  const double t_ewald = mpi::wtime();
  init_ew(s);
  say(s, {"TIME TO READ EWALD=", mpi::wtime() - t_ewald});

  if (s.tstep == 0) {
    init_pos(s);
    if (s.tstep == 0) reset_pos(s);
  }
  say(s, {"TIME TO INITIALIZE SYSTEM=", mpi::wtime() - t_start});
  log::flush();
}

} // namespace kiv
