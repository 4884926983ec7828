// Hand-built states and a captured log for the integration tests.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "run/log.hpp"
#include "state/kiv_h.hpp"

namespace kiv::test {

// A one-PE state with n bodies in a unit box and the constants of the time variable,
// for a cosmology (om, ol) and Hubble constant h.
inline std::unique_ptr<kiv_h> make_state(int n, double om = 1.0, double ol = 0.0, float h = 1.0f) {
  auto s = std::make_unique<kiv_h>();
  kiv_reset(*s);
  s->me = 0;
  s->pe0 = 0;
  s->npes = 1;
  s->nb_res_loc[0] = n;
  s->rsize = 1.0;
  s->alpha = 0.5;
  s->alpha2 = 0.25;
  s->one_o_alpha = 2.0;
  s->three_o_alpha = 6.0;
  s->om_sum = om;
  s->omega_l = ol;
  s->f_ap = (2.0 * (1.0 + s->alpha + ol) - om) / (4.0 * s->alpha);
  s->hubble = h;
  return s;
}

// Collects everything the log writes while it lives.
class log_capture {
 public:
  log_capture() : f_(std::tmpfile()) { log::set_stream(f_); }
  ~log_capture() {
    log::set_stream(nullptr);
    std::fclose(f_);
  }
  std::string text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string t;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) t.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return t;
  }
  // Number of log lines that contain the text.
  int count(const std::string& what) {
    const std::string t = text();
    int c = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++c;
    return c;
  }

 private:
  std::FILE* f_;
};

} // namespace kiv::test
