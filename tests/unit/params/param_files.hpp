// Test helpers: a temporary run directory with parameter files, and a captured log.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "run/log.hpp"
#include "state/kiv_h.hpp"

namespace kiv::test {

// Gives each parameter test a private folder with a static and a dynamic parameter file, a reset
// state whose file names point at them, and a log it can read back. A test edits the default
// records by index, joins them into text and writes them over the files from SetUp, so the next
// read through the state sees the change. It then takes the captured log and looks for whole lines
// in it. The folder and its files go when the fixture is destroyed.
struct run_dir {
  std::filesystem::path dir;
  run_dir() {
    char tmpl[] = "/tmp/kiv-params-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~run_dir() { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

// The standard files of a test, one string per record, edited by the tests.
inline std::vector<std::string> static_records() {
  // Order matters: tests replace records by index, counted from 0, while the reader's messages
  // count from 1, so index 14, IBOD_FILE, is reported as record 15.
  return {"HEADER   =unit test run",
          "NUM. STEP=   10",
          "MAX_TIME =                   0",
          "DELTA T. =   0.001000000000000",
          "DT VAR.  =F",
          "OPEN PAR.= 0.50",
          "SOFT PAR.=   0.010000000000000",
          "QUADRUP. =T",
          "OMEGA_CDM=   1.000000000000000",
          "OMEGA_HDM=   0.000000000000000",
          "OMEGA_LBD=   0.000000000000000",
          "HUB_CONST=  0.700000",
          "N. BODIES=                  64",
          "MASS BODY=   0.015625000000000",
          "IBOD_FILE=bodies",
          "IBOD_TYPE=B",
          "OBOD_FILE=snap",
          "OBOD_TYPE=B",
          "CHK_FILE =  10"};
}

inline std::vector<std::string> dynamic_records() {
  return {"CURR.REDS=  49.000000000000000",
          "CURR.STEP=   0",
          "MAX  STEP=1000",
          "LIV. GROU=   3",
          "BODY GRO.=   8",
          "BAL. PAR = 0.50",
          "GR.  PAR = 0.25",
          "SORT_LEV.=   2",
          "BOX SIZE =   1.0000",
          "X MIN VER=  0.000000",
          "Y MIN VER=  0.000000",
          "Z MIN VER=  0.000000"};
}

// The last record gets a newline too; tests of a half-saved file remove it again with pop_back.
inline std::string join(const std::vector<std::string>& recs) {
  std::string t;
  for (const auto& r : recs) t += r + "\n";
  return t;
}

// A state with defaults for the readers and the log going to a temporary file.
struct param_test : ::testing::Test {
  run_dir rd;
  std::unique_ptr<kiv_h> s = std::make_unique<kiv_h>();
  std::FILE* logf = std::tmpfile();

  void SetUp() override {
    kiv_reset(*s);
    s->npes = 1;
    s->inasc = s->ouasc = 'B';
    s->dt_var = true;
    s->usequad = true;
    s->root = nbodsmax + 1;
    s->parsfile.set(rd.write("params.stat", join(static_records())));
    s->par1file.set(rd.write("params.dyn", join(dynamic_records())));
    s->fpar35.set((rd.dir / "redshifts").string());
    log::set_stream(logf);
  }
  void TearDown() override {
    // Detach the log before closing, so that it never holds a closed stream.
    log::set_stream(nullptr);
    std::fclose(logf);
  }
  void write_static(const std::vector<std::string>& r) { rd.write("params.stat", join(r)); }
  void write_dynamic(const std::vector<std::string>& r) { rd.write("params.dyn", join(r)); }
  void write_redshifts(const std::string& t) { rd.write("redshifts", t); }
  // The log written since the last call.
  std::string take_log() {
    std::fflush(logf);
    std::string out;
    char buf[4096];
    std::rewind(logf);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logf)) > 0) out.append(buf, n);
    // A new temporary file replaces the one just read, so the next call returns only later text;
    // the log must then be pointed at the new stream.
    std::fclose(logf);
    logf = std::tmpfile();
    log::set_stream(logf);
    return out;
  }
};

inline std::string rtrim(std::string t) {
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// True when the log holds the line; trailing blanks do not count.
inline bool has_line(const std::string& log, const std::string& line) {
  const std::string want = rtrim(line);
  size_t b = 0;
  // The bound includes log.size() so that a last line without a newline is compared too. For
  // "a\nb" the starts are 0 and 2, then 4 ends the loop. An empty wanted line therefore matches an
  // empty log or one ending in a newline.
  while (b <= log.size()) {
    size_t e = log.find('\n', b);
    if (e == std::string::npos) e = log.size();
    if (rtrim(log.substr(b, e - b)) == want) return true;
    b = e + 1;
  }
  return false;
}

} // namespace kiv::test
