// Ewald correction field of a periodic cubic box and the two table files kiv reads
// at start-up (the grid file and the sequential-record table file).
//
// The correction at separation x is the acceleration at x of a unit mass at the
// origin together with all its periodic images and a uniform neutralising
// background (G = 1), minus the direct Newtonian term -x/|x|^3. kiv adds it to each
// plain pair force to make the force periodic.
#pragma once
#include <string>
#include <vector>

namespace kiv::ewald {

// Points per axis of the correction grid, fixed by the table file format.
inline constexpr int npoints = 50;
// Records of the table file, one per grid point.
inline constexpr int nrecords = npoints * npoints * npoints;
// Bytes of the table file: each record is 4 + 24 + 4 bytes.
inline constexpr long table_bytes = long(nrecords) * 32;

// Splitting and extent of the two Ewald sums, in units of the box side L: splitting
// parameter alpha / L, real-space images closer than real_cut * L, reciprocal vectors
// with |h|^2 <= h2_max. The field does not depend on alpha once both sums converge.
struct ranges {
  double real_cut = 3.2;
  int h2_max = 16;
  double alpha = 2.0;
};
// For alpha = 2 the omitted terms are below 1e-16 of the field.
inline constexpr ranges default_ranges{};

// The Ewald sums for one box and one choice of ranges, with the reciprocal-space
// coefficients precomputed; evaluation is thread-safe.
class field {
 public:
  explicit field(double L, ranges r = default_ranges);
  // Correction at separation (x, y, z), any sign, |x_a| <= L. At a separation that
  // coincides with an image of the unit mass (x = n L, n != 0) the Newtonian term of
  // that image is left out, which gives the finite value x/|x|^3; correction(0) = 0.
  void correction(double x, double y, double z, double out[3]) const;
  // Same, with the separation given in units of L (u = x / L).
  void correction_unit(const double u[3], double out[3]) const;
  double box() const { return L_; }

 private:
  struct wave {
    double k[3];    // 2 pi h
    double coef[3]; // -4 h / |h|^2 exp(-pi^2 |h|^2 / alpha^2) (unit box)
  };
  double L_;
  double alpha_;
  double real_cut2_;
  int nmax_; // image range |n_a| <= nmax_ + 1 covers every |u_a| <= 1
  std::vector<wave> waves_;
};

// Correction at separation (x, y, z) for a box of side L, with the default ranges.
void ewald_correction(double x, double y, double z, double L, double out[3]);

// The grid coordinates (i - 1) L / 49 of points i = 1 .. 50; the last one is L exactly.
std::vector<double> grid_coordinates(double L);

// The grid coordinates and the correction table of one box.
struct table {
  double L = 0;
  std::vector<double> rk; // npoints values: rk[i] = i L / 49
  std::vector<double> fc; // [i][j][k][c], k fastest: fc[((i*50 + j)*50 + k)*3 + c]
  const double* at(int i, int j, int k) const { return &fc[((size_t(i) * npoints + j) * npoints + k) * 3]; }
};

// Fill the grid and the table for box side L (nthreads <= 0: one per hardware thread, at most 8).
table make_table(double L, int nthreads = 0, ranges r = default_ranges);

// Write the grid file: npoints lines, one number each, exact round-trip precision.
// Both writers go through a temporary file in the same folder and rename it, so a
// reader never sees a partial file. They throw std::runtime_error naming the file.
void write_grid(const std::string& path, const table& t);
// Write the table file: nrecords sequential records, lengths 24 before and after,
// three little-endian 8-byte reals each, i slowest and k fastest.
void write_table(const std::string& path, const table& t);
// Write both files as one: both are staged in full before either is renamed, the table
// is renamed first, and a failure of the grid's rename puts the old table back (moved
// aside meanwhile), so a failure leaves the old pair. kiv checks the grid against its
// box, not the table, so a new grid must never stand beside an old table. Refuses two
// names of one file and a table name that is a folder.
void write_files(const std::string& grid, const std::string& tab, const table& t);

} // namespace kiv::ewald
