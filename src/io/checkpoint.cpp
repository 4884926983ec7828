// Checkpoints: the decision at the end of each step and the two body writers.
//
// A writer gathers the PE blocks on pe0 one at a time through pos_cell (positions
// of all PEs, then velocities) and streams them into the body file of the step
// just completed, then writes the header file, re-reads the dynamic parameter
// file, rewrites it (binary checkpoints only) and leaves the restart marker
// "ckstop" while the simulation is short of its last step.
//
// Every file is written under a temporary name and renamed into place once it is
// complete, in the order body file, header, dynamic parameter file, ckstop. A job
// killed part-way leaves the dynamic parameter file naming the previous checkpoint,
// whose body file is still whole, so the run restarts from there.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "fortio/fortio.hpp"
#include "integrate/integrate.hpp"
#include "io/binstream.hpp"
#include "io/body_blocks.hpp"
#include "io/io.hpp"
#include "mpi/kiv_mpi.hpp"
#include "params/params.hpp"
#include "params/steered.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

void clear_pos_cell(kiv_h& s) { std::fill_n(&s.pos_cell[0][0], 3 * ncells, 0.0); }

// Re-read all twelve records of the dynamic parameter file on pe0: tst_max, ncrit,
// nbodcrit and l_end are taken, the box is kept for the rewrite (box_file), the rest
// is skipped. A file the operator is in the middle of editing must not end a run
// that has just written its bodies: then the running values are kept, the box as the
// file held it at its last good read, and the rewrite below restores a complete file.
void reread_dynamic(kiv_h& s) {
  double box[4] = {0, 0, 0, 0};
  std::string box_text[4];
  double skip_f = 0;
  int32_t skip_i = 0, tst_max = 0, ncrit = 0, nbodcrit = 0, l_end = 0;
  const std::string path = s.par1file.trim();
  try {
    // Taken like the steering re-reads: a file whose last record has no end of
    // line yet is caught in the middle of a save.
    read_records(path, true, [&](fortio::record_reader& in) {
      in.read("(10x,F20.15)", {&skip_f});
      in.read("(10x,I4)", {&skip_i});
      // Refused as the re-read before a step refuses it.
      if (const std::string why = negative_step(skip_i); !why.empty())
        throw fortio::read_error(path + ": " + why);
      in.read("(10x,I4)", {&tst_max});
      in.read("(10x,I4)", {&ncrit});
      in.read("(10x,I4)", {&nbodcrit});
      in.read("(10x,F5.2)", {&skip_f});
      in.read("(10x,F5.2)", {&skip_f});
      in.read("(10x,I4)", {&l_end});
      in.read("(10x,F9.4)", {&box[0]});
      box_text[0] = value_field(in.last_record(), 9);
      for (int a = 1; a <= 3; ++a) {
        in.read("(10x,F10.6)", {&box[a]});
        box_text[a] = value_field(in.last_record(), 10);
      }
      return 0;
    });
  } catch (const fortio::read_error& e) {
    log::line(fortio::list({std::string("WARNING: cannot re-read ") + path + ": " + e.what() +
                            "; keeping the previous values"}));
    return;
  }
  std::copy_n(box, 4, s.box_file);
  for (int a = 0; a < 4; ++a) s.box_text[a].set(box_text[a]);
  s.tst_max = tst_max;
  s.ncrit = ncrit;
  s.nbodcrit = nbodcrit;
  s.l_end = l_end;
}

// A carried value in its Fw.d field, as the file held it. The field reads values its
// output cannot give back: more digits than d decimals (BOX SIZE =100.12345 would be
// written 100.1235, and the restart would meet an Ewald grid for another box), or
// more columns than w at d decimals (X MIN VER=  -128.0 would be written as
// asterisks, which stop the restart). Such a value is written as the text it was read
// from (`text`, the field as the file held it), right-justified; the Fw.d form is
// kept for every value it holds exactly.
std::string carried_field(double v, std::string_view text, int w, int d) {
  auto reads_as_v = [v, d](const std::string& t) {
    if (t.find('*') != std::string::npos) return false;
    try {
      return fortio::read_F(t, d) == v;
    } catch (const fortio::read_error&) {
      return false;
    }
  };
  char fmt[24];
  std::snprintf(fmt, sizeof fmt, "(F%d.%d)", w, d);
  const std::string fixed = fortio::format(fmt, {v});
  if (reads_as_v(fixed)) return fixed;
  const std::size_t a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t");
  if (a != std::string_view::npos && b + 1 - a <= std::size_t(w)) {
    const std::string held = std::string(std::size_t(w) - (b + 1 - a), ' ') +
                             std::string(text.substr(a, b + 1 - a));
    if (reads_as_v(held)) return held;
  }
  return fixed;
}

void write_dynamic(const kiv_h& s) {
  staged_file f(s.par1file.trim());
  f.put_line("CURR.REDS=" + redshift_field(s.znow));
  f.put_line(fortio::format("(a10,I4)", {"CURR.STEP=", s.tstep}));
  f.put_line(fortio::format("(a10,I4)", {"MAX  STEP=", s.tst_max}));
  f.put_line(fortio::format("(a10,I4)", {"LIV. GROU=", s.ncrit}));
  f.put_line(fortio::format("(a10,I4)", {"BODY GRO.=", s.nbodcrit}));
  f.put_line(fortio::format("(a10,F5.2)", {"BAL. PAR =", s.pstat}));
  f.put_line("GR.  PAR =" + carried_field(s.gr_stat, s.gr_text.all(), 5, 2));
  f.put_line(fortio::format("(a10,I4)", {"SORT_LEV.=", s.l_end}));
  f.put_line("BOX SIZE =" + carried_field(s.box_file[0], s.box_text[0].all(), 9, 4));
  const char* corner[] = {"X MIN VER=", "Y MIN VER=", "Z MIN VER="};
  for (int a = 1; a <= 3; ++a)
    f.put_line(corner[a - 1] + carried_field(s.box_file[a], s.box_text[a].all(), 10, 6));
  f.commit();
}

