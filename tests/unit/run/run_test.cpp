// The file-name table and the division of the bodies among the PEs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "run/log.hpp"
#include "run/run.hpp"

namespace kiv {
namespace {

// Runs each test in a fresh directory, since the file-name table is looked up in
// the working directory.
struct Null : ::testing::Test {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::path dir;
  std::unique_ptr<kiv_h> s = std::make_unique<kiv_h>();
  std::FILE* logf = std::tmpfile();
  // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array. The state is
  // reset and the log redirected before the test body runs.
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-run-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::current_path(dir);
    kiv_reset(*s);
    log::set_stream(logf);
  }
  // The log lets go of the stream before it is closed, and the process leaves the directory before
  // that is deleted.
  void TearDown() override {
    log::set_stream(nullptr);
    std::fclose(logf);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  // The relative name lands in the fresh directory. The temporary stream closes at the end of the
  // statement, so the text is on disk before null() reads it.
  void table(const std::string& text) { std::ofstream("kiv_fnames") << text; }
  // Returns everything logged so far: the flush must come before the switch from writing to
  // reading, and the rewind starts at the first byte.
  std::string log_text() {
    std::fflush(logf);
    std::rewind(logf);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logf)) > 0) out.append(buf, n);
    return out;
  }
};

TEST_F(Null, ReadsTheFileNameTableByColumns) {
  table("STAT_PARS  =params.stat\n"
        "DYN_PARS   = params.dyn\n"   // a blank in column 13 belongs to the name
        "anything at=ewald.grid   \n"  // columns 1-12 are skipped whatever they hold
        "            ewald.tab\n"
        "OUT32_TAB  =dir/z table\n"
        "QL_TAB     =ql\n"
        "EXTRA      =ignored\n");
  // Records are matched by position, not label: the third fills fewgrid though it reads "anything
  // at=", and the seventh is not used.
  null(*s);
  EXPECT_EQ(s->parsfile.trim(), "params.stat");
  EXPECT_EQ(s->par1file.trim(), " params.dyn");
  EXPECT_EQ(s->fewgrid.trim(), "ewald.grid");
  EXPECT_EQ(s->fewtab.trim(), "ewald.tab");
  EXPECT_EQ(s->fpar35.trim(), "dir/z table");
  EXPECT_EQ(s->ql_tab.trim(), "ql");
  // Defaults the other readers rely on.
  EXPECT_EQ(s->root, nbodsmax + 1);
  EXPECT_EQ(s->inasc, 'B');
  EXPECT_TRUE(s->dt_var);
  EXPECT_EQ(s->one, 1.0);

  const std::string log = log_text();
  // The echo prints its own labels, so the third record comes back as EW_GRID.
  EXPECT_NE(log.find(" INPUT PARAMETER FILENAMES\n " + std::string(43, '-') + "\n"
                     "STAT_PARS  =params.stat\nDYN_PARS   = params.dyn\n"
                     "EW_GRID    =ewald.grid\nEW_TAB     =ewald.tab\n"
                     "OUT32_TAB  =dir/z table\nQL_TAB     =ql\n"),
            std::string::npos)
      << log;
}

TEST_F(Null, MissingOrShortTableEndsTheRun) {
  // EXPECT_EXIT runs the call in a child process, so the exit leaves this one free to go on to the
  // second case. No table exists yet here.
  EXPECT_EXIT(null(*s), ::testing::ExitedWithCode(1), "kiv_fnames");
  table("STAT_PARS  =a\nDYN_PARS   =b\nEW_GRID    =c\n");
  EXPECT_EXIT(null(*s), ::testing::ExitedWithCode(1), "kiv_fnames: record 4");
}

// Each PE but the last takes n / 4 rounded up and the last takes what remains: 10 bodies give 3,
// 3, 3 and 10 - 9 = 1.
TEST(DivideBodies, NearlyEqualBlocks) {
  if (N_PES != 4) GTEST_SKIP() << "the table below is for 4 PEs, the build has " << N_PES;
  struct row {
    int64_t n;
    int32_t share[4];
  } rows[] = {
      {32768, {8192, 8192, 8192, 8192}}, {32767, {8192, 8192, 8192, 8191}},
      {10, {3, 3, 3, 1}},                {7, {2, 2, 2, 1}},
      {4, {1, 1, 1, 1}},                 {0, {0, 0, 0, 0}},
  };
  auto s = std::make_unique<kiv_h>();
  for (const row& r : rows) {
    // The reset comes before npes and nbodies are set, so no row sees the shares of the one
    // before.
    kiv_reset(*s);
    s->npes = 4;
    s->nbodies = r.n;
    divide_bodies(*s);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(s->nb_res_loc[p], r.share[p]) << r.n << " bodies, PE " << p;
  }
}

TEST(DivideBodies, RefusesANegativeLastShare) {
  if (N_PES != 4) GTEST_SKIP() << "5 bodies on 4 PEs, the build has " << N_PES;
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->npes = 4;
  // Rounding 5 / 4 up gives 2, and three such shares already exceed the total: 5 - 6 = -1.
  s->nbodies = 5;  // 2, 2, 2, -1
  EXPECT_EXIT(divide_bodies(*s), ::testing::ExitedWithCode(1),
              "5 bodies cannot be divided among 4 PEs");
}

} // namespace
} // namespace kiv
