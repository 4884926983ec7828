// Start-up read of the parameter files and the re-read before every step.
#include <gtest/gtest.h>

#include <regex>

#include "param_files.hpp"
#include "params/params.hpp"

namespace kiv::test {
namespace {

using ReadParams = param_test;
using InparDyn = param_test;

TEST_F(ReadParams, TypeLettersAreNormalised) {
  struct row {
    const char *in, *out;
    char inasc, ouasc;
    bool in_warn, out_warn;
  } rows[] = {
      {"s", "b", 'S', 'B', false, false}, {"x", "A", 'B', 'A', true, false},
      {"t", "R", 'T', 'B', false, true},  {"a", "a", 'A', 'A', false, false},
      {" ", "B", 'B', 'B', true, false},  {"r", "s", 'R', 'B', false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("IBOD_TYPE=") + r.in + " OBOD_TYPE=" + r.out);
    auto recs = static_records();
    recs[15] = std::string("IBOD_TYPE=") + r.in;
    recs[17] = std::string("OBOD_TYPE=") + r.out;
    write_static(recs);
    read_params(*s);
    EXPECT_EQ(s->inasc, r.inasc);
    EXPECT_EQ(s->ouasc, r.ouasc);
    const std::string log = take_log();
    EXPECT_EQ(has_line(log, " WARNING: IBOD_TYPE wrong type. Forced to B (BINARY)"), r.in_warn);
    EXPECT_EQ(has_line(log, " WARNING: OBOD_TYPE wrong type. Forced to B (BINARY)"), r.out_warn);
    EXPECT_TRUE(has_line(log, std::string("IBOD_TYPE=") + r.inasc));
  }
}

TEST_F(ReadParams, ValuesEchoesAndLimits) {
  auto st = static_records();
  st[1] = "NUM. STEP=  100";
  st[3] = "DELTA T. =1";  // no decimal point: 15 implied decimals
  write_static(st);
  auto dy = dynamic_records();
  dy[1] = "CURR.STEP=  90";
  dy[2] = "MAX  STEP=  95";
  dy[5] = "BAL. PAR = 2.5";
  dy[9] = "X MIN VER=  0.250000";
  dy[11] = "Z MIN VER=  0.500000";
  write_dynamic(dy);

  read_params(*s);
  EXPECT_EQ(s->nsteps, 5);  // limited to tst_max - tstep
  EXPECT_DOUBLE_EQ(s->dtime, 1e-15);
  EXPECT_EQ(s->pstat, 1.0);
  EXPECT_EQ(s->rmin[0], 0.25);
  EXPECT_EQ(s->rmin[2], 0.0);
  // The box records as the file holds them, for a checkpoint to write back.
  EXPECT_EQ(s->box_file[0], s->rsize);
  EXPECT_EQ(s->box_file[1], 0.25);
  EXPECT_EQ(s->box_file[3], 0.5);
  EXPECT_EQ(s->nbodies, 64);
  EXPECT_EQ(s->hubble, 0.7f);
  EXPECT_FALSE(s->dt_var);
  EXPECT_TRUE(s->usequad);
  EXPECT_EQ(s->headline.trim(), "unit test run");
  EXPECT_EQ(s->ibodfile.trim(), "bodies");
  EXPECT_EQ(s->gr_stat, 0.25);
  EXPECT_EQ(s->l_end, 2);

  const std::string log = take_log();
  for (const char* line : {
           " INPUT DATA",
           "HEADER   =unit test run                           ",
           "NUM. STEP= 100",  // as read, before the limit
           "DELTA T. =   0.000000000000001",
           "OMEGA_TOT=   1.000000000000000",
           "HUB_CONST=  0.700000",
           "N. BODIES=                  64",
           "IBOD_FILE=bodies",
           "CHK_FILE =  10",
           "CURR.STEP=  90",
           "BODY GROU=   8",
           "BAL. PAR.= 1.00",  // after the clamp
           "GR.  PAR.= 0.25",
           "BOX SIZE =   1.0000",
           "Z MIN VER=  0.500000",  // as read; the run uses 0
       })
    EXPECT_TRUE(has_line(log, line)) << "missing echo line '" << line << "' in\n" << log;
}

TEST_F(ReadParams, CarriedRecordsKeepTheTextsTheyWereReadFrom) {
  // A checkpoint writes these back; where their output form cannot give the value
  // back it writes the text (a box of 12345.6789 from implied decimals, a GR.  PAR =
  // of 1e4, a corner given short).
  auto dy = dynamic_records();
  dy[6] = "GR.  PAR = 1.E4";
  dy[8] = "BOX SIZE =123456789";
  dy[11] = "Z MIN VER=  0.5";
  write_dynamic(dy);
  read_params(*s);
  EXPECT_EQ(s->gr_stat, 1e4);
  EXPECT_EQ(s->gr_text.all(), " 1.E4");
  EXPECT_EQ(s->box_file[0], 12345.6789);
  EXPECT_EQ(s->box_text[0].trim(), "123456789");
  EXPECT_EQ(s->box_text[1].all(), "  0.000000");
  EXPECT_EQ(s->box_text[3].all(), "  0.5     ");
}

TEST_F(ReadParams, PstatIsClampedBelow) {
  auto dy = dynamic_records();
  dy[5] = "BAL. PAR = -1.0";
  write_dynamic(dy);
  read_params(*s);
  EXPECT_EQ(s->pstat, 0.0);
  EXPECT_TRUE(has_line(take_log(), "BAL. PAR.= 0.00"));
}

TEST_F(ReadParams, NumberOfBodiesLimit) {
  auto st = static_records();
  // The field is "(10x,I20)": N. BODIES= and the count right-justified in 20 columns.
  auto bodies = [](long n) {
    const std::string v = std::to_string(n);
    return "N. BODIES=" + std::string(20 - v.size(), ' ') + v;
  };
  st[12] = bodies(nbodsmax);
  write_static(st);
  read_params(*s);
  EXPECT_EQ(s->nbodies, nbodsmax);

  st[12] = bodies(nbodsmax + 1);
  write_static(st);
  EXPECT_EXIT(read_params(*s), ::testing::ExitedWithCode(1),
              "read_params error 1: nbodies greater than nbodsmax");
}

// A binary file's name ends at its first blank: a body or snapshot name that starts
// with one is refused where the binary layer would take it, and kept whole for ASCII
// files (and for the snapshots of simulated input R or T, which writes none).
TEST_F(ReadParams, NameStartingWithABlankOnlyWhereTheBinaryLayerTakesIt) {
  struct row {
    const char *ibod, *in, *obod, *out;
    int refused;  // record named, 0 if the files are accepted
  } rows[] = {
      {" bodies", "A", "snap", "B", 0},  {" bodies", "T", "snap", "B", 0},
      {" bodies", "B", "snap", "A", 15}, {" bodies", "s", "snap", "A", 15},
      {"bodies", "B", " snap", "a", 0},  {"bodies", "R", " snap", "B", 0},
      {"bodies", "T", " snap", "B", 0},
      {"bodies", "B", " snap", "B", 17}, {"bodies", "A", "", "X", 17},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("IBOD_FILE=") + r.ibod + " " + r.in + ", OBOD_FILE=" + r.obod + " " + r.out);
    auto recs = static_records();
    recs[14] = std::string("IBOD_FILE=") + r.ibod;
    recs[15] = std::string("IBOD_TYPE=") + r.in;
    recs[16] = std::string("OBOD_FILE=") + r.obod;
    recs[17] = std::string("OBOD_TYPE=") + r.out;
    write_static(recs);
    if (r.refused) {
      EXPECT_EXIT(read_params(*s), ::testing::ExitedWithCode(1),
                  "params.stat: record " + std::to_string(r.refused) + ", column 11: .* starts with a blank");
    } else {
      read_params(*s);
      EXPECT_EQ(s->ibodfile.trim(), r.ibod);
      EXPECT_EQ(s->f32.trim(), r.obod);
    }
  }
}

TEST_F(ReadParams, UnreadableFileEndsTheRun) {
  auto st = static_records();
  st[12] = "N. BODIES=        sixty-four";
  write_static(st);
  EXPECT_EXIT(read_params(*s), ::testing::ExitedWithCode(1), "params.stat: record 13");

  write_static(static_records());
  auto dy = dynamic_records();
  dy.resize(7);
  write_dynamic(dy);
  EXPECT_EXIT(read_params(*s), ::testing::ExitedWithCode(1), "params.dyn: record 8");

  s->par1file.set((rd.dir / "no-such-file").string());
  EXPECT_EXIT(read_params(*s), ::testing::ExitedWithCode(1), "no-such-file");
}

TEST_F(InparDyn, TakesOnlyTheSteerableValues) {
  read_params(*s);
  take_log();
  write_static({"HEADER   =steered", "NUM. STEP=    5", "MAX_TIME =                 100",
                "DELTA T. =   0.002000000000000", "DT VAR.  =T", "OPEN PAR.= 0.70",
                "SOFT PAR.=   0.020000000000000", "QUADRUP. =F",
                "OMEGA_CDM=   0.300000000000000", "OMEGA_HDM=   0.100000000000000",
                "OMEGA_LBD=   0.600000000000000", "HUB_CONST=  0.500000",
                "N. BODIES=         128", "MASS BODY=   0.500000000000000",
                "IBOD_FILE=other", "IBOD_TYPE=a", "OBOD_FILE=snap2", "OBOD_TYPE=x",
                "CHK_FILE =   5"});
  write_dynamic({"CURR.REDS=  10.000000000000000", "CURR.STEP=   7", "MAX  STEP=  50",
                 "LIV. GROU=   4", "BODY GRO.=  16", "BAL. PAR = 0.90", "GR.  PAR = 0.90",
                 "SORT_LEV.=   3", "BOX SIZE =   2.0000", "X MIN VER=  0.100000",
                 "Y MIN VER=  0.100000", "Z MIN VER=  0.100000"});
  inpar_dyn(*s);

  // Taken.
  EXPECT_EQ(s->headline.trim(), "steered");
  EXPECT_EQ(s->max_time, 100);
  EXPECT_EQ(s->dtime, 0.002);
  EXPECT_TRUE(s->dt_var);
  EXPECT_EQ(s->tol, 0.7);
  EXPECT_EQ(s->eps, 0.02);
  EXPECT_EQ(s->ibodfile.trim(), "other");
  EXPECT_EQ(s->inasc, 'A');
  EXPECT_EQ(s->f32.trim(), "snap2");
  EXPECT_EQ(s->ouasc, 'B');
  EXPECT_EQ(s->chk_file, 5);
  EXPECT_EQ(s->tst_max, 50);
  EXPECT_EQ(s->ncrit, 4);
  EXPECT_EQ(s->nbodcrit, 16);
  EXPECT_EQ(s->l_end, 3);
  // Fixed for the whole execution.
  EXPECT_EQ(s->nsteps, 10);
  EXPECT_TRUE(s->usequad);
  EXPECT_EQ(s->omega_cdm, 1.0);
  EXPECT_EQ(s->hubble, 0.7f);
  EXPECT_EQ(s->nbodies, 64);
  EXPECT_EQ(s->mass_read, 0.015625);
  EXPECT_EQ(s->znow, 49.0);
  EXPECT_EQ(s->tstep, 0);
  EXPECT_EQ(s->pstat, 0.5);
  EXPECT_EQ(s->gr_stat, 0.25);
  EXPECT_EQ(s->rsize, 1.0);
  EXPECT_EQ(s->rmin[0], 0.0);

  const std::string log = take_log();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n T-step = +1 +INPUT DATA\n)"))) << log;
  EXPECT_TRUE(has_line(log, " WARNING: OBOD_TYPE wrong type. Forced to B (BINARY)"));
  for (const char* line : {"MAX_TIME =                 100", "OPEN PAR.= 0.70",
                           "MASS BODY=   0.015625000000000", "IBOD_TYPE=A", "OBOD_TYPE=B",
                           "CURR.REDS=  49.000000000000000", "MAX  STEP=  50", "BODY GRO.=  16"})
    EXPECT_TRUE(has_line(log, line)) << "missing echo line '" << line << "' in\n" << log;
  EXPECT_EQ(log.find("QUADRUP."), std::string::npos);
  EXPECT_EQ(log.find("SORT_LEV."), std::string::npos);
}

