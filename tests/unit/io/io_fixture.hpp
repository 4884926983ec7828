// Single-PE states and scratch folders for the body I/O tests.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/log.hpp"
#include "state/kiv_h.hpp"

namespace kiv::test {

namespace fs = std::filesystem;

// Side of the simulated-input lattice, one point per possible body: the smallest L
// with L^3 >= nbodsmax (32 in the default build).
inline int simulated_lattice_side() {
  int L = 1;
  while (L * L * L < nbodsmax) ++L;
  return L;
}

// Every test runs in a fresh folder of its own (the restart marker "ckstop" is
// written into the working folder) and silences the run log.
class io_test : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/kiv-io-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    devnull_ = std::fopen("/dev/null", "w");
    log::set_stream(devnull_);
  }
  void TearDown() override {
    log::set_stream(nullptr);
    std::fclose(devnull_);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // A one-PE state of n bodies with distinct, awkward values (thirds, negative
  // zero, tiny and large numbers) so that any lost bit shows.
  static std::unique_ptr<kiv_h> make_state(int n) {
    auto s = std::make_unique<kiv_h>();
    kiv_reset(*s);
    s->npes = 1;
    s->nb_res_loc[0] = n;
    s->nbodies = n;
    s->ibodfile.set("bodies");
    s->par1file.set("params.dyn");
    s->rsize = 1.0;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) {
        s->pos[i][k] = (i + 1) / 3.0 + k * 1e-300;
        s->vel[i][k] = -(i * 3 + k) * 7.1e5 - 0.0;
      }
    s->vel[0][0] = -0.0;
    return s;
  }

  static void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string get(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put_reals(const fs::path& p, const std::vector<double>& v) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                            std::streamsize(v.size() * sizeof(double)));
  }
  // Names of the files in the test folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;

 private:
  fs::path old_cwd_;
  std::FILE* devnull_ = nullptr;
};

// A dynamic parameter file as an operator would leave it.
inline const char* dynamic_file_text =
    "CURR.REDS=  49.000000000000000\n"
    "CURR.STEP= 100\n"
    "MAX  STEP= 300\n"
    "LIV. GROU=   4\n"
    "BODY GRO.=  16\n"
    "BAL. PAR = 0.25\n"
    "GR.  PAR = 0.75\n"
    "SORT_LEV.=   7\n"
    "BOX SIZE =   2.5000\n"
    "X MIN VER=  0.125000\n"
    "Y MIN VER= -0.250000\n"
    "Z MIN VER=  0.500000\n";

// In a forked child: make every file larger than `bytes` fail to grow (EFBIG)
// instead of killing the process, as a full device would.
inline void limit_file_size(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &lim);
}

} // namespace kiv::test
