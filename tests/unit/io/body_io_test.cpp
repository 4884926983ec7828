// Body files on one PE: naming, the checkpoint decision, the files a checkpoint
// leaves, read-back of what the writers wrote, bad input files, and a checkpoint
// interrupted part-way.
#include <cmath>
#include <cstring>

#include "io/io.hpp"
#include "io_fixture.hpp"

namespace kiv::test {
namespace {

using ::testing::ExitedWithCode;

class body_io : public io_test {};

TEST(body_file_name, base_name_then_step_digits) {
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->ibodfile.set("bodies");
  EXPECT_EQ(body_file_name(*s, 0), "bodies0");
  EXPECT_EQ(body_file_name(*s, 7), "bodies7");
  EXPECT_EQ(body_file_name(*s, 1000), "bodies1000");
  EXPECT_EQ(body_file_name(*s, 9999), "bodies9999");
  s->ibodfile.set(std::string(254, 'b'));
  EXPECT_EQ(body_file_name(*s, 1200), std::string(254, 'b') + "12") << "cut to 256 characters";
}

TEST(checkpoint_due, follows_interval_last_step_and_halt) {
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  auto due_steps = [&](int chk, int nsteps, int halt_at = -1) {
    s->chk_file = chk;
    s->nsteps = nsteps;
    std::vector<int> due;
    for (int ns = 1; ns <= nsteps; ++ns) {
      s->halt_sim = ns == halt_at ? 1 : 0;
      if (checkpoint_due(*s, ns)) due.push_back(ns);
    }
    return due;
  };
  EXPECT_EQ(due_steps(5, 12), (std::vector<int>{5, 10, 12}));
  EXPECT_EQ(due_steps(-3, 12), (std::vector<int>{12}));
  EXPECT_EQ(s->chk_file, 1000000) << "a negative interval is stored as 1000000";
  EXPECT_EQ(due_steps(0, 4), (std::vector<int>{4})) << "0: no checkpoint by count";
  EXPECT_EQ(due_steps(100, 12, 7), (std::vector<int>{7, 12})) << "a halting step is saved";
}

TEST_F(body_io, binary_checkpoint_files_and_bit_exact_read_back) {
  auto s = make_state(5);
  s->tstep = 120;
  s->znow = 3.25;
  s->dtime = 0.0125;
  s->lead = 0.00625;
  s->tnow = 0.1 / 3.0;  // a value that 15 decimals would not give back
  s->pstat = 0.4;
  s->gr_stat = 0.6;
  s->tst_max = 1;  // replaced by the value the file holds
  put("params.dyn", dynamic_file_text);
  write_b_bin(*s);

  EXPECT_EQ(fs::file_size("bodies120"), 5 * 48u);
  EXPECT_EQ(get("bodies120_head"),
            "CURR.REDS=   3.250000000000000\n"
            "CURR.STEP= 120\n"
            "DTIME    =   0.012500000000000\n"
            "LEAD     =  0.62500000000000003E-02\n"
            "TNOW     =  0.33333333333333333E-01\n"
            "DTLAST   =  0.12500000000000001E-01\n");
  EXPECT_EQ(get("params.dyn"),
            "CURR.REDS=   3.250000000000000\n"
            "CURR.STEP= 120\n"
            "MAX  STEP= 300\n"
            "LIV. GROU=   4\n"
            "BODY GRO.=  16\n"
            "BAL. PAR = 0.40\n"
            "GR.  PAR = 0.60\n"
            "SORT_LEV.=   7\n"
            "BOX SIZE =   2.5000\n"
            "X MIN VER=  0.125000\n"
            "Y MIN VER= -0.250000\n"
            "Z MIN VER=  0.500000\n");
  EXPECT_EQ(get("ckstop"),
            "CURR.REDS=   3.250000000000000\n"
            "CURR.STEP= 120\n"
            "MAX  STEP= 300\n");
  EXPECT_EQ(s->tst_max, 300);
  EXPECT_EQ(s->ncrit, 4);
  EXPECT_EQ(s->nbodcrit, 16);
  EXPECT_EQ(s->l_end, 7);
  EXPECT_EQ(s->rsize, 1.0) << "the running box is not changed by the re-read";
  const double box_file[4] = {2.5, 0.125, -0.25, 0.5};
  EXPECT_EQ(std::memcmp(s->box_file, box_file, sizeof box_file), 0)
      << "the box as the file held it, for a later rewrite";
  EXPECT_EQ(files(), (std::vector<std::string>{"bodies120", "bodies120_head", "ckstop",
                                               "params.dyn"}));

  auto r = make_state(5);
  std::memset(r->pos, 0, sizeof r->pos);
  std::memset(r->vel, 0, sizeof r->vel);
  r->tstep = 120;
  read_b_bin(*r);
  EXPECT_EQ(std::memcmp(r->pos, s->pos, 5 * sizeof s->pos[0]), 0);
  EXPECT_EQ(std::memcmp(r->vel, s->vel, 5 * sizeof s->vel[0]), 0);
}

TEST_F(body_io, checkpoint_keeps_running_values_when_the_dynamic_file_is_cut) {
  // The operator's editor caught in the middle of a save: MAX  STEP= edited to 400,
  // the last record cut and not yet ended; or a negative step typed in, which the
  // re-read before a step refuses too. The other records still read well.
  std::string cut = dynamic_file_text;
  cut.replace(cut.find("MAX  STEP= 300"), 14, "MAX  STEP= 400");
  std::string negative = cut;
  cut.resize(cut.rfind("Z MIN VER=") + 15);  // "Z MIN VER=  0.5"
  negative.replace(negative.find("CURR.STEP="), 14, "CURR.STEP=  -5");
  for (const std::string& text : {cut, negative}) {
    put("params.dyn", text);
    auto s = make_state(2);
    s->tstep = 12;
    s->tst_max = 300;
    // The box of the file's last good read (the running box has its z origin at 0).
    const double box_file[4] = {2.5, 0.125, -0.25, 0.5};
    std::copy_n(box_file, 4, s->box_file);
    write_b_bin(*s);
    EXPECT_EQ(s->tst_max, 300) << "nothing is taken from a file that cannot be re-read:\n" << text;
    const std::string dyn = get("params.dyn");
    EXPECT_NE(dyn.find("MAX  STEP= 300\n"), std::string::npos) << dyn;
    EXPECT_NE(dyn.find("BOX SIZE =   2.5000\nX MIN VER=  0.125000\nY MIN VER= -0.250000\n"
                       "Z MIN VER=  0.500000\n"),
              std::string::npos)
        << "the box is written back as the file held it:\n" << dyn;
  }
}

TEST_F(body_io, carried_values_are_written_back_as_the_file_held_them) {
  // Each field reads values its output cannot give back: wider than the field at its
  // decimals (a box centred on the origin, corner -128; a box of 10000; a GR.  PAR = of
  // 1e4), with more digits than its decimals (a box of 100.12345, which F9.4 would
  // round), given with an exponent, or with implied decimals filling the field. The
  // rewrite must give the restart the same values: no asterisks, no rounding.
  struct {
    const char* record;  // as the operator wrote it, replacing the fixture's record
    double value;        // what the field reads
  } cases[] = {{"X MIN VER=  -128.0", -128.0},       {"Y MIN VER= 1000.0", 1000.0},
               {"BOX SIZE =10000.000", 10000.0},     {"Z MIN VER=1.5000E+10", 1.5e10},
               {"X MIN VER=-123.45678", -123.45678}, {"Y MIN VER=1234567891", 1234.567891},
               {"BOX SIZE =123456789", 12345.6789},  {"BOX SIZE =100.12345", 100.12345},
               {"GR.  PAR = 1.E4", 1e4},             {"GR.  PAR =-1.E3", -1e3},
               {"GR.  PAR =0.333", 0.333}};
  const char* fmt[] = {"(10x,F20.15)", "(10x,I4)",   "(10x,I4)",   "(10x,I4)",
                       "(10x,I4)",     "(10x,F5.2)", "(10x,F5.2)", "(10x,I4)",
                       "(10x,F9.4)",   "(10x,F10.6)", "(10x,F10.6)", "(10x,F10.6)"};
  const std::string labels[] = {"CURR.REDS=", "CURR.STEP=", "MAX  STEP=", "LIV. GROU=",
                                "BODY GRO.=", "BAL. PAR =", "GR.  PAR =", "SORT_LEV.=",
                                "BOX SIZE =", "X MIN VER=", "Y MIN VER=", "Z MIN VER="};
  for (const auto& c : cases) {
    std::string text = dynamic_file_text;
    const std::string label = std::string(c.record, 10);
    const std::size_t at = text.find(label);
    text = text.substr(0, at) + c.record + text.substr(text.find('\n', at));
    put("params.dyn", text);
    auto s = make_state(2);
    s->tstep = 12;
    // GR.  PAR = is taken at start-up only; the checkpoint writes the running value.
    s->gr_stat = 0.75;
    s->gr_text.set(" 0.75");
    if (label == "GR.  PAR =") {
      s->gr_stat = c.value;
      s->gr_text.set(c.record + 10);
    }
    write_b_bin(*s);
    const std::string dyn = get("params.dyn");
    EXPECT_EQ(dyn.find('*'), std::string::npos) << c.record << ":\n" << dyn;
    // Read back as the restart reads the file.
    auto in = fortio::record_reader::from_text(dyn, "params.dyn");
    double v[12];
    int32_t n;
    for (int r = 0; r < 12; ++r) {
      if (std::string(fmt[r]).find('I') != std::string::npos)
        ASSERT_NO_THROW(in.read(fmt[r], {&n})) << dyn;
      else
        ASSERT_NO_THROW(in.read(fmt[r], {&v[r]})) << dyn;
    }
    const double fixture[12] = {0, 0, 0, 0, 0, 0, 0.75, 0, 2.5, 0.125, -0.25, 0.5};
    for (int r : {6, 8, 9, 10, 11})
      EXPECT_EQ(v[r], labels[r] == label ? c.value : fixture[r])
          << labels[r] << " after " << c.record << ":\n" << dyn;
  }
  // A value its Fw.d form holds is written in that form, as before.
  put("params.dyn", std::string(dynamic_file_text).replace(
                        std::string(dynamic_file_text).find("X MIN VER="), 20, "X MIN VER=   -.125"));
  auto s = make_state(2);
  s->tstep = 12;
  write_b_bin(*s);
  EXPECT_NE(get("params.dyn").find("\nX MIN VER= -0.125000\n"), std::string::npos)
      << get("params.dyn");
}

TEST_F(body_io, ckstop_only_while_short_of_the_last_step) {
  struct {
    int tstep, tst_max, halt;
    bool ckstop;
  } cases[] = {{299, 300, 0, true}, {299, 300, 3, true}, {300, 300, 0, false},
               {310, 300, 0, false}, {10, 300, 1, false}, {10, 300, 2, false}};
  for (auto& c : cases) {
    put("params.dyn", dynamic_file_text);  // MAX  STEP= 300
    fs::remove("ckstop");
    auto s = make_state(2);
    s->tstep = c.tstep;
    s->tst_max = c.tst_max;
    s->halt_sim = c.halt;
    write_b_bin(*s);
    EXPECT_EQ(fs::exists("ckstop"), c.ckstop)
        << "tstep " << c.tstep << " halt_sim " << c.halt;
  }
}

TEST_F(body_io, ascii_checkpoint_lines_and_untouched_dynamic_file) {
  auto s = make_state(2);
  s->tstep = 3;
  const double p[2][3] = {{0.5, -1.25, 123456789.0123456789}, {1e12, 0.0, -0.0000000001}};
  const double v[2][3] = {{-3.0, 2.0 / 3.0, 7.0}, {0.1, 0.2, 0.3}};
  std::memcpy(s->pos, p, sizeof p);
  std::memcpy(s->vel, v, sizeof v);
  put("params.dyn", dynamic_file_text);
  write_b_asc(*s);

  EXPECT_EQ(get("bodies3"),
            "         0.5000000000        -1.2500000000 123456789.0123456717\n"
            " ********************         0.0000000000        -0.0000000001\n"
            "        -3.0000000000         0.6666666667         7.0000000000\n"
            "         0.1000000000         0.2000000000         0.3000000000\n");
  EXPECT_EQ(get("params.dyn"), dynamic_file_text) << "the ASCII writer leaves it alone";
  EXPECT_TRUE(fs::exists("bodies3_head"));
  EXPECT_EQ(s->tst_max, 300) << "the ASCII writer still re-reads the file";
}

// Snapshot names come from the programmed redshifts: 1.00005 is held as 1.0000499...
// and names 1.0000 wherever the step lands. A row of outputs with one name is numbered
// in the table, and after an edit that dropped outputs already written, on from the
// execution's last snapshot; a restart numbers them from the table alone.
TEST_F(body_io, every_output_of_a_row_keeps_a_snapshot_of_its_own) {
  auto s = make_state(1);
  s->f32.set("snap");
  s->ouasc = 'B';
  s->alpha = 0.5, s->three_o_alpha = 6.0, s->alpha2 = 0.25, s->hubble = 1.0f, s->om_sum = 1.0;
  s->tnow = 0.8;
  auto table = [&](std::vector<float> z) {
    std::copy(z.begin(), z.end(), s->z32_ou);
    s->z32_last = int32_t(z.size());
  };
  auto output = [&](int next, double znow) {
    s->next_out = next, s->znow = znow, s->wr_out32 = 1;
    out_32(*s);
  };
  table({1.00005f, 1.00002f, 1.0f, 0.5f});
  output(1, 1.00005000001);  // a rounding error above: 1.0001 by its own value
  output(2, 1.00002);
  table({1.0f, 0.5f});       // the two written outputs edited out of the table
  output(1, 1.0);
  EXPECT_EQ(files(), (std::vector<std::string>{"snap1.0000", "snap1.0000_2", "snap1.0000_3"}));
  EXPECT_EQ(s->f32.trim(), "snap");

  fs::remove("snap1.0000_2");
  s->snap_last.set(""), s->snap_repeat = 0;  // a restart after the first of them
  table({1.00005f, 1.00002f, 1.0f, 0.5f});
  output(2, 1.00002);
  EXPECT_TRUE(fs::exists("snap1.0000_2"));

  // Outputs from z = 10000 on are named with all their digits, as any others.
  for (const auto& f : files()) fs::remove(f);
  s->snap_last.set(""), s->snap_repeat = 0;
  table({12000.0f, 10000.0f});
  output(1, 12000.0);
  output(2, 10000.0);
  EXPECT_EQ(files(), (std::vector<std::string>{"snap10000.0000", "snap12000.0000"}));

  // A name too long for its field loses characters of the base, not of the redshift
  // text or the count that tell the two snapshots apart.
  for (const auto& f : files()) fs::remove(f);
  std::string base;
  while (base.size() < 248) base += "./";
  s->f32.set(base + "snap");  // 252 characters
  s->snap_last.set(""), s->snap_repeat = 0;
  table({1.00005f, 1.00002f});
  output(1, 1.00005);
  output(2, 1.00002);
  EXPECT_EQ(files(), (std::vector<std::string>{"1.0000_2", "sn1.0000"}));
}

TEST_F(body_io, ascii_reader_takes_three_numbers_per_body_in_free_format) {
  // Body 1: a fourth number is ignored; body 2: split over two lines, comma separated.
  put("bodies0",
      "1 2 3 999\n"
      "4,5\n"
      "6\n"
      "  7.5e0   8 9\n"
      "-1 -2 -3\n"
      "-4 -5 -6\n"
      "-7 -8 -9\n");
  auto s = make_state(3);
  read_b_asc(*s);
  const double want_pos[3][3] = {{1, 2, 3}, {4, 5, 6}, {7.5, 8, 9}};
  const double want_vel[3][3] = {{-1, -2, -3}, {-4, -5, -6}, {-7, -8, -9}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(s->pos[i][k], want_pos[i][k]) << i << "," << k;
      EXPECT_EQ(s->vel[i][k], want_vel[i][k]) << i << "," << k;
    }
}

TEST_F(body_io, bad_body_files_stop_the_run_with_file_and_place) {
  put_reals("bodies0", std::vector<double>(6 * 3 - 1, 1.0));
  put("bodies1", "1 2 3\n4 5 6\n7 8 9\n");
  put("bodies2", "1 2 3\n4 x 6\n7 8 9\n1 1 1\n");
  auto s = make_state(2);
  EXPECT_EXIT(read_b_bin(*s), ExitedWithCode(1), "bodies0 holds 136 bytes.*exactly 96");
  s->tstep = 1;
  EXPECT_EXIT(read_b_asc(*s), ExitedWithCode(1), "bodies1");
  s->tstep = 2;
  EXPECT_EXIT(read_b_asc(*s), ExitedWithCode(1), "bodies2.*record 2");
  s->tstep = 3;
  EXPECT_EXIT(read_b_bin(*s), ExitedWithCode(1), "Error opening file bodies3");
  s->nbodies = nbodsmax + 1;
  EXPECT_EXIT(read_b_bin(*s), ExitedWithCode(1), "read_b_bin error1: inconsistent input");
}

// A checkpoint that dies while rewriting the dynamic parameter file (here: the
// file may not grow past 200 bytes, as on a full disk) must leave that file as it
// was, so that the run still restarts from the previous checkpoint.
TEST_F(body_io, interrupted_checkpoint_keeps_the_previous_restart_point) {
  put("params.dyn", dynamic_file_text);
  auto s = make_state(2);
  s->tstep = 100;
  write_b_bin(*s);  // the previous, good checkpoint
  const std::string good_dyn = get("params.dyn");

  s->tstep = 101;
  s->pos[0][0] = 42.0;
  auto checkpoint_on_full_disk = [&] {
    limit_file_size(200);
    write_b_bin(*s);
    std::_Exit(0);
  };
  EXPECT_EXIT(checkpoint_on_full_disk(), ExitedWithCode(1), "params.dyn");
  EXPECT_EQ(get("params.dyn"), good_dyn);
  for (auto& f : files()) EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;

  auto r = make_state(2);
  r->tstep = 100;
  read_b_bin(*r);
  EXPECT_NE(r->pos[0][0], 42.0);
  EXPECT_EQ(std::memcmp(r->vel, s->vel, 2 * sizeof s->vel[0]), 0);
}

TEST_F(body_io, simulated_bodies_sit_on_the_jittered_lattice) {
  auto s = make_state(100);
  s->rsize = 3.2;
  s->inasc = 'S';
  read_s_bin(*s);  // 'S' returns with the bodies
  const int L = simulated_lattice_side();
  const double step = s->rsize / L;  // 0.1 in the default build
  auto again = make_state(100);
  again->rsize = 3.2;
  again->inasc = 'S';
  read_s_bin(*again);
  EXPECT_EQ(std::memcmp(s->pos, again->pos, sizeof s->pos), 0) << "not reproducible";
  EXPECT_EQ(std::memcmp(s->vel, again->vel, sizeof s->vel), 0) << "not reproducible";

  for (int i = 0; i < 100; ++i) {
    const int ix = i % L, iy = i / L % L, iz = i / (L * L);
    const double lattice[3] = {ix * step, iy * step, iz * step};
    double d_seen = NAN;
    for (int k = 0; k < 3; ++k) {
      const double c = s->pos[i][k];
      ASSERT_GE(c, 0.0);
      ASSERT_LE(c, s->rsize);
      const double d = c - lattice[k];
      if (lattice[k] == 0) {
        EXPECT_LE(c, step / 8) << "clamped into the box " << i;
      }
      if (lattice[k] > 0) {
        EXPECT_LE(std::abs(d), step / 8 + 1e-6) << i;
        if (!std::isnan(d_seen)) {
          EXPECT_NEAR(d, d_seen, 1e-6) << "one jitter per body " << i;
        }
        d_seen = d;
      }
      EXPECT_GE(s->vel[i][k], -100.0);
      EXPECT_LT(s->vel[i][k], 100.0);
      EXPECT_EQ(s->vel[i][k], double(float(s->vel[i][k])));
    }
    // On the planes through the origin a coordinate the jitter d would put below 0
    // is 0.125 step r instead, r = (d + step/8) / (step/4) the body's draw.
    if (std::isnan(d_seen)) continue;
    for (int k = 0; k < 3; ++k)
      if (lattice[k] == 0) {
        EXPECT_NEAR(s->pos[i][k], d_seen < 0 ? 0.5 * (d_seen + step / 8) : d_seen, 1e-6) << i;
      }
  }
}

} // namespace
} // namespace kiv::test
