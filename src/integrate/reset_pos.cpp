// Periodic reset of the positions into the box at a fresh start.
#include <cmath>

#include "integrate/integrate.hpp"
#include "run/log.hpp"

namespace kiv {

// Bring every coordinate into [rmin, rmin + rsize) by whole box lengths. A
// coordinate a full box length or more outside is reported (before its
// correction) by the PE that holds it.
void reset_pos(kiv_h& s) {
  say(s, {"Executing Reset Pos"});
  const double L = s.rsize;
  const int n = s.nloc();
  for (int i = 0; i < n; ++i) {
    for (int d = 0; d < 3; ++d) {
      double x = s.pos[i][d];
      // Whole box lengths by truncation; done in double so that a wild value
      // cannot overflow an integer.
      if (x < s.rmin[d]) {
        const double nb = std::trunc((s.rmin[d] - x) / L + 1.0);
        if (nb > 1) log::line(fortio::list({"WARNING - RP: pos(", d + 1, ",", i + 1, ") =", x}));
        x = x + nb * L;
      }
      if (x >= s.rmin[d] + L) {
        const double nb = std::trunc((x - s.rmin[d]) / L);
        if (nb > 1) log::line(fortio::list({"WARNING + RP: pos(", d + 1, ",", i + 1, ") =", x}));
        x = x - nb * L;
      }
      s.pos[i][d] = x;
    }
  }
}

} // namespace kiv
