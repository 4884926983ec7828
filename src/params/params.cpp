// The static and the dynamic parameter file: one table per file drives the
// start-up read, the re-read before every step, both echoes and the broadcasts.
#include "params/params.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "fortio/fortio.hpp"
#include "mpi/kiv_mpi.hpp"
#include "params/steered.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

namespace {

// Where a record's value lives in the state.
using field_ref = std::variant<int32_t*, int64_t*, double*, float*, bool*, char*, fstr<40>*,
                               fname_t*>;
// A value read but not yet committed to the state.
using staged = std::variant<int32_t, int64_t, double, float, bool, char, std::string>;

// One record of a parameter file.
struct par_rec {
  int rec;                 // record number in the file
  const char* label;       // label of the file (columns 1-10)
  const char* rd;          // read descriptor at start-up, after the 10-column skip
  const char* steer_rd;    // read descriptor of the re-read before every step
  bool steered;            // the re-read takes the value (else it reads and discards it)
  const char* echo_label;  // label of the start-up echo
  const char* echo;        // write descriptor of both echoes
  bool echo_steer;         // shown in the echo before every step
  field_ref (*field)(kiv_h&);
};

#define KIV_FIELD(expr) [](kiv_h& s) -> field_ref { return &s.expr; }

// The static parameter file: 19 records.
const par_rec stat_recs[] = {
    {1, "HEADER   =", "A", "A", true, "HEADER   =", "A", true, KIV_FIELD(headline)},
    {2, "NUM. STEP=", "I5", "I4", false, "NUM. STEP=", "I4", false, KIV_FIELD(nsteps)},
    {3, "MAX_TIME =", "I20", "I20", true, "MAX_TIME =", "I20", true, KIV_FIELD(max_time)},
    {4, "DELTA T. =", "F20.15", "F20.15", true, "DELTA T. =", "F20.15", true, KIV_FIELD(dtime)},
    {5, "DT VAR.  =", "L1", "L1", true, "DT VAR.  =", "L1", true, KIV_FIELD(dt_var)},
    {6, "OPEN PAR.=", "F5.2", "F5.2", true, "OPEN PAR.=", "F5.2", true, KIV_FIELD(tol)},
    {7, "SOFT PAR.=", "F20.15", "F20.15", true, "SOFT PAR.=", "F20.15", true, KIV_FIELD(eps)},
    {8, "QUADRUP. =", "L1", "L1", false, "QUADRUP. =", "L1", false, KIV_FIELD(usequad)},
    {9, "OMEGA_CDM=", "F20.15", "F20.15", false, "OMEGA_CDM=", "F20.15", false, KIV_FIELD(omega_cdm)},
    {10, "OMEGA_HDM=", "F20.15", "F20.15", false, "OMEGA_HDM=", "F20.15", false, KIV_FIELD(omega_hdm)},
    {11, "OMEGA_LBD=", "F20.15", "F20.15", false, "OMEGA_LBD=", "F20.15", false, KIV_FIELD(omega_l)},
    {12, "HUB_CONST=", "F10.6", "F10.6", false, "HUB_CONST=", "F10.6", false, KIV_FIELD(hubble)},
    {13, "N. BODIES=", "I20", "I12", false, "N. BODIES=", "I20", false, KIV_FIELD(nbodies)},
    {14, "MASS BODY=", "F20.15", "F20.15", false, "MASS BODY=", "F20.15", true, KIV_FIELD(mass_read)},
    {15, "IBOD_FILE=", "A", "A", true, "IBOD_FILE=", "A", true, KIV_FIELD(ibodfile)},
    {16, "IBOD_TYPE=", "A1", "A1", true, "IBOD_TYPE=", "A1", true, KIV_FIELD(inasc)},
    {17, "OBOD_FILE=", "A", "A", true, "OBOD_FILE=", "A", true, KIV_FIELD(f32)},
    {18, "OBOD_TYPE=", "A1", "A1", true, "OBOD_TYPE=", "A1", true, KIV_FIELD(ouasc)},
    {19, "CHK_FILE =", "I4", "I4", true, "CHK_FILE =", "I4", true, KIV_FIELD(chk_file)},
};

// The dynamic parameter file: 12 records; the re-read before every step stops
// after record 8 (steer_rd == nullptr).
const par_rec dyn_recs[] = {
    {1, "CURR.REDS=", "F20.15", "F20.15", false, "CURR.REDS=", "F20.15", true, KIV_FIELD(znow)},
    {2, "CURR.STEP=", "I4", "I4", false, "CURR.STEP=", "I4", true, KIV_FIELD(tstep)},
    {3, "MAX  STEP=", "I4", "I4", true, "MAX  STEP=", "I4", true, KIV_FIELD(tst_max)},
    {4, "LIV. GROU=", "I4", "I4", true, "LIV. GROU=", "I4", true, KIV_FIELD(ncrit)},
    {5, "BODY GRO.=", "I4", "I4", true, "BODY GROU=", "I4", true, KIV_FIELD(nbodcrit)},
    {6, "BAL. PAR =", "F5.2", "F5.2", false, "BAL. PAR.=", "F5.2", false, KIV_FIELD(pstat)},
    {7, "GR.  PAR =", "F5.2", "F5.2", false, "GR.  PAR.=", "F5.2", false, KIV_FIELD(gr_stat)},
    {8, "SORT_LEV.=", "I4", "I4", true, "SORT_LEV.=", "I4", false, KIV_FIELD(l_end)},
    {9, "BOX SIZE =", "F9.4", nullptr, false, "BOX SIZE =", "F9.4", false, KIV_FIELD(rsize)},
    {10, "X MIN VER=", "F10.6", nullptr, false, "X MIN VER=", "F10.6", false, KIV_FIELD(rmin[0])},
    {11, "Y MIN VER=", "F10.6", nullptr, false, "Y MIN VER=", "F10.6", false, KIV_FIELD(rmin[1])},
    {12, "Z MIN VER=", "F10.6", nullptr, false, "Z MIN VER=", "F10.6", false, KIV_FIELD(rmin[2])},
};

#undef KIV_FIELD

// A staged value of the field's type, initialised from the state.
staged stage_of(const field_ref& f) {
  return std::visit(
      [](auto* p) -> staged {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, fstr<40>> || std::is_same_v<T, fname_t>)
          return std::string(p->all());
        else
          return *p;
      },
      f);
}