// The header of the body file: redshift, step, time step, and what a restart needs
// to resume the leapfrog exactly: the lead of the positions over the velocities, the
// time of the velocities and the time step once more (the DTIME record keeps only 15
// decimals of a variable step), all with the 17 digits that give back the same double.
void write_header(const kiv_h& s, const std::string& body_name) {
  staged_file f(body_name + "_head");
  f.put_line("CURR.REDS=" + redshift_field(s.znow));
  f.put_line(fortio::format("(a10,I4)", {"CURR.STEP=", s.tstep}));
  f.put_line(fortio::format("(a10,F20.15)", {"DTIME    =", s.dtime}));
  f.put_line(fortio::format("(a10,E25.17)", {"LEAD     =", s.lead}));
  f.put_line(fortio::format("(a10,E25.17)", {"TNOW     =", s.tnow}));
  f.put_line(fortio::format("(a10,E25.17)", {"DTLAST   =", s.dtime}));
  f.commit();
}

void write_ckstop(const kiv_h& s) {
  staged_file f("ckstop");
  f.put_line("CURR.REDS=" + redshift_field(s.znow));
  f.put_line(fortio::format("(a10,I4)", {"CURR.STEP=", s.tstep}));
  f.put_line(fortio::format("(a10,I4)", {"MAX  STEP=", s.tst_max}));
  f.commit();
}

// The writing sequence shared by both writers. open(name) opens the body file,
// put(src, nbod) writes nbod bodies (3*nbod reals), close() completes it.
template <class Open, class Put, class Close>
void gather_bodies(kiv_h& s, bool binary, Open open, Put put, Close close) {
  const char* routine = binary ? "write_b_bin" : "write_b_asc";
  check_body_blocks(s, routine);
  clear_pos_cell(s);
  mpi::barrier();

  if (s.me != s.pe0) {
    s.nlong = 3 * s.nb_res_loc[s.me];
    mpi::send(&s.pos[0][0], s.nlong, s.pe0, mpi::tag_pos);
    mpi::send(&s.vel[0][0], s.nlong, s.pe0, mpi::tag_vel);
  } else {
    const std::string body_name = body_file_name(s, s.tstep);
    open(body_name);
    for (auto field : {&kiv_h::pos, &kiv_h::vel}) {
      put(&(s.*field)[0][0], s.nb_res_loc[0]);
      const int tag = field == &kiv_h::pos ? mpi::tag_pos : mpi::tag_vel;
      for (s.pe_indx = 1; s.pe_indx < s.npes; ++s.pe_indx) {
        s.nlong = 3 * s.nb_res_loc[s.pe_indx];
        mpi::recv(&s.pos_cell[0][0], s.nlong, s.pe_indx, tag);
        put(&s.pos_cell[0][0], s.nb_res_loc[s.pe_indx]);
      }
      if (binary) clear_pos_cell(s);
    }
    close();
    write_header(s, body_name);
    if (!binary) log::flush();

    reread_dynamic(s);
    if (binary) write_dynamic(s);
    if ((s.halt_sim == 0 || s.halt_sim == 3) && s.tstep < s.tst_max) write_ckstop(s);
  }
  mpi::barrier();
}

} // namespace

bool checkpoint_due(kiv_h& s, int64_t ns) {
  if (s.chk_file < 0) s.chk_file = 1000000;
  const bool by_count = s.chk_file > 0 && ns % s.chk_file == 0;
  return by_count || ns == s.nsteps || s.halt_sim > 0;
}

void wr_native(kiv_h& s, int64_t ns) {
  say(s, {"Computed DTIME: ", s.dtime});
  say(s, {"Step completed: ", ns});
  if (checkpoint_due(s, ns)) write_checkpoint(s);
}

void write_checkpoint(kiv_h& s) {
  if (s.inasc == 'A') {
    say(s, {"ASCII DATA OUTPUT"});
    write_b_asc(s);
  } else if (s.inasc == 'B') {
    say(s, {"BINARY DATA OUTPUT"});
    write_b_bin(s);
  }
}

// ASCII checkpoint: one "(3(1X,F20.10))" line per body, positions then velocities.
void write_b_asc(kiv_h& s) {
  std::unique_ptr<staged_file> out;
  std::string text;
  gather_bodies(
      s, false, [&](const std::string& name) { out = std::make_unique<staged_file>(name); },
      [&](const double* src, int nbod) {
        text.clear();
        for (int i = 0; i < nbod; ++i) {
          const double* b = src + 3 * i;
          text += fortio::format("(3(1X,F20.10))", {b[0], b[1], b[2]});
          text += '\n';
        }
        out->write(text.data(), text.size());
      },
      [&] {
        out->commit();
        out.reset();
      });
}

// Binary checkpoint: the body file in the headerless 8-byte format.
void write_b_bin(kiv_h& s) {
  gather_bodies(
      s, true, [](const std::string& name) { c_open_wb_bin(name.c_str()); },
      [](const double* src, int nbod) { c_write_b_bin(src, 3 * nbod); }, [] { c_close_b_bin(); });
}

} // namespace kiv
