// Fuzz target: the ASCII and the binary body readers on one PE. Byte 0 chooses the
// reader (bit 0: ASCII) and how the body count is set (bit 1: from the file size,
// so that the binary reader gets past its size check); byte 1 is the body count
// otherwise. The rest is the body file. A file is either rejected (the error stop
// throws) or read whole: every body slot read holds a finite number.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "io/io.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool ascii = data[0] & 1;
  const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);
  int64_t n = 1 + data[1] % 64;
  if ((data[0] & 2) && !ascii) n = int64_t(file.size() / 48);
  if (n < 1 || n > nbodsmax_loc) return 0;

  kiv_h& s = fuzz::state();
  s.nbodies = n;
  s.nb_res_loc[0] = int32_t(n);
  s.tstep = data[0] >> 4;
  s.ibodfile.set(fuzz::path("bodies"));
  // Poison the slots: a reader that accepts the file must have overwritten them.
  for (int64_t i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) s.pos[i][d] = s.vel[i][d] = std::nan("");
  fuzz::write_file(body_file_name(s, s.tstep), file);

  try {
    if (ascii)
      read_b_asc(s);
    else
      read_b_bin(s);
  } catch (const fuzz_stop&) {
    return 0;
  }
  if (!ascii && int64_t(file.size()) != 48 * n) {
    std::fprintf(stderr, "FAULT: binary file of %zu bytes accepted for %lld bodies\n",
                 file.size(), static_cast<long long>(n));
    std::abort();
  }
  for (int64_t i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) {
      // The binary format takes the bits as they stand (NaN included); the text
      // reader must refuse what is not a finite number.
      if (ascii && !(std::isfinite(s.pos[i][d]) && std::isfinite(s.vel[i][d]))) {
        std::fprintf(stderr, "FAULT: body %lld axis %d not read\n", static_cast<long long>(i), d);
        std::abort();
      }
      if (!ascii) {
        double want[2];
        std::memcpy(&want[0], file.data() + 24 * i + 8 * d, 8);
        std::memcpy(&want[1], file.data() + 24 * (n + i) + 8 * d, 8);
        if (std::memcmp(&want[0], &s.pos[i][d], 8) != 0 || std::memcmp(&want[1], &s.vel[i][d], 8) != 0) {
          std::fprintf(stderr, "FAULT: body %lld axis %d: bits changed\n", static_cast<long long>(i), d);
          std::abort();
        }
      }
    }
  return 0;
}
