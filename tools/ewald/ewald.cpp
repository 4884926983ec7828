// Ewald summation of the periodic correction field and the writers of its files.
#include "ewald.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::ewald {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double two_over_sqrt_pi = 1.12837916709551257390;

// f(z) = erf(z) - (2 z / sqrt(pi)) exp(-z^2), the part of the real-space kernel of the
// central image that survives once its Newtonian term is removed. For small z the two
// terms cancel to O(z^3), so there the series
//   f(z) = (2/sqrt(pi)) sum_{k>=1} (-1)^(k+1) 2k z^(2k+1) / ((2k+1) k!)
// keeps full precision.
double erf_minus_gauss(double z) {
  if (z >= 1.0) return std::erf(z) - two_over_sqrt_pi * z * std::exp(-z * z);
  const double z2 = z * z;
  double power = z; // z^(2k+1) / k!
  double sum = 0.0;
  for (int k = 1; k < 40; ++k) {
    power *= z2 / k;
    const double term = 2.0 * k / (2.0 * k + 1.0) * power;
    sum += (k % 2 == 1) ? term : -term;
    if (term < 1e-18 * std::fabs(sum)) break;
  }
  return two_over_sqrt_pi * sum;
}

// Little-endian bytes of v, whatever the host order.
template <class T>
void put_le(unsigned char* p, T v) {
  if constexpr (std::endian::native == std::endian::big) {
    auto bits = std::bit_cast<std::array<unsigned char, sizeof(T)>>(v);
    std::reverse(bits.begin(), bits.end());
    std::memcpy(p, bits.data(), sizeof(T));
  } else {
    std::memcpy(p, &v, sizeof(T));
  }
}

[[noreturn]] void fail(const std::string& path, const std::string& what, int err) {
  throw std::runtime_error(path + ": " + what + ": " + std::strerror(err));
}

// A file written in full under a temporary name in its folder, not yet renamed onto
// its own name; the temporary is removed unless commit() has renamed it.
struct staged {
  std::string path, tmp;
  staged(std::string p, std::string t) : path(std::move(p)), tmp(std::move(t)) {}
  staged(const staged&) = delete;
  staged& operator=(const staged&) = delete;
  ~staged() {
    if (!tmp.empty()) std::remove(tmp.c_str());
  }
};

staged stage(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::FILE* fp = std::fopen(tmp.c_str(), "wb");
  if (!fp) fail(path, "cannot create temporary file " + tmp, errno);
  const size_t n = std::fwrite(bytes.data(), 1, bytes.size(), fp);
  int err = (n == bytes.size()) ? 0 : errno;
  if (std::fflush(fp) != 0 && err == 0) err = errno;
  if (std::fclose(fp) != 0 && err == 0) err = errno;
  if (err != 0) {
    std::remove(tmp.c_str());
    fail(path, "cannot write temporary file " + tmp, err);
  }
  return {path, tmp};
}

void commit(staged& s) {
  if (std::rename(s.tmp.c_str(), s.path.c_str()) != 0) {
    const int err = errno;
    fail(s.path, "cannot rename " + s.tmp + " to it", err);
  }
  s.tmp.clear();
}

std::string grid_text(const table& t) {
  std::string text;
  for (double v : t.rk) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v); // shortest exact round trip
    std::string num(buf, res.ptr);
    if (num.find_first_of(".e") == std::string::npos) num += ".0";
    text += " " + num + "\n";
  }
  return text;
}

std::string table_bytes_of(const std::string& path, const table& t) {
  if (t.fc.size() != size_t(nrecords) * 3) throw std::invalid_argument(path + ": table is not complete");
  std::string bytes(size_t(table_bytes), '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  for (int rec = 0; rec < nrecords; ++rec, p += 32) {
    put_le<int32_t>(p, 24);
    for (int c = 0; c < 3; ++c) put_le<double>(p + 4 + 8 * c, t.fc[size_t(rec) * 3 + c]);
    put_le<int32_t>(p + 28, 24);
  }
  return bytes;
}

} // namespace

