// The Ewald correction field and its table files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ewald.hpp"
#include "gravity/gravity.hpp"
#include "state/kiv_h.hpp"

namespace fs = std::filesystem;
using namespace kiv::ewald;

namespace {

constexpr double pi = 3.14159265358979323846;

struct vec {
  double x, y, z;
};

vec corr(const field& f, vec p) {
  double o[3];
  f.correction(p.x, p.y, p.z, o);
  return {o[0], o[1], o[2]};
}

double norm(vec v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// |a - b| / |b|
double rel(vec a, vec b) { return norm({a.x - b.x, a.y - b.y, a.z - b.z}) / norm(b); }

// |a - b| measured against the field scale 1/L^2 or |b|, whichever is larger.
double rel_diff(vec a, vec b, double L) {
  const vec d{a.x - b.x, a.y - b.y, a.z - b.z};
  return norm(d) / std::max(norm(b), 1.0 / (L * L));
}

// Separations in units of L that probe the near origin, the middle and the corners.
const std::vector<vec> probes = {
    {0.01, 0.0, 0.0},    {1.0 / 49, 2.0 / 49, 3.0 / 49}, {0.13, 0.29, 0.41}, {0.5, 0.25, 0.125},
    {0.77, 0.05, 0.61},  {0.98, 0.97, 0.02},             {48.0 / 49, 1.0, 0.5}, {1.0, 1.0, 1.0},
    {0.33, 0.66, 0.99},  {0.2, 0.2, 0.2}};

class box : public ::testing::TestWithParam<double> {};

} // namespace

TEST_P(box, vanishes_at_origin_and_approaches_background_term) {
  const double L = GetParam();
  const field f(L);
  const vec z = corr(f, {0, 0, 0});
  EXPECT_EQ(z.x, 0.0);
  EXPECT_EQ(z.y, 0.0);
  EXPECT_EQ(z.z, 0.0);
  // Near the origin the images cancel by cubic symmetry; what remains is the pull of the
  // neutralising background, (4 pi / 3) x / L^3, with a relative error of order (x/L)^2.
  const vec x{1e-4 * L, 2e-4 * L, -3e-4 * L};
  const double k = 4.0 * pi / 3.0 / (L * L * L);
  EXPECT_LT(rel(corr(f, x), {k * x.x, k * x.y, k * x.z}), 1e-6);
}

TEST_P(box, total_force_vanishes_at_symmetry_points) {
  // At the centre of a face, an edge or the cell the total periodic force is zero, so
  // the correction is exactly minus the direct term.
  const double L = GetParam();
  const field f(L);
  for (vec u : {vec{0.5, 0, 0}, vec{0, 0.5, 0}, vec{0.5, 0.5, 0}, vec{0, 0.5, 0.5}, vec{0.5, 0.5, 0.5},
                vec{-0.5, 0.5, 0}, vec{0.5, -0.5, -0.5}}) {
    const vec x{u.x * L, u.y * L, u.z * L};
    const double r3 = std::pow(x.x * x.x + x.y * x.y + x.z * x.z, 1.5);
    EXPECT_LT(rel_diff(corr(f, x), {x.x / r3, x.y / r3, x.z / r3}, L), 1e-13)
        << "at (" << u.x << ", " << u.y << ", " << u.z << ") L";
  }
}

TEST_P(box, corners_hold_value_without_the_coincident_image) {
  // A corner x = n L is an image of the unit mass; leaving out that image's Newtonian
  // term leaves the periodic regular part at 0 (which is 0) plus x/|x|^3.
  const double L = GetParam();
  const field f(L);
  for (vec n : {vec{1, 0, 0}, vec{0, 1, 0}, vec{0, 0, 1}, vec{1, 1, 0}, vec{1, 0, 1}, vec{0, 1, 1}, vec{1, 1, 1}}) {
    const vec x{n.x * L, n.y * L, n.z * L};
    const double r3 = std::pow(x.x * x.x + x.y * x.y + x.z * x.z, 1.5);
    const vec c = corr(f, x);
    ASSERT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z));
    EXPECT_LT(rel_diff(c, {x.x / r3, x.y / r3, x.z / r3}, L), 1e-13);
  }
}

TEST_P(box, component_is_odd_in_its_own_axis_and_even_in_the_others) {
  const double L = GetParam();
  const field f(L);
  for (vec u : probes) {
    const vec x{u.x * L, u.y * L, u.z * L};
    const vec c = corr(f, x);
    const double tol = 1e-13 * std::max(norm(c), 1.0 / (L * L));
    for (int m = 1; m < 8; ++m) {
      const double sx = (m & 1) ? -1 : 1, sy = (m & 2) ? -1 : 1, sz = (m & 4) ? -1 : 1;
      const vec r = corr(f, {sx * x.x, sy * x.y, sz * x.z});
      EXPECT_NEAR(r.x, sx * c.x, tol);
      EXPECT_NEAR(r.y, sy * c.y, tol);
      EXPECT_NEAR(r.z, sz * c.z, tol);
    }
  }
}