fortio::target target_of(staged& v) {
  return std::visit([](auto& x) -> fortio::target { return &x; }, v);
}

void commit(const field_ref& f, const staged& v) {
  std::visit(
      [&v](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, fstr<40>> || std::is_same_v<T, fname_t>)
          p->set(std::get<std::string>(v));
        else
          *p = std::get<T>(v);
      },
      f);
}

// The echo item of a field: file names without trailing blanks, the title whole.
fortio::item item_of(const field_ref& f) {
  return std::visit(
      [](auto* p) -> fortio::item {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, fstr<40>>)
          return std::string(p->all());
        else if constexpr (std::is_same_v<T, fname_t>)
          return p->trim();
        else if constexpr (std::is_same_v<T, char>)
          return std::string(1, *p);
        else if constexpr (std::is_same_v<T, int64_t>)
          return fortio::item(static_cast<long long>(*p));
        else
          return fortio::item(*p);
      },
      f);
}

// Values that read well but give no run, as the tail of the message that refuses
// them from "record" (empty for any other value): a negative softening would take the
// kernel at negative radii and the variable step at its square root (NaN); a
// negative step is refused as negative_step says.
std::string unusable_value(const kiv_h& s, const par_rec& r, const field_ref& f, const staged& v) {
  if (auto* p = std::get_if<double*>(&f); p && *p == &s.eps && std::get<double>(v) < 0.0)
    return "record " + std::to_string(r.rec) + ", columns 11-30: the softening (SOFT PAR.=)" +
           fortio::list({std::get<double>(v)}) + " is negative";
  if (auto* p = std::get_if<int32_t*>(&f); p && *p == &s.tstep) return negative_step(std::get<int32_t>(v));
  return {};
}

