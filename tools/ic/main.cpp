// kiv-ic: cosmological initial conditions for kiv.
//
// Draws a Gaussian random field with the linear power spectrum of a given
// cosmology, displaces an n^3 lattice by the Zel'dovich approximation to the
// starting redshift and writes a complete run directory (bodies of step 0,
// parameter files, file-name table, output redshifts, Ewald tables).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "cosmology.hpp"
#include "kiv_config.hpp"
#include "field.hpp"
#include "rundir.hpp"

namespace {

const char* const usage =
    "usage: kiv-ic [options]\n"
    "  --out DIR          run directory to write (default run); one that already\n"
    "                     holds a run is refused\n"
    "  --force            write over the run files of an existing run directory\n"
    "  --n N              bodies per axis, N^3 <= NBODSMAX (default DEFAULT_N)\n"
    "  --box L            box edge in Mpc/h (default 64)\n"
    "  --z Z              starting redshift (default 30)\n"
    "  --seed S           random seed (default 12345)\n"
    "  --omega-m X        matter density (default 0.3)\n"
    "  --omega-l X        cosmological constant (default 0.7)\n"
    "  --omega-b X        baryon density, shapes the spectrum only (default 0.045)\n"
    "  --h X              H0 / (100 km/s/Mpc) (default 0.7)\n"
    "  --ns X             spectral index (default 0.96)\n"
    "  --sigma8 X         normalisation at z = 0 (default 0.8)\n"
    "  --outputs Z1,Z2..  output redshifts, at most NZ32_MAX (default 3,1,0.5,0)\n"
    "  --eps X            softening in Mpc/h, > 0 (default mean spacing / 25)\n"
    "  --dtime X          step in p = a^0.5, > 0 (default (1 - p_start) / 400)\n"
    "  --dt-var T|F       variable time step (default F: the fixed step above); its\n"
    "                     steps in the nearly linear phase are of the order of p\n"
    "                     itself, and large scales then grow 7-40% too little:\n"
    "                     keep F for cosmological runs\n"
    "  --tol X            opening parameter, two decimals (default 0.4)\n"
    "  --ncrit L          grouping cells lie below tree level L (default 3)\n"
    "  --nbodcrit N       largest grouping cell; 2 switches grouping off (default 2):\n"
    "                     members of a group share one tree walk, each sums its\n"
    "                     lists from its own position\n"
    "  --nsteps N         steps of one execution (default 9999)\n"
    "  --chk N            checkpoint every N steps, 1..9999 (default 25): a run\n"
    "                     stopped early restarts from its last checkpoint\n"
    "  --ewald PATH       kiv-ewald program (default: next to kiv-ic)\n"
    "  --no-ewald         do not make the Ewald tables\n";

// Bodies per axis by default: 32, or the most whose cube this build's kiv runs.
constexpr int default_n() {
  int n = 32;
  while (n > 2 && n * n * n > kiv::nbodsmax) --n;
  return n;
}

// The usage text with the body limit of this build, the nbodsmax kiv itself refuses
// a larger run by, the default that follows from it, and the records of the
// output-redshift table kiv reads.
std::string usage_text() {
  std::string text = usage;
  for (auto [mark, value] : {std::pair<std::string, int>{"NBODSMAX", kiv::nbodsmax},
                             std::pair<std::string, int>{"DEFAULT_N", default_n()},
                             std::pair<std::string, int>{"NZ32_MAX", kiv::nz32_max}})
    text.replace(text.find(mark), mark.size(), std::to_string(value));
  return text;
}

[[noreturn]] void bad(const std::string& msg) {
  std::fprintf(stderr, "kiv-ic: %s\n%s", msg.c_str(), usage_text().c_str());
  std::exit(2);
}

double number(const std::string& opt, const std::string& v) {
  char* end = nullptr;
  const double x = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !std::isfinite(x)) bad("option " + opt + ": not a number: '" + v + "'");
  return x;
}

long integer(const std::string& opt, const std::string& v) {
  char* end = nullptr;
  const long x = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0') bad("option " + opt + ": not an integer: '" + v + "'");
  return x;
}

// An integer option held in an int: a value beyond its range is refused here,
// where converting it would wrap it, perhaps into the accepted range.
int small_integer(const std::string& opt, const std::string& v) {
  const long x = integer(opt, v);
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
    bad("option " + opt + ": out of range: '" + v + "'");
  return int(x);
}

std::string beside_self(const char* name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  return (self.parent_path() / name).string();
}

}  // namespace

