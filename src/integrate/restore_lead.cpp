// The leapfrog state of a restart: the lead of the positions over the velocities,
// the time of the velocities and the half step of the last step.
#include <cmath>
#include <string>

#include "fortio/fortio.hpp"
#include "integrate/integrate.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

// The lines of a checkpoint's header after its redshift and step, in the order
// they are written.
constexpr const char* head_line[] = {"DTIME", "LEAD", "TNOW", "DTLAST"};

// Why a header with these first two records and time (when has_time) cannot be
// the one of the checkpoint the dynamic parameter file names; empty if it can.
// The redshifts are compared as both files record them.
std::string disagreement(const kiv_h& s, double z_head, int32_t step_head, bool has_time,
                         double tnow) {
  const std::string dyn = s.par1file.trim();
  if (step_head != s.tstep)
    return "its CURR.STEP= " + std::to_string(step_head) + " is not the step " +
           std::to_string(s.tstep) + " of " + dyn;
  const std::string z_h = redshift_field(z_head);
  const std::string z_d = redshift_field(s.znow);
  if (z_h != z_d) return "its CURR.REDS=" + z_h + " is not the CURR.REDS=" + z_d + " of " + dyn;
  if (has_time && !(std::isfinite(tnow) && tnow > 0.0))
    return "its TNOW =" + fortio::format("(E25.17)", {tnow}) + " is not a time above 0";
  return "";
}

} // namespace

std::string redshift_field(double z) {
  const std::string text = fortio::format("(F20.15)", {z});
  if (text.find('*') == std::string::npos) return text;
  return fortio::format("(E20.13)", {z});
}

// A checkpoint's header "<body file>_head" holds, after the redshift and the step,
// the last step ("DTIME    ="), the lead ("LEAD     ="), the time of the velocities
// ("TNOW     =") and the last step once more in full precision ("DTLAST   ="). The
// redshift and step records alone give the time and the step only to their 15
// decimals, so with the later lines the restarted run continues bit for bit as the
// uninterrupted one. Without a lead line the lead is taken as half of dtime; without
// a time line the time stays the one of the redshift record; without the full last
// step its half comes from the DTIME record.
// A header whose step or redshift is not the one of the dynamic parameter file, or
// whose time is not a time above 0, belongs to another run (or is damaged): it is
// passed over with a warning, as if there were no header.
// Called after the derived constants are set (it replaces their time and half step).
void restore_lead(kiv_h& s) {
  double v[4] = {0, 0, 0, 0};  // last step, lead, time, last step in full
  int got = 0;
  if (s.me == s.pe0) {
    const std::string head = s.ibodfile.trim() + std::to_string(s.tstep) + "_head";
    std::string why;
    bool have_records = false;  // the redshift and step records were read
    double z_head = 0;
    int32_t step_head = 0;
    try {
      fortio::record_reader in(head);
      in.read("(10x,F20.15)", {&z_head});
      in.read("(10x,I4)", {&step_head});
      have_records = true;
      // Without the last step or the lead the reading fails (the lead is then half
      // of dtime); an older header ends after the lead or after the time.
      for (; got < 4; ++got) {
        if (got >= 2 && in.at_end()) break;
        in.read("(10x,F30.15)", {&v[got]});
      }
    } catch (const fortio::read_error& e) {
      why = e.what();
    }
    std::string reject;
    if (have_records && got >= 2 && !why.empty())
      reject = "its " + std::string(head_line[got]) + " line cannot be read (" + why + ")";
    else if (have_records)
      reject = disagreement(s, z_head, step_head, got >= 3, v[2]);
    if (!reject.empty()) {
      got = 0;
      v[1] = 0.5 * s.dtime;
      say(s, {"WARNING: passing over " + head + ": " + reject +
                  "; the time is that of CURR.REDS=, the lead and the half step half of DELTA T. =",
              v[1]});
    } else if (got >= 2) {
      say(s, {"LEAD =", v[1], " from", head});
    } else {
      v[1] = 0.5 * s.dtime;
      say(s, {"LEAD not found (", why, "): using half of DELTA T. =", v[1]});
    }
    if (got >= 3) say(s, {"TNOW =", v[2], " from", head});
  }
  mpi::bcast(&got, 1, s.pe0);
  mpi::bcast(v, 4, s.pe0);
  s.lead = v[1];
  // The variable step of the first restarted pass takes its midpoint from the
  // half of the step before the checkpoint, as it would have without the stop.
  if (got >= 1) s.dtime2 = 0.5 * (got == 4 ? v[3] : v[0]);
  if (got >= 3) {
    s.tnow = s.tpos = v[2];
    s.znow = 1.0 / std::pow(s.tpos, 1.0 / s.alpha) - 1.0;
  }
}

} // namespace kiv
