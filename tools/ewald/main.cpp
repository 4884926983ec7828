// kiv-ewald: writes the Ewald grid file and correction table for a run's box.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ewald.hpp"
#include "fortio/fortio.hpp"

namespace {

// The sizes here are typed by hand, not computed: 125000 is 50^3 grid points and 4000000 is 125000
// records of 32 bytes. They, and the 2/L, must be edited along with npoints, table_bytes or the
// default alpha.
const char* usage_text =
    "usage: kiv-ewald [--box L] [--grid FILE] [--table FILE] [--help]\n"
    "\n"
    "Writes the Ewald correction files kiv reads at start-up for a periodic cubic box\n"
    "of side L: the grid file (50 lines, the grid coordinates (i-1) L / 49) and the\n"
    "table file (125000 sequential records framed by 4-byte lengths 24, each holding\n"
    "the three components of the correction at one grid point, i slowest, k fastest,\n"
    "little-endian 8-byte reals; 4000000 bytes).\n"
    "\n"
    "The correction at separation x is the acceleration of a unit mass at the origin\n"
    "with all its periodic images and a uniform neutralising background (G = 1), minus\n"
    "the direct term -x/|x|^3, by Ewald summation with alpha = 2/L (converged to 1e-12).\n"
    "The seven grid corners other than the origin coincide with images of the unit\n"
    "mass, where the correction is infinite; there the table holds the finite value\n"
    "with that image's own Newtonian term left out, which is x/|x|^3. At the origin\n"
    "the correction is 0. Component c is exactly 0 wherever x_c = 0.\n"
    "\n"
    "With no options, run in a run directory: the file-name table kiv_fnames names\n"
    "the dynamic parameter file (DYN_PARS), whose record \"BOX SIZE =\" gives L, and\n"
    "the output files (EW_GRID, EW_TAB). Options override these:\n"
    "  --box L       box side (a positive number)\n"
    "  --grid FILE   grid file to write\n"
    "  --table FILE  table file to write\n"
    "  --help        this text\n"
    "Both files are written in full under temporary names in their folders before\n"
    "either is renamed onto its name, and a failure leaves the old pair as it was; two\n"
    "names of one file are refused.\n";

// Exit status 1 marks a failed run, against 2 from usage_error for a bad command line, so a
// calling script can tell them apart.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "kiv-ewald: %s\n", msg.c_str());
  std::exit(1);
}

[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "kiv-ewald: %s\nusage: kiv-ewald [--box L] [--grid FILE] [--table FILE] [--help]\n",
               msg.c_str());
  std::exit(2);
}

// Only the end is trimmed, so blanks inside or before a name stay part of it. An all-blank field
// becomes empty, which read_fnames tests for.
std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

// Box side from text; non-positive, non-finite or malformed values are refused.
double parse_box(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end pointer rejects text with no number and text with a tail, such as "10kpc". isfinite
  // rejects "nan", "inf" and an overflow such as "1e999".
  if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0.0)
    usage_error("--box: '" + text + "' is not a positive box size");
  return v;
}

// The names of records 1 to 4 of the file-name table, trailing blanks removed.
struct fnames {
  // read_fnames fills these by position, so their order must match its return statement.
  std::string dyn_pars, ew_grid, ew_tab;
};

fnames read_fnames(const std::string& path) {
  static const char* labels[4] = {"STAT_PARS", "DYN_PARS", "EW_GRID", "EW_TAB"};
  std::string names[4];
  kiv::fortio::record_reader rd(path);
  // Record 1 is read only to get past it; its name is not returned.
  for (int r = 0; r < 4; ++r) {
    std::string field;
    rd.read("(12x,A256)", {&field});
    names[r] = rtrim(field);
  }
  // All three names are required, even one that a command-line option overrides.
  for (int r = 1; r < 4; ++r)
    if (names[r].empty())
      die(path + ": record " + std::to_string(r + 1) + " (" + labels[r] + ") names no file");
  return {names[1], names[2], names[3]};
}

// Record 9 of the dynamic parameter file: "BOX SIZE =" read as (10x,F9.4).
double read_box(const std::string& path) {
  kiv::fortio::record_reader rd(path);
  std::string skip;
  // Eight records are read and dropped to reach the ninth. The label there is skipped, not
  // compared, so position alone identifies the box size.
  for (int r = 1; r <= 8; ++r) rd.read("(a)", {&skip});
  double box = 0.0;
  rd.read("(10x,F9.4)", {&box});
  // The isfinite test is needed for NaN, which would pass box <= 0.0 as false.
  if (!std::isfinite(box) || box <= 0.0) {
    char num[32];
    std::snprintf(num, sizeof num, "%g", box);
    die(path + ": record 9 (BOX SIZE =): " + num + " is not a positive box size");
  }
  return box;
}

} // namespace

int main(int argc, char** argv) {
  std::optional<double> box;
  // An empty optional means the option was not given; a repeated option replaces the earlier
  // value.
  std::optional<std::string> grid, table;
  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    // Advances the loop's own index, so the value is not parsed as an option next. It is taken
    // whatever it looks like: "--grid --box" names a file "--box".
    auto value = [&](std::string_view opt) -> std::string {
      if (a + 1 >= argc) usage_error(std::string(opt) + " needs a value");
      return argv[++a];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    } else if (arg == "--box") {
      box = parse_box(value(arg));
    } else if (arg == "--grid") {
      grid = value(arg);
      if (grid->empty()) usage_error("--grid: empty file name");
    } else if (arg == "--table") {
      table = value(arg);
      if (table->empty()) usage_error("--table: empty file name");
    } else {
      usage_error("unknown argument '" + std::string(arg) + "'");
    }
  }

  try {
    // With all three options given, kiv_fnames is not opened, so the program can run outside a run
    // directory.
    if (!box || !grid || !table) {
      const fnames fn = read_fnames("kiv_fnames");
      if (!grid) grid = fn.ew_grid;
      if (!table) table = fn.ew_tab;
      // The parameter file is read only when --box is absent.
      if (!box) box = read_box(fn.dyn_pars);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The whole table is computed before write_files touches the disk.
    const kiv::ewald::table t = kiv::ewald::make_table(*box);
    kiv::ewald::write_files(*grid, *table, t);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(" kiv-ewald: box %.17g: wrote %s and %s in %.2f s\n", *box, grid->c_str(), table->c_str(), secs);
  } catch (const kiv::fortio::read_error& e) {
    die(e.what());
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the staged objects of write_files here, removing their
    // temporaries; std::exit in die would not run destructors of locals.
    die(e.what());
  }
  return 0;
}