int main(int argc, char** argv) {
  kiv::ic::cosmo c;
  kiv::ic::run_config rc;
  rc.n = default_n();
  rc.ewald = beside_self("kiv-ewald");
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
    if (opt == "--no-ewald") {
      rc.ewald.clear();
      continue;
    }
    if (opt == "--force") {
      rc.force = true;
      continue;
    }
    if (i + 1 >= argc) bad("option " + opt + " needs a value");
    const std::string v = argv[++i];
    if (opt == "--out") rc.dir = v;
    else if (opt == "--n") rc.n = small_integer(opt, v);
    else if (opt == "--box") rc.box = number(opt, v);
    else if (opt == "--z") rc.z_start = number(opt, v);
    else if (opt == "--seed") rc.seed = std::uint64_t(integer(opt, v));
    else if (opt == "--omega-m") c.omega_m = number(opt, v);
    else if (opt == "--omega-l") c.omega_l = number(opt, v);
    else if (opt == "--omega-b") c.omega_b = number(opt, v);
    else if (opt == "--h") c.h = number(opt, v);
    else if (opt == "--ns") c.n_s = number(opt, v);
    else if (opt == "--sigma8") c.sigma8 = number(opt, v);
    else if (opt == "--eps" || opt == "--dtime") {
      // Given, they must be > 0: leaving them out gives the defaults.
      const double x = number(opt, v);
      if (!(x > 0)) bad("option " + opt + " must be > 0 (leave it out for the default)");
      (opt == "--eps" ? rc.eps : rc.dtime) = x;
    }
    else if (opt == "--tol") rc.tol = number(opt, v);
    else if (opt == "--nsteps") rc.nsteps = small_integer(opt, v);
    else if (opt == "--chk") {
      // "CHK_FILE =" holds four digits, and an interval of 0 or below keeps no
      // checkpoint until the run's last step.
      const int x = small_integer(opt, v);
      if (x < 1 || x > 9999) bad("option --chk must lie in 1..9999 (CHK_FILE = has 4 columns): '" + v + "'");
      rc.chk_file = x;
    }
    else if (opt == "--ncrit") rc.ncrit = small_integer(opt, v);
    else if (opt == "--nbodcrit") rc.nbodcrit = small_integer(opt, v);
    else if (opt == "--ewald") rc.ewald = v;
    else if (opt == "--dt-var") {
      if (v != "T" && v != "F") bad("option --dt-var takes T or F");
      rc.dt_var = v == "T";
    } else if (opt == "--outputs") {
      rc.outputs.clear();
      std::stringstream ss(v);
      std::string item;
      while (std::getline(ss, item, ',')) rc.outputs.push_back(number(opt, item));
      if (rc.outputs.empty()) bad("option --outputs needs at least one redshift");
      // kiv reads the first nz32_max records of the table and ignores the rest.
      if (rc.outputs.size() > std::size_t(kiv::nz32_max))
        bad("option --outputs: " + std::to_string(rc.outputs.size()) + " redshifts, kiv reads at most " +
            std::to_string(kiv::nz32_max));
    } else bad("unknown option " + opt);
  }

  if (rc.n < 2 || long(rc.n) * rc.n * rc.n > kiv::nbodsmax)
    bad("--n must give 8 <= n^3 <= " + std::to_string(kiv::nbodsmax) + " bodies");
  if (!(rc.box > 0) || rc.box >= 10000) bad("--box must lie in (0, 10000) Mpc/h");
  if (!(rc.z_start > 0) || rc.z_start >= 10000) bad("--z must lie in (0, 10000)");
  if (!(c.omega_m > 0) || c.omega_l < 0 || !(c.h > 0) || !(c.sigma8 > 0)) bad("cosmology needs omega-m > 0, omega-l >= 0, h > 0, sigma8 > 0");
  if (c.omega_b < 0 || c.omega_b >= c.omega_m) bad("--omega-b must lie in [0, omega-m)");
  if (const double a = kiv::ic::no_expansion_at(c); a > 0) {
    char msg[200];
    std::snprintf(msg, sizeof msg, "omega-m %g, omega-l %g: H^2 <= 0 at a = %.4g (z = %.4g), no expanding history from the big bang to today",
                  c.omega_m, c.omega_l, a, 1.0 / a - 1.0);
    bad(msg);
  }
  if (rc.nsteps < 1 || rc.nsteps > 99999) bad("--nsteps must lie in 1..99999");
  if (rc.ncrit < 0 || rc.ncrit > 9999 || rc.nbodcrit < 0 || rc.nbodcrit > 9999) bad("--ncrit and --nbodcrit must lie in 0..9999");
  if (!(rc.tol > 0) || rc.tol >= 10) bad("--tol must lie in (0, 10)");
  for (double z : rc.outputs)
    if (z < 0 || z >= rc.z_start || z > 999) bad("output redshifts must lie in [0, z_start) and below 1000");

  if (!rc.force) kiv::ic::refuse_existing_run(rc);

  const kiv::ic::growth g(c);
  const kiv::ic::power pk(c);
  const auto disp = kiv::ic::zeldovich_field(pk, rc.n, rc.box, rc.seed);
  kiv::ic::write_run_dir(rc, c, g, pk, disp);
  return 0;
}
