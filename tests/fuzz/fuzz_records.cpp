// Fuzz target: the formatted-record reader with the formats of kiv's input files.
// Byte 0 picks the format, the rest are the records. A read either fills its
// target or throws read_error; a value that was read is written back with the
// writer's format and must read back as itself (to the field's decimals), since
// the checkpoint writer rewrites the dynamic parameter file that way.
#include <cmath>
#include <cstring>
#include <string>

#include "fortio/fortio.hpp"
#include "fuzz_support.hpp"

using namespace kiv;

namespace {

struct fmt_case {
  const char* in;   // input format of the readers
  const char* out;  // output format of the writers (nullptr: none)
  char kind;        // I, F, L, A or S (A1 into one character)
  int d;            // decimals of an F field
};

const fmt_case formats[] = {
    {"(10x,A)", nullptr, 'A', 0},          {"(10x,I5)", "(a10,I5)", 'I', 0},
    {"(10x,I20)", "(a10,I20)", 'I', 0},    {"(10x,F20.15)", "(a10,F20.15)", 'F', 15},
    {"(10x,L1)", "(a10,L1)", 'L', 0},      {"(10x,F5.2)", "(a10,F5.2)", 'F', 2},
    {"(10x,F10.6)", "(a10,F10.6)", 'F', 6}, {"(10x,I12)", "(a10,I12)", 'I', 0},
    {"(10x,A1)", nullptr, 'S', 0},         {"(10x,I4)", "(a10,I4)", 'I', 0},
    {"(10x,F9.4)", "(a10,F9.4)", 'F', 4},  {"(12x,A256)", nullptr, 'A', 0},
    {"(10(F7.3,1x))", "(10(F7.3,1x))", 'F', 3},
};

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "FAULT: %s: %s\n", what, detail.c_str());
  std::abort();
}

void round_trip_int(const fmt_case& f, int64_t v) {
  std::string rec = fortio::format(f.out, {"LABEL     ", static_cast<long long>(v)});
  int64_t back = 0;
  try {
    fortio::record_reader r = fortio::record_reader::from_text(rec, "rt");
    r.read(f.in, {&back});
  } catch (const fortio::read_error&) {
    // Only a value too wide for its field (written as asterisks) may fail.
    if (rec.find('*') == std::string::npos) fault("written integer does not read back", rec);
    return;
  }
  if (back != v) fault("integer changed on the way through the file", rec);
}

void round_trip_real(const fmt_case& f, double v) {
  const bool table = f.kind == 'F' && std::strncmp(f.out, "(10(", 4) == 0;
  std::string rec = table ? fortio::format(f.out, {v}) : fortio::format(f.out, {"LABEL     ", v});
  double back = 0;
  try {
    fortio::record_reader r = fortio::record_reader::from_text(rec, "rt");
    r.read(f.in, {&back});
  } catch (const fortio::read_error&) {
    if (rec.find('*') == std::string::npos) fault("written real does not read back", rec);
    return;
  }
  if (rec.find('*') != std::string::npos) fault("asterisks read back as a number", rec);
  // Rounded to d decimals on the way out; the error is at most half a unit of the
  // last decimal, plus the rounding of the binary value itself.
  const double tol = 0.5 * std::pow(10.0, -f.d) * (1 + 1e-9) + 4e-16 * std::fabs(v);
  if (!(std::fabs(back - v) <= tol)) fault("real changed by more than its decimals", rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fmt_case& f = formats[data[0] % (sizeof formats / sizeof formats[0])];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  try {
    fortio::record_reader r = fortio::record_reader::from_text(text, "fuzz");
    while (!r.at_end()) {
      switch (f.kind) {
      case 'I': {
        int64_t v64 = 0;
        r.read(f.in, {&v64});
        round_trip_int(f, v64);
        break;
      }
      case 'F': {
        double v = 0;
        r.read(f.in, {&v});
        if (std::isnan(v) || std::isinf(v)) fault("non-finite value accepted", text);
        round_trip_real(f, v);
        break;
      }
      case 'L': {
        bool b = false;
        r.read(f.in, {&b});
        break;
      }
      case 'A': {
        std::string s;
        r.read(f.in, {&s});
        if (std::strcmp(f.in, "(12x,A256)") == 0 && s.size() != 256)
          fault("A256 field is not 256 characters", s);
        break;
      }
      case 'S': {
        char c = 0;
        r.read(f.in, {&c});
        break;
      }
      }
    }
  } catch (const fortio::read_error&) {
  }

  // The free-format reads of the body files and the Ewald grid.
  try {
    fortio::record_reader r = fortio::record_reader::from_text(text, "fuzz");
    double v[3];
    while (!r.at_end()) {
      r.read_list(v);
      for (double x : v)
        if (std::isnan(x) || std::isinf(x)) fault("non-finite value accepted by read_list", text);
    }
  } catch (const fortio::read_error&) {
  }

  // The layer's own entry point: the format parser and the output editing.
  fortio::fuzz_one(data, size);
  return 0;
}