// A body or snapshot file name that goes through the binary layer ends at its first
// blank or NUL, so one that starts with either names no file, and the run would stop
// at its first checkpoint or snapshot. Body files go through that layer unless
// IBOD_TYPE= is A or T, snapshots unless OBOD_TYPE= is A (a run of simulated input R
// or T writes none); ASCII files take the whole name. The tail of the message that
// refuses such a name, from "record", or empty.
template <std::size_t N>
std::string unusable_name(kiv_h& s, const par_rec (&recs)[N], const std::vector<staged>& vals) {
  const staged *body = nullptr, *snap = nullptr;
  char type_in = 'B', type_out = 'B';
  int body_rec = 0, snap_rec = 0;
  for (std::size_t i = 0; i < vals.size() && i < N; ++i) {
    const field_ref f = recs[i].field(s);
    if (auto* p = std::get_if<fname_t*>(&f); p && *p == &s.ibodfile) body = &vals[i], body_rec = recs[i].rec;
    if (auto* p = std::get_if<fname_t*>(&f); p && *p == &s.f32) snap = &vals[i], snap_rec = recs[i].rec;
    if (auto* p = std::get_if<char*>(&f); p && (*p == &s.inasc || *p == &s.ouasc))
      (*p == &s.inasc ? type_in : type_out) =
          char(std::toupper(static_cast<unsigned char>(std::get<char>(vals[i]))));
  }
  auto names_no_file = [](const staged* v) {
    if (!v) return false;
    const std::string& n = std::get<std::string>(*v);
    return n.empty() || n[0] == ' ' || n[0] == '\0';
  };
  if (names_no_file(body) && type_in != 'A' && type_in != 'T')
    return "record " + std::to_string(body_rec) +
           ", column 11: the body file name (IBOD_FILE=) starts with a blank, and a binary body"
           " file name ends at its first blank";
  if (names_no_file(snap) && type_out != 'A' && type_in != 'R' && type_in != 'T')
    return "record " + std::to_string(snap_rec) +
           ", column 11: the snapshot file name (OBOD_FILE=) starts with a blank, and a binary"
           " snapshot name ends at its first blank";
  return {};
}

// Read the records of a file into staged values. With steer set, the descriptors of
// the re-read are used, the file is read only as far as they go, and one caught in
// the middle of a save (its last record without an end of line) is refused. Throws
// fortio::read_error; the state is untouched until commit_file().
template <std::size_t N>
std::vector<staged> read_file(kiv_h& s, const std::string& path, const par_rec (&recs)[N],
                              bool steer, std::vector<std::string>* texts = nullptr) {
  return read_records(path, steer, [&](fortio::record_reader& in) {
    std::vector<staged> vals;
    if (texts) texts->clear();
    for (const par_rec& r : recs) {
      const char* d = steer ? r.steer_rd : r.rd;
      if (!d) break;
      const field_ref f = r.field(s);
      vals.push_back(stage_of(f));
      in.read(std::string("(10x,") + d + ")", {target_of(vals.back())});
      if (texts) texts->push_back(in.last_record());
      if (const std::string why = unusable_value(s, r, f, vals.back()); !why.empty())
        throw fortio::read_error(path + ": " + why);
    }
    if (const std::string why = unusable_name(s, recs, vals); !why.empty())
      throw fortio::read_error(path + ": " + why);
    return vals;
  });
}

template <std::size_t N>
void commit_file(kiv_h& s, const par_rec (&recs)[N], const std::vector<staged>& vals,
                 bool steer) {
  for (std::size_t i = 0; i < vals.size() && i < N; ++i)
    if (!steer || recs[i].steered) commit(recs[i].field(s), vals[i]);
}

void echo_line(const kiv_h& s, const char* label, const char* desc, fortio::item v) {
  sayf(s, std::string("(A10,") + desc + ")", {label, v});
}

// Upper-case the letter; when it is not one of the allowed letters, force 'B' with
// the warning naming the parameter.
void normalise_type(const kiv_h& s, char& c, std::string_view allowed, const char* what) {
  if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (allowed.find(c) == std::string_view::npos) {
    c = 'B';
    say(s, {std::string("WARNING: ") + what + " wrong type. Forced to B (BINARY)"});
    log::flush();
  }
}