field::field(double L, ranges r) : L_(L), alpha_(r.alpha), real_cut2_(r.real_cut * r.real_cut) {
  if (!(L > 0.0) || !std::isfinite(L)) throw std::invalid_argument("box side must be positive");
  if (!(r.alpha > 0.0) || !(r.real_cut > 0.0)) throw std::invalid_argument("Ewald ranges must be positive");
  nmax_ = int(std::ceil(r.real_cut));
  // Reciprocal vectors h != 0 with |h|^2 <= h2_max; h and -h contribute the same
  // term, so one of each pair is kept with a doubled coefficient.
  const int hmax = int(std::floor(std::sqrt(double(r.h2_max))));
  for (int hx = -hmax; hx <= hmax; ++hx)
    for (int hy = -hmax; hy <= hmax; ++hy)
      for (int hz = -hmax; hz <= hmax; ++hz) {
        const int h2 = hx * hx + hy * hy + hz * hz;
        if (h2 == 0 || h2 > r.h2_max) continue;
        // first non-zero component positive: one of each pair (h, -h)
        if (hx < 0 || (hx == 0 && (hy < 0 || (hy == 0 && hz < 0)))) continue;
        const double h[3] = {double(hx), double(hy), double(hz)};
        const double damp = std::exp(-pi * pi * h2 / (alpha_ * alpha_));
        wave w;
        for (int a = 0; a < 3; ++a) {
          w.k[a] = 2.0 * pi * h[a];
          w.coef[a] = -2.0 * 2.0 * h[a] / h2 * damp;
        }
        waves_.push_back(w);
      }
}

// Ewald sum for the unit box (Hernquist, Bouchet & Suto 1991, ApJS 75, 231):
//   a(u) = -sum_n (u - n)/r_n^3 [erfc(alpha r_n) + (2 alpha r_n/sqrt(pi)) exp(-alpha^2 r_n^2)]
//          - 2 sum_{h != 0} (h/|h|^2) exp(-pi^2 |h|^2/alpha^2) sin(2 pi h.u),   r_n = |u - n|,
// and the correction a(u) + u/|u|^3. The central image's real-space term is merged
// with +u/|u|^3 analytically (erf_minus_gauss), so no large terms cancel near u = 0.
// An image at distance 0 is skipped: its kernel minus its Newtonian term tends to 0.
void field::correction_unit(const double u[3], double out[3]) const {
  double acc[3] = {0.0, 0.0, 0.0};

  // real-space sum over the images within the cut-off
  const int lo[3] = {int(std::floor(u[0])) - nmax_, int(std::floor(u[1])) - nmax_, int(std::floor(u[2])) - nmax_};
  const int hi[3] = {int(std::ceil(u[0])) + nmax_, int(std::ceil(u[1])) + nmax_, int(std::ceil(u[2])) + nmax_};
  for (int nx = lo[0]; nx <= hi[0]; ++nx) {
    const double dx = u[0] - nx;
    const double dx2 = dx * dx;
    if (dx2 >= real_cut2_) continue;
    for (int ny = lo[1]; ny <= hi[1]; ++ny) {
      const double dy = u[1] - ny;
      const double dxy2 = dx2 + dy * dy;
      if (dxy2 >= real_cut2_) continue;
      for (int nz = lo[2]; nz <= hi[2]; ++nz) {
        const double dz = u[2] - nz;
        const double r2 = dxy2 + dz * dz;
        if (r2 >= real_cut2_ || r2 == 0.0) continue;
        const double r = std::sqrt(r2);
        const double z = alpha_ * r;
        double kernel; // multiplies (u - n)/r^3
        if (nx == 0 && ny == 0 && nz == 0)
          kernel = erf_minus_gauss(z);
        else
          kernel = -(std::erfc(z) + two_over_sqrt_pi * z * std::exp(-z * z));
        const double f = kernel / (r2 * r);
        acc[0] += f * dx;
        acc[1] += f * dy;
        acc[2] += f * dz;
      }
    }
  }

  // reciprocal-space sum
  for (const wave& w : waves_) {
    const double s = std::sin(w.k[0] * u[0] + w.k[1] * u[1] + w.k[2] * u[2]);
    acc[0] += w.coef[0] * s;
    acc[1] += w.coef[1] * s;
    acc[2] += w.coef[2] * s;
  }

  // Component c is odd in u_c: exactly 0 on the plane u_c = 0.
  for (int c = 0; c < 3; ++c) out[c] = (u[c] == 0.0) ? 0.0 : acc[c];
}

