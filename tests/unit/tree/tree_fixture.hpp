// Hand-built single-PE states and body sets for the tree tests.
#pragma once
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "run/log.hpp"
#include "state/kiv_h.hpp"
#include "support/pe_capacity.hpp"

namespace kiv::test {

struct vec3 {
  double x, y, z;
};

// A fresh one-PE state with the given bodies in slots 1..n.
inline std::unique_ptr<kiv_h> make_state(const std::vector<vec3>& bodies, double rsize = 1.0,
                                         vec3 rmin = {0, 0, 0}) {
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->me = 0;
  s->npes = 1;
  s->pe0 = 0;
  s->nb_res_loc[0] = int(bodies.size());
  s->nbodies = int64_t(bodies.size());
  s->rsize = rsize;
  s->rmin[0] = rmin.x;
  s->rmin[1] = rmin.y;
  s->rmin[2] = rmin.z;
  s->mass_read = bodies.empty() ? 1.0 : 1.0 / double(bodies.size());
  s->usequad = true;
  s->ncrit = 2;
  s->nbodcrit = 8;
  for (size_t i = 0; i < bodies.size(); ++i) {
    s->pos[i][0] = bodies[i].x;
    s->pos[i][1] = bodies[i].y;
    s->pos[i][2] = bodies[i].z;
  }
  return s;
}

// Replace the bodies of an existing state (the tree storage keeps its old contents).
inline void set_bodies(kiv_h& s, const std::vector<vec3>& bodies) {
  s.nb_res_loc[0] = int(bodies.size());
  s.nbodies = int64_t(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    s.pos[i][0] = bodies[i].x;
    s.pos[i][1] = bodies[i].y;
    s.pos[i][2] = bodies[i].z;
  }
}

inline std::vector<vec3> uniform_bodies(int n, unsigned seed, double lo = 0.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<vec3> b(n);
  for (auto& p : b) p = {u(rng), u(rng), u(rng)};
  return b;
}

// Plummer-like blobs (scale radius a) at random centres, folded back into [0, 1).
inline std::vector<vec3> clustered_bodies(int n, int nblobs, double a, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<vec3> centres(nblobs);
  for (auto& c : centres) c = {u(rng), u(rng), u(rng)};
  auto fold = [](double v) { return v - std::floor(v); };
  std::vector<vec3> b(n);
  for (int i = 0; i < n; ++i) {
    const vec3& c = centres[i % nblobs];
    const double m = std::max(u(rng), 1e-6);
    const double r = std::min(a / std::sqrt(std::pow(m, -2.0 / 3.0) - 1.0), 0.3);
    const double cz = 2 * u(rng) - 1, phi = 2 * M_PI * u(rng), sz = std::sqrt(1 - cz * cz);
    b[i] = {fold(c.x + r * sz * std::cos(phi)), fold(c.y + r * sz * std::sin(phi)),
            fold(c.z + r * cz)};
  }
  return b;
}

// Sends the run log to /dev/null for the lifetime of the object.
struct quiet_log {
  std::FILE* f = std::fopen("/dev/null", "w");
  quiet_log() { log::set_stream(f); }
  ~quiet_log() {
    log::set_stream(nullptr);
    if (f) std::fclose(f);
  }
};

} // namespace kiv::test
