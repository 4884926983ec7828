// Parameter readers on the build's PEs: only PE 0 reads the files, and every PE must
// end up with the same values after each reader, including after a failed re-read.
#include <gtest/gtest.h>

#include <vector>

#include "mpi/kiv_mpi.hpp"
#include "support/mpi_test_main.hpp"
#include "params/params.hpp"
#include "unit/params/param_files.hpp"

namespace kiv::test {
namespace {

// Every value the readers hand to all PEs.
std::vector<double> shared_values(const kiv_h& s) {
  // The position in this list is the "value i" that expect_all_agree prints on a mismatch, so a
  // new field shifts the numbers of those after it. Integers, flags and characters become doubles
  // so that one broadcast carries them all.
  std::vector<double> v = {double(s.nsteps), double(s.max_time), s.dtime, double(s.dt_var),
                           s.tol, s.eps, double(s.usequad), s.omega_cdm, s.omega_hdm,
                           s.omega_l, double(s.hubble), double(s.nbodies), s.mass_read,
                           double(s.inasc), double(s.ouasc), double(s.chk_file), s.znow,
                           double(s.tstep), double(s.tst_max), double(s.ncrit),
                           double(s.nbodcrit), s.pstat, s.gr_stat, double(s.l_end), s.rsize,
                           s.rmin[0], s.rmin[1], s.rmin[2], double(s.nr_z32),
                           double(s.z32_last), double(s.z32_end), double(s.next_out),
                           double(s.halt_sim)};
  // All nz32_max slots are compared, not just those in use, so leftovers from a longer earlier
  // list must agree as well.
  for (int i = 0; i < nz32_max; ++i) v.push_back(s.z32_ou[i]);
  return v;
}

// Collective: every PE must call it at the same point, or the broadcast does not match up. The
// broadcast overwrites root with PE 0's values everywhere else, so PE 0 compares its values with
// themselves and a disagreement shows up on the other PEs.
void expect_all_agree(const kiv_h& s, const char* after) {
  std::vector<double> mine = shared_values(s), root = mine;
  mpi::bcast(root.data(), int(root.size()), 0);
  for (size_t i = 0; i < mine.size(); ++i)
    EXPECT_EQ(mine[i], root[i]) << "value " << i << " differs from PE 0 after " << after;
}

using ParamsOnAllPes = param_test;

TEST_F(ParamsOnAllPes, EveryReaderLeavesTheSameValues) {
  ASSERT_EQ(mpi::size(), N_PES);
  s->me = mpi::rank();
  s->npes = mpi::size();

  auto dy = dynamic_records();
  // Out-of-range input: 3.00 must come out as pstat 1.0, and the box corner 0.7 as rmin[2] 0.0, on
  // every PE.
  dy[5] = "BAL. PAR = 3.00";
  dy[11] = "Z MIN VER=  0.700000";
  write_dynamic(dy);
  // Four lines, unsorted and with 2.000 twice, must give z32_last 3.
  write_redshifts("  2.000\n  9.000\n  0.000\n  2.000\n");
  read_params(*s);
  expect_all_agree(*s, "read_params");
  EXPECT_EQ(s->pstat, 1.0);
  EXPECT_EQ(s->rmin[2], 0.0);
  read_redsh(*s, true);
  expect_all_agree(*s, "read_redsh at start-up");
  EXPECT_EQ(s->z32_last, 3);

  // Every steerable record edited: each value must reach every PE.
  auto st = static_records();
  st[2] = "MAX_TIME =                  60";
  st[3] = "DELTA T. =   0.002000000000000";
  st[4] = "DT VAR.  =T";
  st[5] = "OPEN PAR.= 0.80";
  st[6] = "SOFT PAR.=   0.020000000000000";
  // Lower case on purpose: inasc must come back as 'A'.
  st[15] = "IBOD_TYPE=a";
  st[17] = "OBOD_TYPE=A";
  st[18] = "CHK_FILE =   3";
  write_static(st);
  dy[2] = "MAX  STEP= 444";
  dy[3] = "LIV. GROU=   5";
  dy[4] = "BODY GRO.=  16";
  dy[7] = "SORT_LEV.=   7";
  write_dynamic(dy);
  write_redshifts("  5.000\n  1.000\n");
  // This one call picks up both the static and the dynamic records; the redshifts need their own
  // reader.
  inpar_dyn(*s);
  read_redsh(*s, false);
  expect_all_agree(*s, "a re-read");
  EXPECT_EQ(s->max_time, 60);
  EXPECT_EQ(s->inasc, 'A');
  EXPECT_EQ(s->tst_max, 444);
  EXPECT_EQ(s->z32_last, 2);
  EXPECT_EQ(s->dtime, 0.002);
  EXPECT_TRUE(s->dt_var);
  EXPECT_EQ(s->eps, 0.02);
  EXPECT_EQ(s->ouasc, 'A');
  EXPECT_EQ(s->ncrit, 5);
  EXPECT_EQ(s->nbodcrit, 16);
  EXPECT_EQ(s->l_end, 7);

  // pe0 keeps the previous values of unreadable files; so must everyone else.
  st.resize(8);
  write_static(st);
  // The first line is readable but the second is not: the whole list must be rejected, so
  // z32_ou[0] stays 5.0 rather than becoming 4.0.
  write_redshifts("  4.000\n  x\n");
  inpar_dyn(*s);
  read_redsh(*s, false);
  expect_all_agree(*s, "a failed re-read");
  EXPECT_EQ(s->max_time, 60);
  EXPECT_EQ(s->z32_ou[0], 5.0f);
}

} // namespace
} // namespace kiv::test

int main(int argc, char** argv) {
  // The exit code is the maximum over all PEs, so a mismatch seen only away from PE 0 still fails
  // the job.
  return kiv::testing_support::run_mpi_tests(argc, argv, false);
}
