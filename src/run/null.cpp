// Start-up defaults of the state and the file-name table.
#include <algorithm>
#include <cstring>
#include <string>

#include "fortio/fortio.hpp"
#include "run/error.hpp"
#include "run/log.hpp"
#include "run/run.hpp"

namespace kiv {

namespace {

template <class A>
void zero(A& a) {
  std::memset(static_cast<void*>(&a), 0, sizeof a);
}

// Labels of the six records of the file-name table, as echoed and as written.
const char* const fname_labels[6] = {"STAT_PARS  =", "DYN_PARS   =", "EW_GRID    =",
                                     "EW_TAB     =", "OUT32_TAB  =", "QL_TAB     ="};

} // namespace

// Defaults of the state, then every PE reads the file-name table; pe0 echoes it.
void null(kiv_h& s) {
  s.nbodies = 0;
  s.one = 1.0;
  s.tol = s.tol2inv = s.eps = 0.0;
  s.usequad = true;
  s.rmt_acc = 0;
  s.rsize = 0.0;
  std::fill(s.rmin, s.rmin + 3, 0.0);
  s.incells = 0;
  s.root = nbodsmax + 1;
  zero(s.subp), zero(s.pos), zero(s.pos_rmt), zero(s.acc_rmt), zero(s.mass_cell);
  zero(s.pos_cell), zero(s.vel), zero(s.acc), zero(s.quad);
  s.mass_read = 0.0;
  s.tnow = s.tpos = s.dtime = s.dtime2 = 0.0;
  s.tstep = 0;
  zero(s.phsmooth), zero(s.acsmooth), zero(s.rk), zero(s.fc), zero(s.fc_pairs);
  s.znow = 0.0;
  s.inasc = s.ouasc = 'B';
  zero(s.z32_ou);
  s.z32_end = 0.0f;
  s.z32_last = s.next_out = 0;
  s.max_time = 0;
  s.hubble = 0.0f;
  s.wr_out32 = 0;
  s.dt_var = true;
  s.halt_sim = 0;
  s.pe0 = 0;
  s.kiv_fnames.set("kiv_fnames");

  fname_t* names[6] = {&s.parsfile, &s.par1file, &s.fewgrid, &s.fewtab, &s.fpar35, &s.ql_tab};
  try {
    fortio::record_reader in(s.kiv_fnames.trim());
    for (fname_t* f : names) {
      std::string v;
      in.read("(12x,A256)", {&v});
      f->set(v);
    }
  } catch (const fortio::read_error& e) {
    fatal(e.what());
  }

  say(s, {"INPUT PARAMETER FILENAMES"});
  say(s, {std::string(43, '-')});
  for (int i = 0; i < 6; ++i) sayf(s, "(A12,A)", {fname_labels[i], names[i]->trim()});
  say(s, {std::string(43, '-')});
  log::flush();
}

} // namespace kiv