TEST_P(box, total_force_is_periodic) {
  // correction - x/|x|^3 is the force of the periodic system, the same at x and x - L e_a.
  const double L = GetParam();
  const field f(L);
  auto total = [&](vec x) {
    const vec c = corr(f, x);
    const double r3 = std::pow(x.x * x.x + x.y * x.y + x.z * x.z, 1.5);
    return vec{c.x - x.x / r3, c.y - x.y / r3, c.z - x.z / r3};
  };
  for (vec u : {vec{0.13, 0.29, 0.41}, vec{0.77, 0.05, 0.61}, vec{0.6, 0.9, 0.3}}) {
    const vec x{u.x * L, u.y * L, u.z * L};
    const vec a = total(x);
    EXPECT_LT(rel_diff(total({x.x - L, x.y, x.z}), a, L), 1e-12);
    EXPECT_LT(rel_diff(total({x.x, x.y - L, x.z - L}), a, L), 1e-12);
  }
}

TEST_P(box, converged_sums_do_not_move_when_widened_or_resplit) {
  // Wider ranges, and other splitting parameters with ranges to match, must give the
  // same field: the first shows convergence, the second that the two sums fit together.
  const double L = GetParam();
  const field base(L);
  const ranges others[] = {{4.5, 30, 2.0}, {5.0, 14, 1.5}, {2.6, 44, 3.0}};
  for (const ranges& r : others) {
    const field f(L, r);
    for (vec u : probes) {
      const vec x{u.x * L, u.y * L, u.z * L};
      EXPECT_LT(rel_diff(corr(f, x), corr(base, x), L), 1e-12)
          << "alpha " << r.alpha << " cut " << r.real_cut << " h2 " << r.h2_max << " at (" << u.x << ", " << u.y
          << ", " << u.z << ") L";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(sides, box, ::testing::Values(1.0, 49.0, 0.37));

TEST(ewald_correction, matches_the_field_and_refuses_bad_boxes) {
  double a[3], b[3];
  ewald_correction(0.3, -0.2, 0.7, 2.0, a);
  field(2.0).correction(0.3, -0.2, 0.7, b);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  EXPECT_THROW(field(0.0), std::invalid_argument);
  EXPECT_THROW(field(-1.0), std::invalid_argument);
  EXPECT_THROW(field(std::nan("")), std::invalid_argument);
}

TEST(grid_coordinates, uniform_from_zero_to_the_box_side) {
  const std::vector<double> rk = grid_coordinates(49.0);
  ASSERT_EQ(rk.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rk[i], double(i));
  const std::vector<double> r1 = grid_coordinates(0.1);
  EXPECT_EQ(r1.front(), 0.0);
  EXPECT_EQ(r1.back(), 0.1);
  for (int i = 1; i < 50; ++i) EXPECT_NEAR(r1[i] - r1[i - 1], 0.1 / 49, 4e-17);
}

// ---- the table and its files -------------------------------------------------------

namespace {

constexpr double table_box = 2.5;

// One table for the whole binary, written once to a scratch folder.
struct files : public ::testing::Test {
  static inline table* t = nullptr;
  static inline fs::path dir;

  static void SetUpTestSuite() {
    t = new table(make_table(table_box, 4));
    dir = fs::temp_directory_path() / ("kiv-ewald-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    write_grid((dir / "ewald.grid").string(), *t);
    write_table((dir / "ewald.tab").string(), *t);
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir);
    delete t;
    t = nullptr;
  }
  static std::vector<unsigned char> bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

} // namespace

TEST_F(files, table_holds_the_field_at_every_plane_in_file_order) {
  // Asymmetric points on every i plane (each thread fills its own planes) against a
  // direct evaluation: a swapped index order or a plane left empty shows up here.
  ASSERT_EQ(t->fc.size(), size_t(nrecords) * 3);
  const field f(table_box);
  for (int i = 0; i < npoints; ++i)
    for (auto [j, k] : {std::pair{(7 * i + 3) % 50, (13 * i + 1) % 50}, std::pair{1, 48}}) {
      double d[3];
      f.correction(t->rk[i], t->rk[j], t->rk[k], d);
      const double* v = t->at(i, j, k);
      const double tol = 1e-13 * std::max(norm({d[0], d[1], d[2]}), 1.0);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], d[c], tol) << i << " " << j << " " << k << " c " << c;
    }
  const double* origin = t->at(0, 0, 0);
  EXPECT_EQ(origin[0], 0.0);
  EXPECT_EQ(origin[1], 0.0);
  EXPECT_EQ(origin[2], 0.0);
  const double* corner = t->at(49, 49, 49);
  const double c3 = 1.0 / (3.0 * std::sqrt(3.0) * table_box * table_box);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(corner[c], c3, 1e-13 * c3);
}

TEST_F(files, table_file_has_exact_size_and_framing_and_the_values_bit_for_bit) {
  const std::vector<unsigned char> b = bytes(dir / "ewald.tab");
  ASSERT_EQ(b.size(), 4000000u);
  for (int rec = 0; rec < nrecords; ++rec) {
    const unsigned char* p = b.data() + size_t(rec) * 32;
    int32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + 28, 4);
    ASSERT_EQ(head, 24) << "record " << rec + 1;
    ASSERT_EQ(tail, 24) << "record " << rec + 1;
    ASSERT_EQ(std::memcmp(p + 4, &t->fc[size_t(rec) * 3], 24), 0) << "record " << rec + 1;
  }
  // record ((i-1)*50 + (j-1))*50 + k holds point (i, j, k): record 2 is (1, 1, 2)
  double second[3];
  std::memcpy(second, b.data() + 32 + 4, 24);
  EXPECT_EQ(std::memcmp(second, t->at(0, 0, 1), 24), 0);
}

TEST_F(files, grid_file_has_fifty_lines_that_read_back_exactly) {
  std::ifstream in(dir / "ewald.grid");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ASSERT_LT(n, 50);
    std::istringstream ls(line);
    double v;
    ASSERT_TRUE(ls >> v) << "line " << n + 1 << ": '" << line << "'";
    EXPECT_EQ(v, t->rk[n]) << "line " << n + 1;
    ++n;
  }
  EXPECT_EQ(n, 50);
}

