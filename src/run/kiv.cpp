// The driver: MPI start-up, initialisation, the main loop with its timing and the
// wall-clock budget, and the end-of-run messages.
#include <cstdlib>
#include <exception>
#include <string>

#include "fortio/fortio.hpp"
#include "io/io.hpp"
#include "mpi/kiv_mpi.hpp"
#include "params/params.hpp"
#include "run/error.hpp"
#include "run/log.hpp"
#include "run/run.hpp"

namespace kiv {

namespace {

// The forecast assumes the next two passes take as long as this one, with a margin
// of 20 % (a single-precision constant).
constexpr double budget_margin = double(1.2f);

// pe0 prints its own time, then those the other PEs send it, in rank order.
void gather_times(kiv_h& s, double kiv_h::*timer, const char* heading, const char* what) {
  if (s.me != s.pe0) {
    mpi::send(&(s.*timer), 1, s.pe0, mpi::tag_timing);
    return;
  }
  const char* fmt = "(x,a,i3,2x,3(a,g18.8,2X))";
  say(s, {heading});
  sayf(s, fmt, {"PE", s.me, what, s.*timer});
  log::flush();
  for (int p = 1; p < s.npes; ++p) {
    double t = 0.0;
    mpi::recv(&t, 1, p, mpi::tag_timing);
    sayf(s, fmt, {"PE", p, what, t});
  }
}

void budget_block(const kiv_h& s, const char* title, double used, double forecast) {
  const std::string dashes(44, '-');
  say(s, {" "});
  say(s, {dashes});
  say(s, {title});
  say(s, {dashes});
  say(s, {"Actual cpu time   = ", used});
  say(s, {"Forecast cpu time = ", forecast});
  say(s, {"Maximum  cpu time = ", s.max_time});
  say(s, {dashes});
  say(s, {" "});
}

// The body of the program after MPI start-up.
int run(kiv_h& s) {
  s.me = mpi::rank();
  s.npes = mpi::size();
  const std::string host = mpi::processor_name();

  log::line(fortio::list({"KIV - RUN. PE=", s.me, " HOSTNAME:", host, " npes=", s.npes}));
  const double t_run = mpi::wtime();

  if (s.npes != N_PES) {
    // Every PE reports; the barrier makes sure all lines are out before any PE ends.
    log::line(fortio::list({"Error: N_PES=", N_PES, " and number of PEs= ", s.npes,
                            " DOES NOT match", " me=", s.me}));
    mpi::barrier();
    mpi::finalize();
    std::exit(1);
  }

  bool pow2 = false;
  for (int i = 1; i <= 15; ++i) pow2 = pow2 || N_PES == (1 << i);
  say(s, {pow2 ? "Power of two enabled" : "Power of two not enabled"});

  const double t_init = mpi::wtime();
  null(s);
  sys_init(s);
  say(s, {"Running with ", N_PES, " processors and tol=", s.tol});
  say(s, {"GROUPING LEVEL=", s.ncrit, " Body in cell group=", s.nbodcrit});
  log::flush();
  const double init_time = mpi::wtime() - t_init;
  mpi::barrier();
  say(s, {"INIT: executed =", init_time, " sec."});

  double used = 0.0;
  bool unsaved = false;  // the last completed step has no checkpoint yet
  for (int64_t pass = 1; pass <= s.nsteps; ++pass) {
    const double t_pass = mpi::wtime();
    inpar_dyn(s);
    read_redsh(s, false);
    if (s.halt_sim == 1 || s.halt_sim == 2) {
      // An edit of the output-redshift table has ended the run before this step:
      // keep the steps done since the last checkpoint. The re-read has put DELTA T.
      // into dtime; the checkpoint records the step last taken, whose half is dtime2.
      if (unsaved) {
        s.dtime = 2.0 * s.dtime2;
        write_checkpoint(s);
      }
      break;
    }

    step(s, pass);
    unsaved = !checkpoint_due(s, pass);

    mpi::barrier();
    double pass_time = mpi::wtime() - t_pass;
    say(s, {"--------------- step ", s.tstep, " executed sec =", pass_time});

    mpi::barrier();
    gather_times(s, &kiv_h::ctota, "---------------   Local_computation:   ----------------- ",
                 ": ACCGRAV ");
    mpi::barrier();
    mpi::barrier();
    gather_times(s, &kiv_h::ctotc, "---------------   Remote_computation:   ----------------- ",
                 ": ACC_EX ");
    say(s, {"------------------------------------------------------ "});
    say(s, {"PARTICLE/seconds =", double(s.nbodies) / pass_time});

    if (s.halt_sim != 0) break;

    // The budget is decided on pe0 alone and broadcast, so that every PE takes the
    // same branch even when their clocks disagree near the limit.
    mpi::bcast(&pass_time, 1, s.pe0);
    used += pass_time;
    if (s.max_time > 0) {
      double forecast = used + 2.0 * pass_time * budget_margin;
      int32_t reached = forecast >= double(s.max_time) ? 1 : 0;
      mpi::bcast(&reached, 1, s.pe0);
      if (reached) {
        s.halt_sim = 3;
        budget_block(s, "     CPU TIME LIMIT REACHED NEXT STEP       ", used, forecast);
      } else {
        budget_block(s, "     CPU TIME LIMIT COUNTING                ", used, forecast);
      }
    }
  }

  mpi::barrier();
  const double total = mpi::wtime() - t_run;
  if (s.tstep >= s.tst_max && s.halt_sim == 0) s.halt_sim = 3;
  say(s, {"TOTAL: executed =", total, " sec."});
  if (s.tstep >= s.tst_max) say(s, {"SIMULATION STOPED: reached MAX STEP value"});
  if (s.halt_sim == 1 || s.halt_sim == 2)
    say(s, {"SIMULATION STOPED: reached final readshift value"});
  if (s.halt_sim == 3) say(s, {"SIMULATION STOPED: reached maximum cpu limit"});
  log::flush();
  return 0;
}

} // namespace

int kiv_main(int argc, char** argv) {
  mpi::init(&argc, &argv);
  int status = 0;
  try {
    status = run(kiv_global());
  } catch (const fortio::read_error& e) {
    fatal(e.what());
  } catch (const std::exception& e) {
    fatal(std::string("unexpected failure: ") + e.what());
  }
  mpi::finalize();
  return status;
}

} // namespace kiv