void field::correction(double x, double y, double z, double out[3]) const {
  const double u[3] = {x / L_, y / L_, z / L_};
  correction_unit(u, out);
  const double scale = 1.0 / (L_ * L_);
  for (int c = 0; c < 3; ++c) out[c] *= scale;
}

void ewald_correction(double x, double y, double z, double L, double out[3]) {
  field(L).correction(x, y, z, out);
}

std::vector<double> grid_coordinates(double L) {
  std::vector<double> rk(npoints);
  for (int i = 0; i < npoints; ++i) rk[i] = (i == npoints - 1) ? L : i * L / (npoints - 1);
  return rk;
}

table make_table(double L, int nthreads, ranges r) {
  const field ew(L, r);
  table t;
  t.L = L;
  t.rk = grid_coordinates(L);
  t.fc.resize(size_t(nrecords) * 3);

  // Points are taken in units of the box, u = i/49, so that the corners fall exactly
  // on images of the unit mass.
  const double scale = 1.0 / (L * L);
  auto fill_planes = [&](int i0, int step) {
    for (int i = i0; i < npoints; i += step)
      for (int j = 0; j < npoints; ++j)
        for (int k = 0; k < npoints; ++k) {
          const double u[3] = {double(i) / (npoints - 1), double(j) / (npoints - 1), double(k) / (npoints - 1)};
          double* out = &t.fc[((size_t(i) * npoints + j) * npoints + k) * 3];
          ew.correction_unit(u, out);
          for (int c = 0; c < 3; ++c) out[c] *= scale;
        }
  };
  // A fraction of a second on 8 threads: more would only crowd a shared machine.
  if (nthreads <= 0) nthreads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  nthreads = std::min(nthreads, npoints);
  std::vector<std::thread> pool;
  for (int w = 1; w < nthreads; ++w) pool.emplace_back(fill_planes, w, nthreads);
  fill_planes(0, nthreads);
  for (auto& th : pool) th.join();
  return t;
}

void write_grid(const std::string& path, const table& t) {
  staged g = stage(path, grid_text(t));
  commit(g);
}

void write_table(const std::string& path, const table& t) {
  staged b = stage(path, table_bytes_of(path, t));
  commit(b);
}

void write_files(const std::string& grid, const std::string& tab, const table& t) {
  namespace fs = std::filesystem;
  std::error_code e1, e2, e3;
  const fs::path cg = fs::weakly_canonical(grid, e1), ct = fs::weakly_canonical(tab, e2);
  const bool same = (!e1 && !e2 && cg == ct) || (fs::equivalent(grid, tab, e3) && !e3);
  if (same) throw std::invalid_argument(grid + ": the grid file and the table file " + tab + " are one file");
  struct stat sb;
  const bool existed = ::lstat(tab.c_str(), &sb) == 0;
  const int look_err = existed ? 0 : errno;
  if (!existed && look_err != ENOENT) fail(tab, "cannot look at the table file", look_err);
  if (existed && S_ISDIR(sb.st_mode)) throw std::invalid_argument(tab + ": is a folder, not a table file");

  staged st = stage(tab, table_bytes_of(tab, t));
  staged sg = stage(grid, grid_text(t));
  // The old table is moved aside, not removed, until the grid is in place, so that a
  // failure of either rename puts it back. Moving it needs the rights that replacing it
  // needs, so where it cannot be replaced this fails first, with nothing changed.
  const std::string kept = tab + ".old." + std::to_string(::getpid());
  if (existed && std::rename(tab.c_str(), kept.c_str()) != 0) {
    const int err = errno;
    fail(tab, "cannot move the old table aside to " + kept, err);
  }
  auto put_back = [&](const std::exception& e) {
    if (!existed) {
      std::remove(tab.c_str());
    } else if (std::rename(kept.c_str(), tab.c_str()) != 0) {
      const int err = errno;
      throw std::runtime_error(std::string(e.what()) + "; the old table could not be put back and is " + kept +
                               ": " + std::strerror(err));
    }
  };
  try {
    commit(st);
    commit(sg);
  } catch (const std::exception& e) {
    put_back(e);
    throw;
  }
  if (existed && std::remove(kept.c_str()) != 0)
    std::fprintf(stderr, "kiv-ewald: warning: %s: cannot remove the old table kept as %s: %s\n", tab.c_str(),
                 kept.c_str(), std::strerror(errno));
}

} // namespace kiv::ewald