TEST_F(files, writes_replace_whole_files_and_failures_name_the_file) {
  // Overwriting goes through a temporary that is renamed: afterwards only the two
  // files are in the folder, at full size.
  const fs::path tab = dir / "again.tab";
  { std::ofstream(tab) << "stale"; }
  write_table(tab.string(), *t);
  EXPECT_EQ(fs::file_size(tab), 4000000u);
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  fs::remove(tab);

  const std::string missing = (dir / "no-such-folder" / "ewald.tab").string();
  try {
    write_table(missing, *t);
    FAIL() << "write into a missing folder succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_THROW(write_grid((dir / "no-such-folder" / "ewald.grid").string(), *t), std::runtime_error);
}

TEST_F(files, a_pair_that_cannot_be_written_whole_leaves_the_old_table) {
  // A grid or a table that cannot be written, or two names of one file, must leave the
  // old pair: kiv checks only the grid against its box.
  const fs::path run = dir / "pair";
  fs::create_directories(run / "grid-is-a-folder");
  fs::create_directories(run / "table-is-a-folder");
  const fs::path tab = run / "ewald.tab", grid = run / "ewald.grid";
  fs::create_symlink("ewald.tab", run / "link.tab");
  struct row {
    std::string grid, table;
  } rows[] = {
      {(run / "no-such-folder" / "ewald.grid").string(), tab.string()},
      {(run / "grid-is-a-folder").string(), tab.string()},
      {tab.string(), tab.string()},
      {(run / "link.tab").string(), tab.string()},
      {(run / "." / "ewald.tab").string(), tab.string()},
      {grid.string(), (run / "table-is-a-folder").string()},
  };
  // Neither a temporary nor the old table moved aside may stay behind.
  const auto expect_no_leftovers = [&](const std::string& what) {
    for (const auto& e : fs::directory_iterator(run)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name.find(".tmp") == name.npos && name.find(".old") == name.npos) << what << ": " << name;
    }
  };
  for (const auto& r : rows) {
    { std::ofstream(tab) << "old table"; }
    { std::ofstream(grid) << "old grid"; }
    EXPECT_ANY_THROW(write_files(r.grid, r.table, *t)) << r.grid << " " << r.table;
    EXPECT_EQ(fs::file_size(tab), 9u) << r.grid << " " << r.table;
    EXPECT_EQ(fs::file_size(grid), 8u) << r.grid << " " << r.table;
    expect_no_leftovers(r.grid);
  }
  write_files(grid.string(), tab.string(), *t);
  EXPECT_EQ(bytes(tab), bytes(dir / "ewald.tab"));
  EXPECT_EQ(bytes(grid), bytes(dir / "ewald.grid"));
  expect_no_leftovers("a pair written over the old one");
  fs::remove_all(run);
}

TEST_F(files, simulator_reads_the_files_back_bit_identically) {
  auto s = std::make_unique<kiv::kiv_h>();
  kiv::kiv_reset(*s);
  s->rsize = table_box;
  s->fewgrid.set((dir / "ewald.grid").string());
  s->fewtab.set((dir / "ewald.tab").string());
  kiv::init_ew(*s);
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < npoints; ++i) ASSERT_EQ(s->rk[a][i], t->rk[i]) << "axis " << a + 1 << " point " << i + 1;
  static_assert(sizeof(s->fc) == sizeof(double) * nrecords * 3, "simulator grid differs from the file's");
  EXPECT_EQ(std::memcmp(&s->fc[0][0][0][0], t->fc.data(), sizeof(s->fc)), 0);
}
