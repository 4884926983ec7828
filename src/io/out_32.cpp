// Snapshots at the programmed output redshifts.
//
// In a step that ends on an output redshift the positions are moved back to the
// time of the velocities, every PE block is gathered on pe0 one at a time through
// pos_cell and written in the body-file format (ASCII or binary) to a file named
// after the output name and the redshift, and the positions are moved forward
// again to resume the leapfrog.
#include <algorithm>
#include <string>

#include "fortio/fortio.hpp"
#include "integrate/integrate.hpp"
#include "io/binstream.hpp"
#include "io/io.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

// The redshift as the file-name suffix: F8.4 from 100 on, F7.4 from 10 on and
// below 0, F6.4 otherwise. The width follows the value as printed with four
// decimals, so a redshift a rounding error below 10 or 100 (9.99996) is named as
// the 10.0000 or 100.0000 it prints as rather than as a field of asterisks, and
// one of 1000 or more gets the digits it needs (every such output would otherwise
// be named by the same eight asterisks).
std::string redshift_text(double z) {
  int width = z < 0 ? 7 : z >= 100 ? 8 : z >= 10 ? 7 : 6;
  std::string text = fortio::format("(F" + std::to_string(width) + ".4)", {z});
  while (z >= 0 && text.find('*') != std::string::npos && width < 16)
    text = fortio::format("(F" + std::to_string(++width) + ".4)", {z});
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The snapshot name: the base name and the text of the output's programmed
// redshift (the step lands a rounding error from it, which can fall on the other
// side of a rounding of the fourth decimal). Two outputs closer than the four
// decimals (0.50004 and 0.50001) would give one name, and the second snapshot would
// replace the first. The outputs are distinct and decreasing, so such outputs follow
// each other: the k-th of a row of them is written as <name>_k, with a warning. k
// counts the row in the table, so that a restart between two of them names them as
// the uninterrupted run does, and at least one more than the last snapshot this
// execution wrote under the name, for a table edited after it. A name too long for
// the file-name field loses characters of the base, never of the redshift text or
// the count, which tell the snapshots apart.
std::string snapshot_name(kiv_h& s, const std::string& base) {
  // A snapshot is due only on a step the step control landed on output next_out.
  const std::string text = redshift_text(s.z32_ou[s.next_out - 1]);
  auto fit = [&](const std::string& tail) {
    return base.substr(0, fname_t::size() - std::min(tail.size(), fname_t::size())) + tail;
  };
  const std::string first = fit(text);
  int repeat = 1;
  for (int j = s.next_out - 2; j >= 0 && redshift_text(s.z32_ou[j]) == text; --j) ++repeat;
  if (s.snap_repeat > 0 && s.snap_last.trim() == first) repeat = std::max(repeat, s.snap_repeat + 1);
  s.snap_last.set(first);
  s.snap_repeat = repeat;
  if (repeat == 1) return first;
  const std::string name = fit(text + "_" + std::to_string(repeat));
  say(s, {"WARNING: output redshift", s.znow, "has the snapshot name " + first +
                                              " of the output before it; written as " + name});
  return name;
}

// One "(3(1X,F20.10))" line per body.
void put_ascii(staged_file& f, const double (*b)[3], int n) {
  for (int i = 0; i < n; ++i) f.put_line(fortio::format("(3(1X,F20.10))", {b[i][0], b[i][1], b[i][2]}));
}

} // namespace

void out_32(kiv_h& s) {
  std::fill_n(&s.pos_cell[0][0], 3 * ncells, 0.0);
  if (s.wr_out32 == 0) return;

  // f32 holds the snapshot's name while it is written, and the base name again after,
  // so that the next snapshot is named from the base even when no re-read of the
  // static file comes in between.
  const fname_t base = s.f32;
  s.f32.set(snapshot_name(s, s.f32.trim()));
  leapf_corr(s, "correct");

  say(s, {"Output Leafrog Correction znow=", s.znow});
  say(s, {"dtime=", s.dtime});
  say(s, {"dtime2=", s.dtime2});
  say(s, {"f_ap=", s.f_ap});
  say(s, {"tnow=", s.tnow});
  say(s, {"three_o_alpha=", s.three_o_alpha});
  say(s, {"alpha2=", s.alpha2});
  say(s, {"hubble=", s.hubble});
  say(s, {"END Output Leafrog Correction"});
  mpi::barrier();

  if (s.me != s.pe0) {
    s.nlong = 3 * s.nb_res_loc[s.me];
    mpi::send(&s.pos[0][0], s.nlong, s.pe0, mpi::tag_pos);
    mpi::send(&s.vel[0][0], s.nlong, s.pe0, mpi::tag_vel);
  } else if (s.ouasc == 'A') {
    staged_file f(s.f32.trim());
    for (auto field : {&kiv_h::pos, &kiv_h::vel}) {
      const int tag = field == &kiv_h::pos ? mpi::tag_pos : mpi::tag_vel;
      put_ascii(f, s.*field, s.nb_res_loc[0]);
      for (s.pe_indx = 1; s.pe_indx < s.npes; ++s.pe_indx) {
        s.nlong = 3 * s.nb_res_loc[s.pe_indx];
        mpi::recv(&s.pos_cell[0][0], s.nlong, s.pe_indx, tag);
        put_ascii(f, s.pos_cell, s.nb_res_loc[s.pe_indx]);
      }
    }
    f.commit();
  } else {
    // A failed open stops the whole job inside the stream layer.
    c_open_f32(s.f32.c.data());
    for (auto field : {&kiv_h::pos, &kiv_h::vel}) {
      const int tag = field == &kiv_h::pos ? mpi::tag_pos : mpi::tag_vel;
      c_write_f32(&(s.*field)[0][0], 3 * s.nb_res_loc[0]);
      for (s.pe_indx = 1; s.pe_indx < s.npes; ++s.pe_indx) {
        s.nlong = 3 * s.nb_res_loc[s.pe_indx];
        mpi::recv(&s.pos_cell[0][0], s.nlong, s.pe_indx, tag);
        c_write_f32(&s.pos_cell[0][0], s.nlong);
      }
    }
    c_close_f32();
  }
  mpi::barrier();

  leapf_corr(s, "reset  ");
  s.f32 = base;
  ++s.next_out;
}

} // namespace kiv
