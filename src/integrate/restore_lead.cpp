// The lead of the positions over the velocities at a restart.
#include <string>

#include "fortio/fortio.hpp"
#include "integrate/integrate.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"

namespace kiv {

// A checkpoint keeps the positions ahead of the velocities; its header file
// "<body file>_head" records by how much on its fourth line ("LEAD     =",
// read with (10x,F20.15)). Without that line the lead is taken as half of dtime.
void restore_lead(kiv_h& s) {
  if (s.me == s.pe0) {
    const std::string head = s.ibodfile.trim() + std::to_string(s.tstep) + "_head";
    std::string why;
    try {
      fortio::record_reader in(head);
      std::string skip;
      for (int line = 1; line <= 3; ++line) in.read("(A)", {&skip});
      double lead = 0;
      in.read("(10x,F20.15)", {&lead});
      s.lead = lead;
    } catch (const fortio::read_error& e) {
      why = e.what();
    }
    if (why.empty()) {
      say(s, {"LEAD =", s.lead, " from", head});
    } else {
      s.lead = 0.5 * s.dtime;
      say(s, {"LEAD not found (", why, "): using half of DELTA T. =", s.lead});
    }
  }
  mpi::bcast(&s.lead, 1, s.pe0);
}

} // namespace kiv
