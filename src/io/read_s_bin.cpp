// Simulated input: every PE fills its block of bodies on a jittered cubic lattice
// of L^3 points spanning the box (L = 32 for 32768 bodies), with uniform random velocities.
#include <cstdlib>
#include <random>
#include <string>

#include "fortio/fortio.hpp"
#include "io/io.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

// Smallest L with L^3 >= n: the side of a lattice with a point for each of n bodies.
constexpr int64_t cube_side(int64_t n) {
  int64_t L = 1;
  while (L * L * L < n) ++L;
  return L;
}

// One point per possible body, so that every run's bodies spread over the whole box.
constexpr int64_t lattice_side = cube_side(nbodsmax);
static_assert(cube_side(32768) == 32 && cube_side(32769) == 33 && cube_side(4096) == 16 &&
              cube_side(4097) == 17 && cube_side(1) == 1);

// Uniform single-precision draws in [0, 1): the top 24 bits of a 32-bit Mersenne
// Twister word over 2^24, so every value is exact in a float and below 1.
class uniform_draw {
 public:
  explicit uniform_draw(int32_t me) {
    std::seed_seq seed{me, me, me, me, me, me, me, me};
    gen_.seed(seed);
  }
  float operator()() { return float(gen_() >> 8) / 16777216.0f; }

 private:
  std::mt19937 gen_;
};

// A free-format line from any PE.
void line(std::initializer_list<fortio::item> items) { log::line(fortio::list(items)); }

} // namespace

void read_s_bin(kiv_h& s) {
  if (s.nbodies > nbodsmax) error(s, "read_b_bin error1: inconsistent input");

  const int64_t L = lattice_side;
  const double stepsize = s.rsize / double(L);
  uniform_draw draw(s.me);
  say(s, {"PE=", s.me, " Simulated bodies stepsize=", stepsize});

  // Global body nbefore + 1 takes lattice point nbefore, row by row, plane by plane.
  int64_t nbefore = 0;
  for (int p = 0; p < s.me; ++p) nbefore += s.nb_res_loc[p];
  const int64_t plane = L * L;
  int64_t iz = nbefore / plane;
  const int64_t rem = nbefore % plane;
  int64_t iy = rem / L;
  int64_t ix = rem % L;
  line({"TP0 PE=", s.me, L, nbefore, plane, iz, rem, iy, ix, ix});
  line({"TP0 PE=", s.me, " Simulated bodies  Start", ix, iy, iz});

  const double jitter = 0.25 * stepsize, half_jitter = 0.125 * stepsize;
  for (int i = 0; i < s.nloc(); ++i) {
    const float r = draw();
    // One displacement for all three coordinates: off the lattice along the diagonal.
    const float d = float(jitter * r - half_jitter);
    const float c[3] = {float(double(ix) * stepsize + d), float(double(iy) * stepsize + d),
                        float(double(iz) * stepsize + d)};
    if (++ix >= L) {
      ++iy;
      ix = 0;
    }
    if (iy >= L) {
      ++iz;
      ix = iy = 0;
    }
    if (iz >= L) ix = iy = iz = 0;
    for (int k = 0; k < 3; ++k) {
      double v = c[k];
      if (v < 0) v = half_jitter * r;
      if (v > s.rsize) v = s.rsize - half_jitter * r;
      s.pos[i][k] = v;
    }
  }
  line({"TP0 PE=", s.me, " Simulated bodies  END", ix, iy, iz});
  mpi::barrier();

  line({"PE=", s.me, " Simulated vel for PE=", s.me, " START"});
  for (int i = 0; i < s.nloc(); ++i)
    for (int k = 0; k < 3; ++k) s.vel[i][k] = float(200.0 * draw() - 100.0);
  line({"PE=", s.me, " Simulated vel for PE=", s.me, " END"});
  mpi::barrier();

  if (s.me == s.pe0 && s.nloc() > 0) {
    say(s, {"pos first = ", s.pos[0][0], s.pos[0][1], s.pos[0][2]});
    say(s, {"vel first = ", s.vel[0][0], s.vel[0][1], s.vel[0][2]});
  }
  mpi::barrier();
  if (s.me == s.npes - 1 && s.nloc() > 0) {
    const int i = s.nloc() - 1;
    line({"pos last  = ", s.pos[i][0], s.pos[i][1], s.pos[i][2]});
    line({"vel last  = ", s.vel[i][0], s.vel[i][1], s.vel[i][2]});
  }
  mpi::barrier();

  if (s.inasc != 'T' && s.inasc != 'R') return;
  if (s.inasc == 'T')
    write_b_asc(s);
  else
    write_b_bin(s);
  say(s, {"Simulated output file created and stop"});
  mpi::barrier();
  mpi::finalize();
  std::exit(0);
}

} // namespace kiv
