// Body files on the build's PEs (4 by default): each PE gets exactly its block from
// the input, a binary checkpoint read back restores every bit on every PE, and the
// simulated lattice fills each point once across the PEs.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/io.hpp"
#include "mpi/kiv_mpi.hpp"
#include "support/mpi_test_main.hpp"
#include "unit/io/io_fixture.hpp"
#include "run/log.hpp"
#include "state/kiv_h.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
constexpr int tag_test = 7;

// A scratch folder made on pe0 and known to every PE; every PE works in it.
class io_mpi : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[256] = {};
    if (mpi::rank() == 0) {
      std::strcpy(dir, "/tmp/kiv-io-mpi-XXXXXX");
      ASSERT_NE(mkdtemp(dir), nullptr);
    }
    mpi::bcast(dir, sizeof dir, 0);
    dir_ = dir;
    old_ = fs::current_path();
    fs::current_path(dir_);
    log_path_ = dir_ / ("log" + std::to_string(mpi::rank()));
    log_ = std::fopen(log_path_.c_str(), "w");
    log::set_stream(log_);
  }
  void TearDown() override {
    log::set_stream(nullptr);
    std::fclose(log_);
    mpi::barrier();
    fs::current_path(old_);
    if (mpi::rank() == 0) fs::remove_all(dir_);
  }

  static std::unique_ptr<kiv_h> make_state(std::vector<int> blocks) {
    auto s = std::make_unique<kiv_h>();
    kiv_reset(*s);
    s->me = mpi::rank();
    s->npes = mpi::size();
    s->nbodies = 0;
    for (int p = 0; p < s->npes; ++p) {
      s->nb_res_loc[p] = blocks[p];
      s->nbodies += blocks[p];
    }
    s->ibodfile.set("bodies");
    s->par1file.set("params.dyn");
    s->rsize = 1.0;
    return s;
  }
  std::string own_log() {
    std::fflush(log_);
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_, old_, log_path_;
  std::FILE* log_ = nullptr;
};

// Blocks of 3 bodies with 1 on the last PE: 3, 3, 3, 1 on 4 PEs, 1 on a single PE.
std::vector<int> small_blocks() {
  std::vector<int> b(mpi::size(), 3);
  b.back() = 1;
  return b;
}

// The division of n bodies as the run makes it: equal blocks, the rest on the last PE.
std::vector<int> run_blocks(int n) {
  const int np = mpi::size(), q = (n + np - 1) / np;
  std::vector<int> b(np, q);
  b.back() = n - (np - 1) * q;
  return b;
}

// 10 bodies on 4 PEs (3 per PE and 1 on the last on other PE counts).
TEST_F(io_mpi, ascii_input_of_10_bodies_gives_each_pe_its_lines) {
  ASSERT_EQ(mpi::size(), N_PES);
  auto s = make_state(small_blocks());
  const int n = int(s->nbodies);
  if (s->me == 0) {
    // Line m holds m, m + 0.25, m + 0.5: positions on lines 1-n, velocities n+1-2n.
    std::ofstream f("bodies0");
    for (int m = 1; m <= 2 * n; ++m) f << m << " " << m + 0.25 << " " << m + 0.5 << "\n";
  }
  read_b_asc(*s);
  const int first = 3 * s->me;  // bodies before this PE
  for (int i = 0; i < s->nloc(); ++i)
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(s->pos[i][k], first + i + 1 + 0.25 * k) << "PE " << s->me << " body " << i;
      EXPECT_EQ(s->vel[i][k], n + first + i + 1 + 0.25 * k) << "PE " << s->me << " body " << i;
    }
  const std::string log = own_log();
  EXPECT_EQ(log.find("pos last  =") != std::string::npos, s->me == s->npes - 1) << log;
  // the ASCII reader's label has a blank of its own before the free-format line's
  EXPECT_EQ(log.find("\n  pos first = ") != std::string::npos || log.rfind("  pos first = ", 0) == 0,
            s->me == 0)
      << log;
}