void dash(const kiv_h& s, int n) { say(s, {std::string(n, '-')}); }

// Read one parameter file on pe0 at start-up; a failure ends the whole job. With
// texts, the records as the file holds them are kept there.
template <std::size_t N>
void read_startup(kiv_h& s, const fname_t& file, const par_rec (&recs)[N],
                  std::vector<std::string>* texts = nullptr) {
  try {
    commit_file(s, recs, read_file(s, file.trim(), recs, false, texts), false);
  } catch (const fortio::read_error& e) {
    fatal(e.what());
  }
}

// Re-read one parameter file on pe0 before a step. On failure the previous values
// stay and a warning names the file and the record; returns false then.
template <std::size_t N>
bool read_steer(kiv_h& s, const fname_t& file, const par_rec (&recs)[N]) {
  try {
    commit_file(s, recs, read_file(s, file.trim(), recs, true), true);
    return true;
  } catch (const fortio::read_error& e) {
    say(s, {"WARNING: cannot re-read " + file.trim() + ": " + e.what() +
            "; keeping the previous values"});
    log::flush();
    return false;
  }
}

} // namespace

// Start-up read of both parameter files on pe0, then echo, broadcasts and limits.
void read_params(kiv_h& s) {
  if (s.me == s.pe0) {
    read_startup(s, s.parsfile, stat_recs);
    s.dtime_par = s.dtime;
    // A zero Hubble constant or body mass reads fine but gives no run: the time
    // unit or the centres of mass become 0/0, and the first tree meets NaN positions.
    const std::string stat_name = s.parsfile.trim();
    if (s.hubble == 0.0f)
      fatal(stat_name + ": record 12, columns 11-20: the Hubble constant (HUB_CONST=) is 0");
    // The run squares it in single precision: a square of 0 or infinity is no better.
    if (const float h2 = s.hubble * s.hubble; h2 == 0.0f || !std::isfinite(h2))
      fatal(stat_name + ": record 12, columns 11-20: the Hubble constant (HUB_CONST=)" +
            fortio::list({s.hubble}) + " has a square of" + fortio::list({h2}) +
            " in single precision");
    if (s.mass_read == 0.0)
      fatal(stat_name + ": record 14, columns 11-30: the mass of a body (MASS BODY=) is 0");
    normalise_type(s, s.inasc, "ABRST", "IBOD_TYPE");
    normalise_type(s, s.ouasc, "AB", "OBOD_TYPE");
    std::vector<std::string> dyn_text;
    read_startup(s, s.par1file, dyn_recs, &dyn_text);
    s.pstat = s.pstat > 1.0 ? 1.0 : (s.pstat < 0.0 ? 0.0 : s.pstat);
    // The box records and GR.  PAR = are only carried: a checkpoint writes them back
    // as read, with the texts for values that their fields' output cannot give back.
    s.box_file[0] = s.rsize;
    std::copy_n(s.rmin, 3, s.box_file + 1);
    s.gr_text.set(value_field(dyn_text[6], 5));
    s.box_text[0].set(value_field(dyn_text[8], 9));
    for (int a = 1; a <= 3; ++a) s.box_text[a].set(value_field(dyn_text[8 + a], 10));

    say(s, {"INPUT DATA"});
    dash(s, 28);
    for (const par_rec& r : stat_recs) {
      echo_line(s, r.echo_label, r.echo, item_of(r.field(s)));
      if (r.rec == 11)
        echo_line(s, "OMEGA_TOT=", "F20.15", s.omega_cdm + s.omega_hdm + s.omega_l);
    }
    for (const par_rec& r : dyn_recs) echo_line(s, r.echo_label, r.echo, item_of(r.field(s)));
    log::flush();
  }

  const int p0 = s.pe0;
  s.nlong = 1;
  mpi::bcast(&s.nsteps, 1, p0);
  mpi::bcast(&s.max_time, 1, p0);
  mpi::bcast(&s.dtime, 1, p0);
  mpi::bcast(&s.dt_var, 1, p0);
  mpi::bcast(&s.tol, 1, p0);
  mpi::bcast(&s.eps, 1, p0);
  mpi::bcast(&s.usequad, 1, p0);
  mpi::bcast(&s.omega_cdm, 1, p0);
  mpi::bcast(&s.omega_hdm, 1, p0);
  mpi::bcast(&s.omega_l, 1, p0);
  mpi::bcast(&s.hubble, 1, p0);
  mpi::bcast(&s.nbodies, 1, p0);
  mpi::bcast(&s.mass_read, 1, p0);
  mpi::bcast(&s.inasc, 1, p0);
  mpi::bcast(&s.ouasc, 1, p0);
  mpi::bcast(&s.chk_file, 1, p0);
  mpi::bcast(&s.znow, 1, p0);
  mpi::bcast(&s.tstep, 1, p0);
  mpi::bcast(&s.tst_max, 1, p0);
  mpi::bcast(&s.ncrit, 1, p0);
  mpi::bcast(&s.nbodcrit, 1, p0);
  mpi::bcast(&s.pstat, 1, p0);
  mpi::bcast(&s.gr_stat, 1, p0);
  mpi::bcast(&s.l_end, 1, p0);
  mpi::bcast(&s.rsize, 1, p0);
  s.nlong = 3;
  mpi::bcast(s.rmin, 3, p0);

  // The box always starts at z = 0.
  s.rmin[2] = 0.0;
  if (s.nbodies > nbodsmax) error(s, "read_params error 1: nbodies greater than nbodsmax");
  if (s.tst_max - s.tstep < s.nsteps) s.nsteps = s.tst_max - s.tstep;
}

