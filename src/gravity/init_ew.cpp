// The Ewald correction table and its grid: read on pe0, broadcast to every PE.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "fortio/fortio.hpp"
#include "gravity/gravity.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

constexpr int ng = ngrid_ew;
constexpr int32_t rec_len = 3 * 8;  // one record: fc(i,j,k,1:3)

// Read exactly n bytes or stop naming the file and the record.
void read_bytes(std::FILE* f, void* buf, std::size_t n, const std::string& name, long rec) {
  if (std::fread(buf, 1, n, f) != n)
    fatal("init_ew: " + name + ": file ends in record " + std::to_string(rec) + " of " +
          std::to_string(long(ng) * ng * ng) +
          (std::ferror(f) ? std::string(": ") + std::strerror(errno) : std::string()));
}

// Sequential records of 24 bytes framed by their length, k fastest, then j, then i.
void read_table(kiv_h& s, const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) fatal("init_ew: cannot open Ewald table file " + name + ": " + std::strerror(errno));
  long rec = 0;
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j)
      for (int k = 0; k < ng; ++k) {
        ++rec;
        int32_t head = 0, tail = 0;
        read_bytes(f, &head, 4, name, rec);
        if (head != rec_len) {
          std::fclose(f);
          fatal("init_ew: " + name + ": record " + std::to_string(rec) + " has length " +
                std::to_string(head) + ", expected 24 (three 8-byte reals)");
        }
        read_bytes(f, s.fc[i][j][k], rec_len, name, rec);
        for (double v : s.fc[i][j][k])
          if (!std::isfinite(v)) {
            std::fclose(f);
            fatal("init_ew: " + name + ": record " + std::to_string(rec) + " holds " +
                  fortio::list({v}) + ", not a finite number");
          }
        read_bytes(f, &tail, 4, name, rec);
        if (tail != rec_len) {
          std::fclose(f);
          fatal("init_ew: " + name + ": record " + std::to_string(rec) +
                " has a trailing length " + std::to_string(tail) + ", expected 24");
        }
      }
  // A longer file was made for another grid: its values would be misplaced.
  const bool extra = std::fgetc(f) != EOF;
  std::fclose(f);
  if (extra)
    fatal("init_ew: " + name + ": data after record " + std::to_string(rec) +
          " (table made for a larger grid?)");
}

// First number of each of the 50 lines; the same coordinates serve all three axes.
void read_grid(kiv_h& s, const std::string& name) {
  try {
    fortio::record_reader in(name);
    for (int i = 0; i < ng; ++i) {
      double v = 0.0;
      in.read_list(std::span<double>(&v, 1));
      s.rk[0][i] = s.rk[1][i] = s.rk[2][i] = v;
    }
  } catch (const fortio::read_error& e) {
    fatal(std::string("init_ew: Ewald grid file: ") + e.what());
  }
}

// The force look-up assumes rk(i) = (i-1) rsize / 49; a grid made for another box
// would silently give wrong forces.
void check_grid(const kiv_h& s, const std::string& name) {
  for (int i = 0; i < ng; ++i) {
    const double want = i * s.rsize / (ng - 1);
    if (!(std::fabs(s.rk[0][i] - want) <= 1e-9 * std::fabs(s.rsize))) {
      fatal("init_ew: Ewald grid file " + name + " is for a box of size" +
            fortio::list({s.rk[0][ng - 1]}) + " but the run has rsize =" +
            fortio::list({s.rsize}) + " (grid point " + std::to_string(i + 1) + " is" +
            fortio::list({s.rk[0][i]}) + ", expected" + fortio::list({want}) + ")");
    }
  }
}

} // namespace

// pe0 reads the table file (fc) and the grid file (rk), checks the grid against the
// box, and broadcasts rk and then fc to every PE.
void init_ew(kiv_h& s) {
  if (s.me == s.pe0) {
    const std::string grid = std::string(s.fewgrid.trim());
    const std::string tab = std::string(s.fewtab.trim());
    read_table(s, tab);
    read_grid(s, grid);
    check_grid(s, grid);
    say(s, {"PE=", s.me, " ew_red completed"});
  }
  s.nlong = 3 * ng;
  mpi::bcast(&s.rk[0][0], s.nlong, s.pe0);
  s.nlong = ng * ng * ng * 3;
  mpi::bcast(&s.fc[0][0][0][0], s.nlong, s.pe0);
  ewald_pairs(s);
}

void ewald_pairs(kiv_h& s) {
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j)
      for (int k = 0; k < ng - 1; ++k) {
        double* o = s.fc_pairs[i][j][k];
        for (int c = 0; c < 3; ++c) o[c] = s.fc[i][j][k][c], o[4 + c] = s.fc[i][j][k + 1][c];
        o[3] = o[7] = 0.0;
      }
}

} // namespace kiv
