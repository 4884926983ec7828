// Body input: pe0 reads the body file of the starting step and hands every other
// PE its block, positions (tag 1) before velocities (tag 2), in rank order.
// pe0 holds its own block plus one remote block (in pos_rmt) at a time.
#include <cmath>
#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "fortio/fortio.hpp"
#include "io/binstream.hpp"
#include "io/body_blocks.hpp"
#include "io/io.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

// The reading sequence shared by both readers. read_block(dst, nbod) fills the
// next nbod bodies (3*nbod reals) of the file into dst. first_label is the label
// of the first-body line, which differs between the readers.
template <class Open, class ReadBlock, class Close>
void scatter_bodies(kiv_h& s, const char* routine, const char* first_label, Open open,
                    ReadBlock read_block, Close close) {
  if (s.nbodies > nbodsmax) error(s, std::string(routine) + " error1: inconsistent input");
  check_body_blocks(s, routine);

  if (s.me != s.pe0) {
    s.nlong = 3 * s.nb_res_loc[s.me];
    mpi::recv(&s.pos[0][0], s.nlong, s.pe0, mpi::tag_pos);
    mpi::recv(&s.vel[0][0], s.nlong, s.pe0, mpi::tag_vel);
  } else {
    std::fill_n(&s.pos_rmt[0][0], 3 * nbodsmax_loc, 0.0);
    open(body_file_name(s, s.tstep));
    // Positions of every block first, then velocities, so that each PE's two
    // receives are matched in the order it posts them.
    for (auto field : {&kiv_h::pos, &kiv_h::vel}) {
      read_block(&(s.*field)[0][0], s.nb_res_loc[0]);
      const int tag = field == &kiv_h::pos ? mpi::tag_pos : mpi::tag_vel;
      for (s.pe_indx = 1; s.pe_indx < s.npes; ++s.pe_indx) {
        read_block(&s.pos_rmt[0][0], s.nb_res_loc[s.pe_indx]);
        s.nlong = 3 * s.nb_res_loc[s.pe_indx];
        mpi::send(&s.pos_rmt[0][0], s.nlong, s.pe_indx, tag);
      }
    }
    close();
  }

  mpi::barrier();
  if (s.me == s.pe0 && s.nloc() > 0) {
    const double* p = s.pos[0];
    const double* v = s.vel[0];
    say(s, {first_label, p[0], p[1], p[2]});
    say(s, {"vel first = ", v[0], v[1], v[2]});
  }
  mpi::barrier();
  if (s.me == s.npes - 1 && s.nloc() > 0) {
    const double* p = s.pos[s.nloc() - 1];
    const double* v = s.vel[s.nloc() - 1];
    log::line(fortio::list({"pos last  = ", p[0], p[1], p[2]}));
    log::line(fortio::list({"vel last  = ", v[0], v[1], v[2]}));
  }
}

} // namespace

std::string body_file_name(const kiv_h& st, int step) {
  std::string name = st.ibodfile.trim() + std::to_string(step);
  if (name.size() > fname_t::size()) name.resize(fname_t::size());
  return name;
}

void check_body_blocks(const kiv_h& s, const char* routine) {
  int64_t total = 0;
  for (int p = 0; p < s.npes; ++p) {
    if (s.nb_res_loc[p] < 0 || s.nb_res_loc[p] > nbodsmax_loc)
      fatal(std::string(routine) + ": PE " + std::to_string(p) + " has a block of " +
            std::to_string(s.nb_res_loc[p]) + " bodies (allowed 0 to " +
            std::to_string(nbodsmax_loc) + ")");
    total += s.nb_res_loc[p];
  }
  if (total != s.nbodies)
    fatal(std::string(routine) + ": the blocks of the PEs hold " + std::to_string(total) +
          " bodies, the run has " + std::to_string(s.nbodies));
}

// ASCII body input: one free-format read of three numbers per body.
void read_b_asc(kiv_h& s) {
  std::unique_ptr<fortio::record_reader> in;
  scatter_bodies(
      s, "read_b_asc", " pos first = ",
      [&](const std::string& path) {
        try {
          in = std::make_unique<fortio::record_reader>(path);
        } catch (const fortio::read_error& e) {
          fatal(std::string("read_b_asc: ") + e.what());
        }
      },
      [&](double* dst, int nbod) {
        try {
          for (int i = 0; i < nbod; ++i) {
            in->read_list(std::span<double>(dst + 3 * i, 3));
            for (int c = 0; c < 3; ++c)
              if (!std::isfinite(dst[3 * i + c]))
                fatal("read_b_asc: " + in->path() + ": record " +
                      std::to_string(in->record_no()) + " holds " +
                      fortio::list({dst[3 * i + c]}) + ", not a finite number");
          }
        } catch (const fortio::read_error& e) {
          fatal(std::string("read_b_asc: ") + e.what());
        }
      },
      [&] {
        // A file with more lines than the bodies need was written for more bodies:
        // its positions would be read as velocities.
        int extra = 0;
        try {
          extra = in->next_data_record();
        } catch (const fortio::read_error& e) {
          fatal(std::string("read_b_asc: ") + e.what());
        }
        if (extra != 0)
          fatal("read_b_asc: " + in->path() + ": record " + std::to_string(extra) +
                " holds data after the " + std::to_string(2 * int64_t(s.nbodies)) +
                " records of the " + std::to_string(s.nbodies) + " bodies of N. BODIES=");
        in.reset();
      });
}

// Binary body input: the file must hold exactly 48 bytes per body, all of them
// finite numbers (a NaN or an infinity would spread to every body in one step).
void read_b_bin(kiv_h& s) {
  std::string file;
  int64_t read_so_far = 0;  // reals read from the file so far
  scatter_bodies(
      s, "read_b_bin", "pos first = ",
      [&](const std::string& path) {
        file = stream_path(path.c_str());
        read_so_far = 0;
        c_open_b_bin(path.c_str());
        const int64_t expected = 48 * s.nbodies, found = c_size_b_bin();
        if (found != expected)
          fatal("read_b_bin: " + stream_path(path.c_str()) + " holds " + std::to_string(found) +
                " bytes; " + std::to_string(s.nbodies) + " bodies need exactly " +
                std::to_string(expected));
      },
      [&](double* dst, int nbod) {
        c_read_b_bin(dst, 3 * nbod);
        for (int i = 0; i < 3 * nbod; ++i)
          if (!std::isfinite(dst[i]))
            fatal("read_b_bin: " + file + ": the real at byte offset " +
                  std::to_string(8 * (read_so_far + i)) + " is " + fortio::list({dst[i]}) +
                  ", not a finite number");
        read_so_far += 3 * nbod;
      },
      [] { c_close_b_bin(); });
  mpi::barrier();
}

} // namespace kiv