std::string negative_step(int32_t step) {
  if (step >= 0) return {};
  return "record 2, columns 11-14: the step (CURR.STEP=)" + fortio::list({step}) + " is negative";
}

std::string value_field(const std::string& record, int width) {
  std::string f = record.size() > 10 ? record.substr(10, std::size_t(width)) : std::string();
  f.resize(std::size_t(width), ' ');
  return f;
}

// Re-read of the steerable parameters before a step: pe0 reads both files (a file
// that cannot be read keeps the previous pass's values), echoes, and broadcasts.
void inpar_dyn(kiv_h& s) {
  if (s.me == s.pe0) {
    // A file that cannot be read keeps the values of its last good read. The step is
    // the one field another phase changes in between (shortened onto an output), so
    // it is put back to the file's value; the type letters are brought to A or B
    // either way, since the start-up letters R, S and T select no checkpoint format.
    if (read_steer(s, s.parsfile, stat_recs))
      s.dtime_par = s.dtime;
    else
      s.dtime = s.dtime_par;
    normalise_type(s, s.inasc, "AB", "IBOD_TYPE");
    normalise_type(s, s.ouasc, "AB", "OBOD_TYPE");
    read_steer(s, s.par1file, dyn_recs);

    say(s, {" "});
    say(s, {" "});
    dash(s, 28);
    say(s, {"T-step = ", s.tstep + 1, "  INPUT DATA"});
    dash(s, 28);
    for (const par_rec& r : stat_recs)
      if (r.echo_steer) echo_line(s, r.label, r.echo, item_of(r.field(s)));
    for (const par_rec& r : dyn_recs)
      if (r.echo_steer) echo_line(s, r.label, r.echo, item_of(r.field(s)));
    dash(s, 28);
    log::flush();
  }

  const int p0 = s.pe0;
  s.nlong = 1;
  mpi::bcast(&s.max_time, 1, p0);
  mpi::bcast(&s.dtime, 1, p0);
  mpi::bcast(&s.dt_var, 1, p0);
  mpi::bcast(&s.tol, 1, p0);
  mpi::bcast(&s.eps, 1, p0);
  mpi::bcast(&s.inasc, 1, p0);
  mpi::bcast(&s.ouasc, 1, p0);
  mpi::bcast(&s.chk_file, 1, p0);
  mpi::bcast(&s.tst_max, 1, p0);
  mpi::bcast(&s.ncrit, 1, p0);
  mpi::bcast(&s.nbodcrit, 1, p0);
  mpi::bcast(&s.l_end, 1, p0);
}

} // namespace kiv