TEST_F(io_mpi, binary_checkpoint_reads_back_bit_for_bit_on_every_pe) {
  auto s = make_state(small_blocks());
  std::mt19937_64 bits(1234 + s->me);
  for (int i = 0; i < s->nloc(); ++i)
    for (int k = 0; k < 3; ++k) {
      uint64_t u[2] = {bits(), bits()};
      std::memcpy(&s->pos[i][k], &u[0], 8);
      std::memcpy(&s->vel[i][k], &u[1], 8);
    }
  if (s->me == 0)
    std::ofstream("params.dyn") << "CURR.REDS=   1.0\nCURR.STEP=   0\nMAX  STEP=  50\n"
                                   "LIV. GROU=   3\nBODY GRO.=   8\nBAL. PAR = 0.50\n"
                                   "GR.  PAR = 0.50\nSORT_LEV.=   0\nBOX SIZE =   1.0000\n"
                                   "X MIN VER=  0.000000\nY MIN VER=  0.000000\n"
                                   "Z MIN VER=  0.000000\n";
  s->tstep = 17;
  write_b_bin(*s);
  if (s->me == 0) {
    EXPECT_EQ(fs::file_size("bodies17"), s->nbodies * 48u);
  }

  auto r = make_state(small_blocks());
  r->tstep = 17;
  read_b_bin(*r);
  EXPECT_EQ(std::memcmp(r->pos, s->pos, s->nloc() * sizeof s->pos[0]), 0) << "PE " << s->me;
  EXPECT_EQ(std::memcmp(r->vel, s->vel, s->nloc() * sizeof s->vel[0]), 0) << "PE " << s->me;
}

// nbodsmax bodies, 32768 on 4 PEs in the default build.
TEST_F(io_mpi, simulated_lattice_of_32768_bodies_fills_every_point_once) {
  const std::vector<int> blocks = run_blocks(nbodsmax);
  const int L = test::simulated_lattice_side();
  auto s = make_state(blocks);
  s->rsize = 6.4;
  s->inasc = 'S';
  read_s_bin(*s);
  const double step = s->rsize / L;

  // Lattice point of body 0 of PE 1 (global body 8192 of 4 PEs: (0, 0, 8)).
  if (s->me == 1) {
    EXPECT_NEAR(s->pos[0][0], blocks[0] % L * step, step / 8);
    EXPECT_NEAR(s->pos[0][2], blocks[0] / (L * L) * step, step / 8);
  }
  for (int i = 0; i < s->nloc(); ++i)
    for (int k = 0; k < 3; ++k) {
      ASSERT_GE(s->pos[i][k], 0.0);
      ASSERT_LE(s->pos[i][k], s->rsize);
    }

  // A second generation gives the same bodies.
  auto again = make_state(blocks);
  again->rsize = 6.4;
  again->inasc = 'S';
  read_s_bin(*again);
  EXPECT_EQ(std::memcmp(s->pos, again->pos, sizeof s->pos), 0);
  EXPECT_EQ(std::memcmp(s->vel, again->vel, sizeof s->vel), 0);

  // Gather everything on PE 0: every lattice point taken once, each PE's velocities
  // its own sequence. A one-PE build has no other PE to send (nor its block count).
  if (N_PES > 1 && s->me != 0) {
    mpi::send(&s->pos[0][0], 3 * s->nloc(), 0, tag_test);
    mpi::send(&s->vel[0][0], 3 * s->nloc(), 0, tag_test);
  } else {
    std::vector<double> pos(3 * nbodsmax), vel(3 * nbodsmax);
    std::vector<int> first(s->npes, 0);  // global number of each PE's body 0
    for (int p = 1; p < s->npes; ++p) first[p] = first[p - 1] + blocks[p - 1];
    std::copy_n(&s->pos[0][0], 3 * blocks[0], pos.begin());
    std::copy_n(&s->vel[0][0], 3 * blocks[0], vel.begin());
    for (int p = 1; p < s->npes; ++p) {
      mpi::recv(&pos[3 * first[p]], 3 * blocks[p], p, tag_test);
      mpi::recv(&vel[3 * first[p]], 3 * blocks[p], p, tag_test);
    }
    std::set<long> points;
    for (int b = 0; b < nbodsmax; ++b) {
      long ix = std::lround(pos[3 * b] / step), iy = std::lround(pos[3 * b + 1] / step),
           iz = std::lround(pos[3 * b + 2] / step);
      points.insert((iz * L + iy) * L + ix);
      EXPECT_EQ((iz * L + iy) * L + ix, b) << "body " << b << " off its lattice point";
    }
    EXPECT_EQ(points.size(), size_t(nbodsmax));
    for (int p = 1; p < s->npes; ++p) {
      if (blocks[p] == 0) continue;
      EXPECT_NE(std::memcmp(&vel[0], &vel[3 * first[p]],
                            3 * std::min(blocks[0], blocks[p]) * sizeof(double)), 0)
          << "PE " << p << " draws the same numbers as PE 0";
    }
  }
}

} // namespace
} // namespace kiv

int main(int argc, char** argv) {
  return kiv::testing_support::run_mpi_tests(argc, argv, false);
}
