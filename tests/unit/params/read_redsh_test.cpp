// The output-redshift table: sort and merge, next output, stop codes, steering.
#include <gtest/gtest.h>

#include <regex>

#include "param_files.hpp"
#include "params/params.hpp"

namespace kiv::test {
namespace {

using ReadRedsh = param_test;

int count(const std::string& log, const std::string& what) {
  int n = 0;
  for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
  return n;
}

TEST_F(ReadRedsh, SortsMergesAndFindsTheNextOutput) {
  write_redshifts("  3.000\n  1.000\n  0.000\n  3.000\n  5.500\n");
  s->znow = 4.0;
  read_redsh(*s, true);
  EXPECT_EQ(s->nr_z32, 5);
  ASSERT_EQ(s->z32_last, 4);
  EXPECT_EQ(s->z32_ou[0], 5.5f);
  EXPECT_EQ(s->z32_ou[1], 3.0f);
  EXPECT_EQ(s->z32_ou[2], 1.0f);
  EXPECT_EQ(s->z32_ou[3], 0.00001f);
  EXPECT_EQ(s->z32_ou[4], 0.0f);
  EXPECT_EQ(s->z32_end, 0.00001f);
  EXPECT_EQ(s->next_out, 2);
  EXPECT_EQ(s->halt_sim, 0);

  std::string log = take_log();
  EXPECT_EQ(count(log, "redsh:i,z32_ou(i),znow : "), 2) << log;
  EXPECT_EQ(count(log, "redsh:i, next_out : "), 1) << log;
  EXPECT_TRUE(has_line(log, "  5.500   3.000   1.000   0.000 ")) << log;
  EXPECT_TRUE(has_line(log, " PROGRAMMED OUTPUT  FILES ")) << log;

  // Unchanged file: the next output as advanced since then stays, no search lines.
  s->next_out = 3;
  read_redsh(*s, false);
  EXPECT_EQ(s->next_out, 3);
  log = take_log();
  EXPECT_EQ(log.find("redsh:"), std::string::npos) << log;
  EXPECT_TRUE(has_line(log, "  5.500   3.000   1.000   0.000 ")) << log;

  // An edited table re-targets the next output.
  s->znow = 3.0;
  write_redshifts("  3.500\n  2\n");  // "  2" has three implied decimals: 0.002
  read_redsh(*s, false);
  EXPECT_EQ(s->z32_last, 2);
  EXPECT_EQ(s->z32_ou[1], 0.002f);
  EXPECT_EQ(s->z32_ou[2], 0.0f);
  EXPECT_EQ(s->next_out, 2);
  EXPECT_NE(take_log().find("redsh:i, next_out : "), std::string::npos);
}

// The redshift a step that landed on output z_o leaves: the time of the
// single-precision expansion factor, a rounding error above z_o for these values.
double landed(float z_o) { return 1.0 / double(1.0f / (1.0f + z_o)) - 1.0; }

// A restart from the checkpoint of an output step, or a table edited right after
// it, looks for the next output beyond the one just written.
TEST_F(ReadRedsh, TheOutputJustLandedOnIsPassed) {
  ASSERT_GT(landed(40.0f), 40.0);
  write_redshifts(" 40.000\n 30.000\n");
  s->znow = landed(40.0f);
  read_redsh(*s, true);
  EXPECT_EQ(s->next_out, 2);
  EXPECT_EQ(s->halt_sim, 0);
  s->znow = 40.0001;
  write_redshifts(" 40.000\n 20.000\n");
  read_redsh(*s, false);
  EXPECT_EQ(s->next_out, 1);
}

TEST_F(ReadRedsh, NoEntryBelowTheCurrentRedshiftKeepsNextOut) {
  write_redshifts("  9.000\n  8.000\n");
  s->znow = 5.0;
  s->next_out = 7;
  read_redsh(*s, true);
  EXPECT_EQ(s->next_out, 7);
  EXPECT_EQ(s->halt_sim, 1);
  const std::string log = take_log();
  EXPECT_EQ(count(log, "redsh:i,z32_ou(i),znow : "), 2);
  EXPECT_TRUE(has_line(log, " SET STOP SIMULATION: Already reached final redshift")) << log;
}

TEST_F(ReadRedsh, StopCodes) {
  struct row {
    const char* name;
    std::string table;
    double znow;
    int halt;
  } rows[] = {
      {"final redshift passed", "  1.000\n", 0.5, 1},
      {"at the final redshift", "  0.000\n", double(0.00001f), 1},
      {"present day programmed", "  0.000\n", 0.001, 0},
      {"landed on the final redshift", "  0.200\n", landed(0.2f), 1},
      {"just before the final redshift", "  0.200\n", 0.2000001, 0},
      {"empty table", "", 10.0, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kiv_reset(*s);
    s->npes = 1;
    s->fpar35.set((rd.dir / "redshifts").string());
    write_redshifts(r.table);
    s->znow = r.znow;
    read_redsh(*s, true);
    EXPECT_EQ(s->halt_sim, r.halt);
    take_log();
  }
  EXPECT_EQ(s->z32_last, 0);
}

TEST_F(ReadRedsh, RecordLimitAndBlankRecords) {
  std::string t = "  2.000\n\n";
  for (int i = 0; i < nz32_max - 2; ++i) t += "  5.000\n";
  t += "  7.000\n";  // record nz32_max + 1 (101), past the table
  write_redshifts(t);
  s->znow = 10.0;
  read_redsh(*s, true);
  EXPECT_EQ(s->nr_z32, nz32_max);
  ASSERT_EQ(s->z32_last, 3);
  EXPECT_EQ(s->z32_ou[0], 5.0f);
  EXPECT_EQ(s->z32_ou[1], 2.0f);
  EXPECT_EQ(s->z32_ou[2], 0.00001f);
  EXPECT_EQ(s->next_out, 1);
}

TEST_F(ReadRedsh, MergeKeepsValuesTooLargeForAUnitMarker) {
  write_redshifts("3.0e+08\n3.0e+08\n2.0e+08\n");  // float spacing there is 16
  s->znow = 1e9;
  read_redsh(*s, true);
  ASSERT_EQ(s->z32_last, 2);
  EXPECT_EQ(s->z32_ou[0], 3e8f);
  EXPECT_EQ(s->z32_ou[1], 2e8f);
  EXPECT_EQ(s->z32_end, 2e8f);
  EXPECT_EQ(s->next_out, 1);
}

TEST_F(ReadRedsh, ProgrammeWrapsAfterTenValues) {
  std::string t;
  for (int i = 12; i >= 1; --i) t += std::to_string(i) + ".0\n";
  write_redshifts(t);
  s->znow = 20.0;
  read_redsh(*s, true);
  const std::string log = take_log();
  EXPECT_TRUE(has_line(log, " 12.000  11.000  10.000   9.000   8.000   7.000   6.000   5.000"
                            "   4.000   3.000 ")) << log;
  EXPECT_TRUE(has_line(log, "  2.000   1.000 ")) << log;
}

// A re-read that cannot be taken (a bad record, a missing file, or a table caught
// in the middle of a save: empty, or its last record without an end of line) keeps
// the previous table and next output, and still shows it as the programme.
TEST_F(ReadRedsh, BadTableBeforeAStepKeepsThePreviousTable) {
  struct row {
    const char* name;
    const char* table;  // nullptr: no file
    const char* where;  // in the warning, after the file name
  } rows[] = {
      {"bad field", "  2.000\n  abc\n", "redshifts: record 2"},
      {"missing", nullptr, "redshifts: cannot open"},
      {"empty", "", "redshifts: empty"},
      {"last record cut", "  2.000\n 4", "redshifts: record 2: no end of line"},
      {"below -1", "  2.000\n -1.500\n", "redshifts: record 2"},
      {"at -1", " -1.000\n", "redshifts: record 1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Three records, two values: the table kept is the merged one, not the records.
    write_redshifts("  3.000\n  1.000\n  3.000\n");
    s->znow = 4.0;
    s->halt_sim = 0;
    read_redsh(*s, true);
    s->next_out = 2;  // as after the first snapshot
    take_log();

    if (r.table)
      write_redshifts(r.table);
    else
      std::filesystem::remove(rd.dir / "redshifts");
    read_redsh(*s, false);
    EXPECT_EQ(s->z32_last, 2);
    EXPECT_EQ(s->z32_ou[0], 3.0f);
    EXPECT_EQ(s->z32_ou[1], 1.0f);
    EXPECT_EQ(s->next_out, 2);
    EXPECT_EQ(s->halt_sim, 0);
    const std::string log = take_log();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(std::string(R"(WARNING: cannot re-read \S*redshifts: \S*)") + r.where +
                        ".*; keeping the previous values")))
        << log;
    EXPECT_EQ(log.find("redsh:"), std::string::npos) << log;
    EXPECT_TRUE(has_line(log, "  3.000   1.000 ")) << log;
  }
}

// At start-up a redshift of -1 or below ends the job; otherwise the table is taken
// as it stands, a last record without an end of line and a future redshift too.
TEST_F(ReadRedsh, StartUpRefusesARedshiftNotAboveMinusOne) {
  write_redshifts("  2.000\n -1.500\n");
  EXPECT_EXIT(read_redsh(*s, true), ::testing::ExitedWithCode(1),
              "redshifts: record 2: the output redshift -1.5 is not above -1");
  std::filesystem::remove(rd.dir / "redshifts");
  EXPECT_EXIT(read_redsh(*s, true), ::testing::ExitedWithCode(1), "redshifts");

  write_redshifts("  2.000\n -0.500");
  s->znow = 4.0;
  read_redsh(*s, true);
  ASSERT_EQ(s->z32_last, 2);
  EXPECT_EQ(s->z32_ou[1], -0.5f);
  EXPECT_EQ(s->next_out, 1);
  EXPECT_EQ(s->halt_sim, 0);
}

} // namespace
} // namespace kiv::test
