// The error stop of the fuzz build: instead of ending the process (and the fuzzing
// run with it) the error stop and the fatal-error path throw fuzz_stop, which each
// fuzz target catches as "input rejected". The message is kept for inspection.
#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "run/error.hpp"
#include "run/log.hpp"

namespace kiv {

void error(const kiv_h& s, std::string_view message) {
  log::line(fortio::list({"pe = ", s.me, " ", std::string(message)}));
  throw fuzz_stop(std::string(message));
}

void fatal(std::string_view message) { throw fuzz_stop(std::string(message)); }

} // namespace kiv
