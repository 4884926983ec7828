#include "rundir.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kiv::ic {

namespace {

// Names inside the run directory, as listed in kiv_fnames.
const char* const stat_name = "params.stat";
const char* const dyn_name = "params.dyn";
const char* const grid_name = "ewald.grid";
const char* const tab_name = "ewald.tab";
const char* const redsh_name = "redshifts";
const char* const ql_name = "ql.tab";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kiv-ic: %s\n", what.c_str());
  std::exit(1);
}

struct file {
  std::FILE* f;
  std::string path;
  file(const std::string& p, const char* mode) : f(std::fopen(p.c_str(), mode)), path(p) {
    if (!f) fail("cannot open " + path + " for writing: " + std::strerror(errno));
  }
  ~file() {
    if (f && std::fclose(f) != 0) fail("cannot close " + path + ": " + std::strerror(errno));
  }
  void write(const void* data, std::size_t size, std::size_t count) {
    if (std::fwrite(data, size, count, f) != count) fail("short write on " + path + ": " + std::strerror(errno));
  }
};

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}
std::string fmti(const char* format, long v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// A fixed-point value must fit its field, or kiv would read a row of asterisks, and
// a value that is not 0 must not be written as 0. The value of an option (named by
// `option`) must be written as given: a field with fewer decimals than the value
// would silently hand kiv another one.
std::string fixed(double v, int w, int d, const char* field, const char* option = nullptr) {
  char spec[16];
  std::snprintf(spec, sizeof spec, "%%%d.%df", w, d);
  std::string s = fmt(spec, v);
  const std::string given = option ? std::string(option) + " " + fmt("%.15g", v) + ": " : "";
  if (int(s.size()) > w) fail(given + field + " = " + s + " does not fit its field of " + std::to_string(w) + " columns");
  const double back = std::strtod(s.c_str(), nullptr);
  const std::string shown = s.substr(s.find_first_not_of(' '));
  const std::string decimals = " (its field has " + std::to_string(d) + " decimals)";
  if (v != 0 && back == 0) fail(given + field + " would be written as " + shown + ", which kiv reads as 0" + decimals);
  if (option && std::fabs(back - v) > 1e-9 * std::fabs(v))
    fail(given + field + " would be written as " + shown + decimals);
  return s;
}

// The body mass is derived, not given: written in the fixed form while that holds it to
// the same 1e-9 as a given value, and otherwise (a tiny box per body, or a mass of 1e4 or
// more, which would not fit) with an exponent, which kiv's reader of the field takes.
std::string mass_field(double mass) {
  const std::string s = fmt("%20.15f", mass);
  if (s.size() == 20 && std::fabs(std::strtod(s.c_str(), nullptr) - mass) <= 1e-9 * mass) return s;
  return fmt("%20.13E", mass);
}

void write_text(const std::string& path, const std::string& text) {
  file f(path, "w");
  f.write(text.data(), 1, text.size());
}

void run_ewald(const run_config& rc) {
  const std::string grid = rc.dir + "/" + grid_name, tab = rc.dir + "/" + tab_name;
  const std::string box = fmt("%.17g", rc.box);
  std::printf("kiv-ic: Ewald tables for box %s: %s --box %s --grid %s --table %s\n", box.c_str(),
              rc.ewald.c_str(), box.c_str(), grid.c_str(), tab.c_str());
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) fail(std::string("cannot start kiv-ewald: ") + std::strerror(errno));
  if (pid == 0) {
    execl(rc.ewald.c_str(), rc.ewald.c_str(), "--box", box.c_str(), "--grid", grid.c_str(), "--table",
          tab.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "kiv-ic: cannot run %s: %s\n", rc.ewald.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) fail(std::string("waiting for kiv-ewald: ") + std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(rc.ewald + " failed (status " + std::to_string(status) + ")");
}

}  // namespace

double body_mass(const cosmo& c, int n, double box) {
  return c.omega_m * 3.0 * hubble_kiv * hubble_kiv / (8.0 * M_PI) * box * box * box / (double(n) * n * n);
}

void refuse_existing_run(const run_config& rc) {
  namespace fs = std::filesystem;
  for (const char* name : {"kiv_fnames", stat_name, dyn_name, "bodies0", "kiv.log"}) {
    std::error_code ec;
    const fs::path path = fs::path(rc.dir) / name;
    if (fs::exists(fs::symlink_status(path, ec)))
      fail(rc.dir + " already holds a run (" + path.string() + "); nothing written: choose another --out, "
           "remove that run, or give --force to write over its run files");
  }
}

void write_run_dir(const run_config& rc, const cosmo& c, const growth& g, const power& pk,
                   const displacement& disp) {
  const int n = rc.n;
  const long nbod = long(n) * n * n;
  const double a0 = 1.0 / (1.0 + rc.z_start), p0 = std::sqrt(a0);
  const double d0 = g.d(a0);
  // v = dx/dp = psi dD/dp with dD/dp = dD/da da/dp and da/dp = 2p (p = a^0.5).
  const double dd_dp = g.dd_da(a0) * 2.0 * p0;
  const double spacing = rc.box / n;
  const double eps = rc.eps > 0 ? rc.eps : spacing / 25.0;          // options are > 0
  const double dtime = rc.dtime > 0 ? rc.dtime : (1.0 - p0) / 400.0;

  // Bodies of step 0: lattice point (i + 1/2, j + 1/2, k + 1/2) L/n displaced by
  // D(a0) psi and wrapped into [0, L); all positions, then all velocities.
  std::vector<double> pos(3 * std::size_t(nbod)), vel(3 * std::size_t(nbod));
  for (long b = 0; b < nbod; ++b) {
    const long idx[3] = {b / (long(n) * n), (b / n) % n, b % n};
    for (int c3 = 0; c3 < 3; ++c3) {
      double x = (idx[c3] + 0.5) * spacing + d0 * disp.psi[c3][b];
      x -= rc.box * std::floor(x / rc.box);
      if (x >= rc.box) x -= rc.box;
      pos[3 * b + c3] = x;
      vel[3 * b + c3] = dd_dp * disp.psi[c3][b];
    }
  }
  // kiv stops on a body file that is not all finite numbers; say which quantity broke.
  for (std::size_t i = 0; i < pos.size(); ++i)
    if (!std::isfinite(pos[i]) || !std::isfinite(vel[i])) {
      char msg[200];
      std::snprintf(msg, sizeof msg, "the bodies are not finite numbers (D = %g, dD/dp = %g at z = %g, "
                    "displacement %g); nothing written", d0, dd_dp, rc.z_start, disp.psi[i % 3][i / 3]);
      fail(msg);
    }

  // Static parameters: a 10-column label, then the value from column 11. The
  // title names the cosmology: LCDM with a cosmological constant, EdS, or the
  // matter density of a model without one.
  const std::string model = c.omega_l > 0 ? "LCDM"
                            : c.omega_m == 1.0 ? "EdS"
                                               : "CDM Om=" + fmt("%g", c.omega_m);
  std::string head = rc.headline.empty()
                         ? model + " " + std::to_string(n) + "^3 L=" + fmt("%g", rc.box) + " seed " + std::to_string(rc.seed)
                         : rc.headline;
  head.resize(40, ' ');
  const double mass = body_mass(c, n, rc.box);
  std::string st;
  st += "HEADER   =" + head + "\n";
  st += "NUM. STEP=" + fmti("%5ld", rc.nsteps) + "\n";
  st += "MAX_TIME =" + fmti("%20ld", 0) + "\n";
  st += "DELTA T. =" + fixed(dtime, 20, 15, "DELTA T.", rc.dtime > 0 ? "--dtime" : nullptr) + "\n";
  st += std::string("DT VAR.  =") + (rc.dt_var ? "T" : "F") + "\n";
  st += "OPEN PAR.=" + fixed(rc.tol, 5, 2, "OPEN PAR.", "--tol") + "\n";
  st += "SOFT PAR.=" + fixed(eps, 20, 15, "SOFT PAR.", rc.eps > 0 ? "--eps" : nullptr) + "\n";
  st += "QUADRUP. =T\n";
  st += "OMEGA_CDM=" + fixed(c.omega_m, 20, 15, "OMEGA_CDM", "--omega-m") + "\n";
  st += "OMEGA_HDM=" + fixed(0.0, 20, 15, "OMEGA_HDM") + "\n";
  st += "OMEGA_LBD=" + fixed(c.omega_l, 20, 15, "OMEGA_LBD", "--omega-l") + "\n";
  st += "HUB_CONST=" + fixed(hubble_kiv, 10, 6, "HUB_CONST") + "\n";
  st += "N. BODIES=" + fmti("%20ld", nbod) + "\n";
  st += "MASS BODY=" + mass_field(mass) + "\n";
  st += "IBOD_FILE=bodies\n";
  st += "IBOD_TYPE=B\n";
  st += "OBOD_FILE=snap\n";
  st += "OBOD_TYPE=B\n";
  st += "CHK_FILE =" + fmti("%4ld", rc.chk_file) + "\n";

  std::string dy;
  dy += "CURR.REDS=" + fixed(rc.z_start, 20, 15, "CURR.REDS", "--z") + "\n";
  dy += "CURR.STEP=" + fmti("%4ld", 0) + "\n";
  dy += "MAX  STEP=" + fmti("%4ld", 9999) + "\n";
  dy += "LIV. GROU=" + fmti("%4ld", rc.ncrit) + "\n";
  dy += "BODY GRO.=" + fmti("%4ld", rc.nbodcrit) + "\n";
  dy += "BAL. PAR = 0.50\n";
  dy += "GR.  PAR = 0.50\n";
  dy += "SORT_LEV.=" + fmti("%4ld", 0) + "\n";
  dy += "BOX SIZE =" + fixed(rc.box, 9, 4, "BOX SIZE", "--box") + "\n";
  dy += "X MIN VER=" + fixed(0.0, 10, 6, "X MIN VER") + "\n";
  dy += "Y MIN VER=" + fixed(0.0, 10, 6, "Y MIN VER") + "\n";
  dy += "Z MIN VER=" + fixed(0.0, 10, 6, "Z MIN VER") + "\n";

  std::string zs;
  for (double z : rc.outputs) zs += fixed(z, 7, 3, "output redshift", "--outputs") + "\n";

  // Linear theory for the analysis: P(k) today and the growth factor.
  std::string lp = "# linear power spectrum at z = 0 (Eisenstein & Hu 1998 no-wiggle, sigma8 normalised)\n"
                   "# k [h/Mpc]   P(k) [(Mpc/h)^3]\n";
  for (int i = 0; i <= 400; ++i) {
    const double k = std::pow(10.0, -4.0 + 6.0 * i / 400.0);
    lp += fmt("%.8e", k) + " " + fmt("%.8e", pk(k)) + "\n";
  }

  // From a = 1e-3, or from half the starting expansion factor for an earlier
  // start, so that the analysis never reads the table outside its range.
  std::string gr = "# linear growth factor, D(1) = 1\n# a   D(a)   dD/da\n";
  const double lg_first = std::min(-3.0, std::log10(0.5 * a0));
  for (int i = 0; i <= 500; ++i) {
    const double a = std::pow(10.0, lg_first - lg_first * i / 500.0);
    gr += fmt("%.10e", a) + " " + fmt("%.10e", g.d(a)) + " " + fmt("%.10e", g.dd_da(a)) + "\n";
  }

  std::string info;
  info += "n = " + std::to_string(n) + "\n";
  info += "box = " + fmt("%.17g", rc.box) + "\n";
  info += "seed = " + std::to_string(rc.seed) + "\n";
  info += "z_start = " + fmt("%.17g", rc.z_start) + "\n";
  info += "omega_m = " + fmt("%.17g", c.omega_m) + "\n";
  info += "omega_l = " + fmt("%.17g", c.omega_l) + "\n";
  info += "omega_b = " + fmt("%.17g", c.omega_b) + "\n";
  info += "h = " + fmt("%.17g", c.h) + "\n";
  info += "n_s = " + fmt("%.17g", c.n_s) + "\n";
  info += "sigma8 = " + fmt("%.17g", c.sigma8) + "\n";
  info += "hubble = " + fmt("%.17g", hubble_kiv) + "\n";
  info += "mass = " + fmt("%.17g", mass) + "\n";
  info += "d_start = " + fmt("%.17g", d0) + "\n";
  info += "dd_dp_start = " + fmt("%.17g", dd_dp) + "\n";

  // Every value is checked and formatted: only now is anything written.
  std::error_code ec;
  std::filesystem::create_directories(rc.dir, ec);
  if (ec) fail("cannot create directory " + rc.dir + ": " + ec.message());
  {
    file f(rc.dir + "/bodies0", "wb");
    f.write(pos.data(), sizeof(double), pos.size());
    f.write(vel.data(), sizeof(double), vel.size());
  }
  // File-name table: "(12x,A256)" records.
  write_text(rc.dir + "/kiv_fnames", std::string("STAT_PARS  =") + stat_name + "\nDYN_PARS   =" + dyn_name +
                                         "\nEW_GRID    =" + grid_name + "\nEW_TAB     =" + tab_name +
                                         "\nOUT32_TAB  =" + redsh_name + "\nQL_TAB     =" + ql_name + "\n");
  write_text(rc.dir + "/" + stat_name, st);
  write_text(rc.dir + "/" + dyn_name, dy);
  write_text(rc.dir + "/" + redsh_name, zs);
  write_text(rc.dir + "/linear_power.txt", lp);
  write_text(rc.dir + "/growth.txt", gr);
  write_text(rc.dir + "/ic_info.txt", info);

  if (!rc.ewald.empty()) run_ewald(rc);

  std::printf("kiv-ic: wrote %ld bodies to %s/bodies0 (box %g Mpc/h, z = %g, D = %.6g, eps = %g, mass = %.6g)\n",
              nbod, rc.dir.c_str(), rc.box, rc.z_start, d0, eps, mass);
}

}  // namespace kiv::ic
