// Shared pieces of the fuzz targets: the exception of the throwing error stop, a
// scratch folder for the files a reader opens, and one reusable state.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "run/log.hpp"
#include "state/kiv_h.hpp"

namespace kiv {

// Thrown by error() and fatal() in the fuzz build: the input was rejected.
struct fuzz_stop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace fuzz {

// A private scratch folder, removed at exit. The log goes to /dev/null.
inline const std::string& scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kiv-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string d = tmpl;
    static std::string keep = d;
    std::atexit([] {
      std::string cmd = "rm -rf '" + keep + "'";
      if (std::system(cmd.c_str()) != 0) {}
    });
    log::set_stream(std::fopen("/dev/null", "w"));
    return d;
  }();
  return dir;
}

// Runs f with the scratch folder as the working directory (the file-name table is
// looked up there), then returns to where libFuzzer keeps its corpus.
template <class F>
void in_scratch(F f) {
  int here = open(".", O_RDONLY | O_DIRECTORY);
  if (here < 0 || chdir(scratch().c_str()) != 0) std::abort();
  struct back {
    int fd;
    ~back() {
      if (fchdir(fd) != 0) std::abort();
      close(fd);
    }
  } restore{here};
  f();
}

inline std::string path(std::string_view name) { return scratch() + "/" + std::string(name); }

inline void write_file(const std::string& p, std::string_view bytes) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// One state for the whole fuzzing run (it is several megabytes), reset per input.
inline kiv_h& state() {
  static std::unique_ptr<kiv_h> s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->npes = 1;
  s->me = 0;
  s->pe0 = 0;
  return *s;
}

// Split data at the byte sep into at most n parts (the last part takes the rest).
template <std::size_t n>
void split(std::string_view data, char sep, std::string_view (&parts)[n]) {
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t e = i + 1 < n ? data.find(sep) : std::string_view::npos;
    parts[i] = data.substr(0, e);
    data = e == std::string_view::npos ? std::string_view() : data.substr(e + 1);
  }
}

} // namespace fuzz
} // namespace kiv