TEST_F(InparDyn, SimulatedInputTypeBecomesBinaryBeforeEveryStep) {
  auto st = static_records();
  st[15] = "IBOD_TYPE=S";
  write_static(st);
  read_params(*s);
  EXPECT_EQ(s->inasc, 'S');
  take_log();
  for (int pass = 0; pass < 2; ++pass) {
    s->inasc = 'S';
    inpar_dyn(*s);
    EXPECT_EQ(s->inasc, 'B');
    EXPECT_TRUE(has_line(take_log(), " WARNING: IBOD_TYPE wrong type. Forced to B (BINARY)"));
  }
}

// A file caught half-written by the operator keeps all values of its last good read
// (not what other phases made of them since); the other file is still taken.
TEST_F(InparDyn, UnreadableFileKeepsThePreviousValues) {
  struct row {
    const char* name;
    bool static_bad;
    const char* where;
  } rows[] = {
      {"static truncated", true, "params.stat: record 6"},
      {"static bad field", true, "params.stat: record 7"},
      {"dynamic truncated", false, "params.dyn: record 4"},
      {"dynamic missing", false, "params.dyn"},
      // Caught in the middle of a save: the last record has no end of line yet.
      {"static last record cut", true, "params.stat: record 19: no end of line"},
      {"dynamic last record cut", false, "params.dyn: record 12: no end of line"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto st0 = static_records();
    st0[15] = "IBOD_TYPE=S";  // simulated input at start-up
    write_static(st0);
    write_dynamic(dynamic_records());
    read_params(*s);
    // Between two passes the step control shortens the step onto an output.
    s->dtime = 1.25e-4;
    take_log();

    auto st = static_records();
    st[2] = "MAX_TIME =                  77";
    st[3] = "DELTA T. =   0.005000000000000";
    auto dy = dynamic_records();
    dy[2] = "MAX  STEP= 500";
    dy[3] = "LIV. GROU=   6";
    const std::string name = r.name;
    if (name == "static truncated") st.resize(5);
    if (name == "static bad field") st[6] = "SOFT PAR.=        0.0x";
    if (name == "dynamic truncated") dy.resize(3);
    if (name == "static last record cut") st.back() = "CHK_FILE =";
    if (name == "dynamic last record cut") dy.back() = "Z MIN VER=  0.00";
    std::string st_text = join(st), dy_text = join(dy);
    if (name == "static last record cut") st_text.pop_back();
    if (name == "dynamic last record cut") dy_text.pop_back();
    rd.write("params.stat", st_text);
    rd.write("params.dyn", dy_text);
    if (name == "dynamic missing") std::filesystem::remove(rd.dir / "params.dyn");

    inpar_dyn(*s);
    const std::string log = take_log();
    EXPECT_NE(log.find("WARNING: cannot re-read "), std::string::npos) << log;
    EXPECT_NE(log.find(r.where), std::string::npos) << log;
    EXPECT_NE(log.find("; keeping the previous values"), std::string::npos) << log;
    // Whatever the file, the step starts again from the file's value and the input
    // type becomes a checkpoint format.
    EXPECT_EQ(s->inasc, 'B');
    if (r.static_bad) {
      EXPECT_EQ(s->max_time, 0);
      EXPECT_EQ(s->dtime, 0.001);
      EXPECT_EQ(s->eps, 0.01);
      EXPECT_EQ(s->chk_file, 10);
      EXPECT_EQ(s->tst_max, 500);
    } else {
      EXPECT_EQ(s->max_time, 77);
      EXPECT_EQ(s->dtime, 0.005);
      EXPECT_EQ(s->tst_max, 1000);
      EXPECT_EQ(s->ncrit, 3);
    }
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(T-step = +1 +INPUT DATA)")));
  }
}

} // namespace
} // namespace kiv::test
