// The leapfrog state of a restart: the lead of the positions over the velocities,
// the time of the velocities and the half step of the last step.
#include <cmath>
#include <string>

#include "fortio/fortio.hpp"
#include "integrate/integrate.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"

namespace kiv {

// A checkpoint's header "<body file>_head" holds, after the redshift and the step,
// the last step ("DTIME    ="), the lead ("LEAD     =") and the time of the velocities
// ("TNOW     =") in full precision. The redshift record alone gives the time only to
// its 15 decimals, so with the time from the header the restarted run continues
// bit for bit as the uninterrupted one. Without a lead line the lead is taken as half
// of dtime; without a time line the time stays the one of the redshift record.
// Called after the derived constants are set (it replaces their time and half step).
void restore_lead(kiv_h& s) {
  double v[3] = {0, 0, 0};  // last step, lead, time
  int got = 0;
  if (s.me == s.pe0) {
    const std::string head = s.ibodfile.trim() + std::to_string(s.tstep) + "_head";
    std::string why;
    try {
      fortio::record_reader in(head);
      std::string skip;
      for (int line = 1; line <= 2; ++line) in.read("(A)", {&skip});
      // Without the last step or the lead the reading fails (the lead is then half
      // of dtime); a header without the time line ends after the lead.
      for (; got < 3; ++got) {
        if (got == 2 && in.at_end()) break;
        in.read("(10x,F30.15)", {&v[got]});
      }
    } catch (const fortio::read_error& e) {
      why = e.what();
    }
    if (got >= 2) {
      say(s, {"LEAD =", v[1], " from", head});
    } else {
      v[1] = 0.5 * s.dtime;
      say(s, {"LEAD not found (", why, "): using half of DELTA T. =", v[1]});
    }
    if (got == 3) say(s, {"TNOW =", v[2], " from", head});
  }
  mpi::bcast(&got, 1, s.pe0);
  mpi::bcast(v, 3, s.pe0);
  s.lead = v[1];
  // The variable step of the first restarted pass takes its midpoint from the
  // half of the step before the checkpoint, as it would have without the stop.
  if (got >= 1) s.dtime2 = 0.5 * v[0];
  if (got == 3) {
    s.tnow = s.tpos = v[2];
    s.znow = 1.0 / std::pow(s.tpos, 1.0 / s.alpha) - 1.0;
  }
}

} // namespace kiv
