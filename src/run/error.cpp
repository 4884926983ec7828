/*
 * Ends the whole job from whichever PE calls, with the message on standard error before the abort.
 */
#include "run/error.hpp"

#include <cstdio>
#include <string>

#include "fortio/fortio.hpp"
#include "mpi/kiv_mpi.hpp"
#include "run/log.hpp"

namespace kiv {

void error(const kiv_h& s, std::string_view message) { error(s, message, {}); }

void error(const kiv_h& s, std::string_view message, std::string_view advice) {
  log::line(fortio::format("(/,1x,72('*'))", {}));
  log::line(fortio::list({"pe = ", s.me, " ", std::string(message)}));
  log::flush();
  // A string_view need not end in a null character, so its length goes along as the precision.
  std::fprintf(stderr, "kiv: PE %d: %.*s\n", s.me, int(message.size()), message.data());
  if (!advice.empty()) std::fprintf(stderr, "kiv: %.*s\n", int(advice.size()), advice.data());
  mpi::abort(1);
}

void fatal(std::string_view message) {
  log::flush();
  // No state is passed in, so the rank comes from MPI.
  std::fprintf(stderr, "kiv: PE %d: %.*s\n", mpi::rank(), int(message.size()), message.data());
  mpi::abort(1);
}

} // namespace kiv
