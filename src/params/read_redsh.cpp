// The output-redshift table: read on pe0, broadcast, sorted and merged into
// distinct decreasing values, with the search for the next output.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fortio/fortio.hpp"
#include "integrate/integrate.hpp"
#include "mpi/kiv_mpi.hpp"
#include "params/params.hpp"
#include "params/steered.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

// The present day cannot be an output as such (the step control aims at a > 0
// strictly below it); an entry of 0 stands for this redshift instead.
constexpr float z_present = 0.00001f;

// Read up to nz32_max records into z (entries above the count keep their values);
// returns the count. At a re-read during the run (reread) of a table that held
// outputs (held) an empty file is the moment an editor has truncated it, not a
// programme without outputs; a table that was empty before reads as empty again. A
// redshift of -1 or below has no expansion factor and would count as reached at
// every redshift. Throws fortio::read_error.
int read_table(const std::string& path, float* z, bool reread, bool held) {
  return read_records(path, reread, [&](fortio::record_reader& in) {
    if (reread && held && in.at_end())
      throw fortio::read_error(path + ": empty file (caught half-written)");
    int n = 0;
    while (n < nz32_max && !in.at_end()) {
      float v = 0.0f;
      in.read("(10(F7.3,1x))", {&v});
      if (!(v > -1.0f))
        throw fortio::read_error(path + ": record " + std::to_string(in.record_no()) +
                                 ": the output redshift" + fortio::list({v}) +
                                 " is not above -1");
      z[n++] = v == 0.0f ? z_present : v;
    }
    return n;
  });
}

// Distinct values of z[0..n) in decreasing order, in single precision: the largest
// remaining value is taken and every copy of it struck out by a marker below all.
int sort_merge(float* z, int n) {
  float work[nz32_max] = {};
  const float zmin = *std::min_element(z, z + n);
  float struck = zmin - 1.0f;
  // Beyond 2^24 the marker would round back onto the smallest value and end the
  // merge before it (or before any value at all): use -inf there.
  if (!(struck < zmin)) struck = -std::numeric_limits<float>::infinity();
  int last = 0;
  for (;;) {
    const float top = *std::max_element(z, z + n);
    if (top == struck) break;
    work[last++] = top;
    std::replace(z, z + n, top, struck);
  }
  std::copy(work, work + nz32_max, z);
  return last;
}

// The model must go on expanding from the current redshift to the last output: where
// H^2 is 0 or below the leapfrog's coefficients turn gravity around, and an output
// past that point is never reached. (With no output ahead no step is taken.) Throws
// fortio::read_error naming the parameters, or the output. Only the start-up read
// can meet a model that does not expand at the current redshift: every later one
// starts within the range already checked.
void check_expansion(const kiv_h& s, const float* z, int n) {
  if (n == 0 || !(s.znow > -1.0)) return;
  const float z_last = *std::min_element(z, z + n);
  if (!(z_last < s.znow)) return;
  const double a_now = 1.0 / (1.0 + s.znow);
  const double a_stop =
      expansion_stops(s.omega_cdm + s.omega_hdm, s.omega_l, a_now, 1.0 / (1.0 + double(z_last)));
  if (a_stop == 0.0) return;
  if (a_stop == a_now)
    throw fortio::read_error(s.parsfile.trim() + ": records 9-11: the model (OMEGA_CDM=" +
                             fortio::list({s.omega_cdm}) + ", OMEGA_HDM=" +
                             fortio::list({s.omega_hdm}) + ", OMEGA_LBD=" +
                             fortio::list({s.omega_l}) +
                             ") has H^2 <= 0 at the starting redshift CURR.REDS=" +
                             fortio::list({s.znow}) + " of " + s.par1file.trim());
  throw fortio::read_error(s.fpar35.trim() + ": the output redshift" + fortio::list({z_last}) +
                           " lies past z =" + fortio::list({1.0 / a_stop - 1.0}) +
                           ", where the model of " + s.parsfile.trim() +
                           " (records 9-11) stops expanding (H^2 <= 0)");
}

} // namespace

// Read the output-redshift table (collective). At start-up a bad file is fatal;
// before a step it keeps the previous table with a warning, shown as the programme
// as at every read.
void read_redsh(kiv_h& s, bool startup) {
  float prev_ou[nz32_max];
  std::copy(s.z32_ou, s.z32_ou + nz32_max, prev_ou);
  const int prev_last = s.z32_last;

  if (s.me == s.pe0) {
    float z[nz32_max];
    std::copy(s.z32_ou, s.z32_ou + nz32_max, z);
    try {
      s.nr_z32 = read_table(s.fpar35.trim(), z, !startup, prev_last > 0);
      check_expansion(s, z, s.nr_z32);
      std::copy(z, z + nz32_max, s.z32_ou);
    } catch (const fortio::read_error& e) {
      if (startup) fatal(e.what());
      say(s, {"WARNING: cannot re-read " + s.fpar35.trim() + ": " + e.what() +
              "; keeping the previous values"});
      log::flush();
      // The previous table, already merged, reads back as itself.
      s.nr_z32 = prev_last;
    }
  }
  s.nlong = 1;
  mpi::bcast(&s.nr_z32, 1, s.pe0);
  s.nlong = nz32_max;
  mpi::bcast(s.z32_ou, nz32_max, s.pe0);

  if (s.nr_z32 == 0) {
    s.halt_sim = 2;
    s.z32_last = 0;
    std::fill(s.z32_ou, s.z32_ou + nz32_max, 0.0f);
  } else {
    s.z32_last = sort_merge(s.z32_ou, s.nr_z32);
    s.z32_end = s.z32_ou[s.z32_last - 1];

    if (output_reached(s.znow, s.z32_end)) {
      s.halt_sim = 1;
      say(s, {"SET STOP SIMULATION: Already reached final redshift"});
      log::flush();
    }

    bool changed = s.z32_last != prev_last;
    for (int i = 0; i < s.z32_last && !changed; ++i) changed = s.z32_ou[i] != prev_ou[i];
    if (changed) {
      for (int i = 1; i <= s.z32_last; ++i) {
        say(s, {"redsh:i,z32_ou(i),znow : ", i, s.z32_ou[i - 1], s.znow});
        // The first output not yet reached; the one a step has just landed on (a
        // restart from its checkpoint, a table edited right after it) is passed.
        if (!output_reached(s.znow, s.z32_ou[i - 1])) {
          s.next_out = i;
          say(s, {"redsh:i, next_out : ", i, s.next_out});
          break;
        }
      }
    }
  }

  if (s.me == s.pe0) {
    const std::string dashes(28, '-');
    say(s, {dashes});
    say(s, {"PROGRAMMED OUTPUT  FILES "});
    say(s, {"(redshift values)           "});
    say(s, {dashes});
    std::vector<fortio::item> zs(s.z32_ou, s.z32_ou + s.z32_last);
    if (!zs.empty()) log::line(fortio::format("(10(F7.3,1x))", zs));
    say(s, {dashes});
    log::flush();
  }
}

} // namespace kiv
