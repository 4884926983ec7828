// Fuzz target: the file-name table, the parameter readers and the output-redshift
// table on one PE. The input is split at the byte 0x01 into the file-name table,
// the static parameter file, the dynamic parameter file and the redshift table,
// which are written to a scratch folder; then the start-up reads and the re-reads
// before a step run on them. A rejected file must throw (the error stop of this
// build); whatever is accepted must leave the state within its documented limits.
#include <cmath>
#include <string>

#include "fuzz_support.hpp"
#include "params/params.hpp"
#include "run/run.hpp"

using namespace kiv;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "FAULT: %s\n", what);
  std::abort();
}

// What the readers promise once a file was accepted.
void check_parameters(const kiv_h& s) {
  if (s.inasc != 'A' && s.inasc != 'B' && s.inasc != 'R' && s.inasc != 'S' && s.inasc != 'T')
    fault("input type letter not normalised");
  if (s.ouasc != 'A' && s.ouasc != 'B') fault("snapshot type letter not normalised");
  if (!(s.pstat >= 0.0 && s.pstat <= 1.0)) fault("pstat outside [0, 1]");
  if (s.rmin[2] != 0.0) fault("rmin(3) not 0");
  if (s.nbodies > nbodsmax) fault("too many bodies accepted");
  if (s.nsteps > s.tst_max - s.tstep) fault("nsteps not limited by tst_max - tstep");
  for (double v : {s.dtime, s.tol, s.eps, s.omega_cdm, s.omega_hdm, s.omega_l, s.mass_read,
                   s.znow, s.rsize, s.rmin[0], s.rmin[1]})
    if (!std::isfinite(v)) fault("non-finite parameter accepted");
}

void check_table(const kiv_h& s) {
  if (s.z32_last < 0 || s.z32_last > nz32_max) fault("z32_last out of range");
  for (int i = 1; i < s.z32_last; ++i)
    if (!(s.z32_ou[i] < s.z32_ou[i - 1])) fault("redshift table not strictly decreasing");
  for (int i = 0; i < s.z32_last; ++i)
    if (!std::isfinite(s.z32_ou[i])) fault("non-finite output redshift");
  if (s.z32_last > 0 && s.z32_end != s.z32_ou[s.z32_last - 1]) fault("z32_end is not the last");
  if (s.next_out < 0 || s.next_out > nz32_max) fault("next_out out of range");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view parts[4];
  fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\x01', parts);
  const std::string stat = fuzz::path("params.stat"), dyn = fuzz::path("params.dyn"),
                    red = fuzz::path("redshifts");
  fuzz::write_file(fuzz::path("kiv_fnames"), parts[0]);
  fuzz::write_file(stat, parts[1]);
  fuzz::write_file(dyn, parts[2]);
  fuzz::write_file(red, parts[3]);

  kiv_h& s = fuzz::state();
  try {
    fuzz::in_scratch([&] { null(s); });
  } catch (const fuzz_stop&) {
  }
  // The readers below always read the scratch files, whatever the table named.
  s.parsfile.set(stat);
  s.par1file.set(dyn);
  s.fpar35.set(red);

  bool started = true;
  try {
    read_params(s);
    check_parameters(s);
  } catch (const fuzz_stop&) {
    started = false;
  }
  try {
    read_redsh(s, true);
    check_table(s);
  } catch (const fuzz_stop&) {
  }

  // The re-read before a step never stops the run: a bad file keeps the previous
  // values. Run it after a successful start and after a failed one.
  try {
    inpar_dyn(s);
    read_redsh(s, false);
  } catch (const fuzz_stop&) {
    fault("a re-read before a step stopped the run");
  }
  if (started) check_parameters(s);
  check_table(s);
  return 0;
}
