// Reading the Ewald grid and table files, and the checks that stop a bad input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct EwaldFiles : testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kiv_ew_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Grid for a box of side `box` (with a second number on each line) and a table
  // whose record r holds (r, -r, r/2); `records` and `len` shape a broken file.
  void write(double box, long records = 125000, int32_t len = 24) {
    std::ofstream g(dir / "grid");
    g.precision(17);
    for (int i = 0; i < 50; ++i) g << i * box / 49 << "   " << 1000 + i << "\n";
    std::ofstream t(dir / "tab", std::ios::binary);
    for (long r = 1; r <= records; ++r) {
      const double v[3] = {double(r), -double(r), 0.5 * r};
      const int32_t l = r == records ? len : 24;
      t.write(reinterpret_cast<const char*>(&l), 4);
      t.write(reinterpret_cast<const char*>(v), 24);
      t.write(reinterpret_cast<const char*>(&l), 4);
    }
  }
  std::unique_ptr<kiv_h> state(double box) {
    auto s = test::make_state(box);
    s->fewgrid.set((dir / "grid").string());
    s->fewtab.set((dir / "tab").string());
    return s;
  }
};

TEST_F(EwaldFiles, ReadsRecordsInOrderAndTheFirstNumberOfEachLine) {
  write(2.0);
  auto s = state(2.0);
  init_ew(*s);
  EXPECT_EQ(s->fc[0][0][0][0], 1.0);
  EXPECT_EQ(s->fc[0][0][0][1], -1.0);
  EXPECT_EQ(s->fc[0][0][1][0], 2.0);         // record 2 is k = 2
  EXPECT_EQ(s->fc[0][1][0][0], 51.0);        // record 51 is j = 2
  EXPECT_EQ(s->fc[49][49][49][2], 62500.0);  // the last record
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(s->rk[a][0], 0.0);
    EXPECT_EQ(s->rk[a][49], 2.0);
  }
}

TEST_F(EwaldFiles, BadInputStopsNamingWhatFailed) {
  write(1.0);
  auto s = state(1.0);
  s->fewtab.set((dir / "missing").string());
  EXPECT_EXIT(init_ew(*s), testing::ExitedWithCode(1), "cannot open Ewald table file .*missing");
  s = state(1.0);
  s->fewgrid.set((dir / "nogrid").string());
  EXPECT_EXIT(init_ew(*s), testing::ExitedWithCode(1), "grid file.*nogrid");

  write(1.0, 1000);
  EXPECT_EXIT(init_ew(*state(1.0)), testing::ExitedWithCode(1), "tab: file ends in record 1001");
  write(1.0, 125000, 16);
  EXPECT_EXIT(init_ew(*state(1.0)), testing::ExitedWithCode(1),
              "tab: record 125000 has length 16");
  write(1.0, 125001);
  EXPECT_EXIT(init_ew(*state(1.0)), testing::ExitedWithCode(1), "data after record 125000");

  // Files made for a box of 2 in a run with rsize = 1.
  write(2.0);
  EXPECT_EXIT(init_ew(*state(1.0)), testing::ExitedWithCode(1),
              "is for a box of size +2 .*rsize = +1");
}

} // namespace
} // namespace kiv
