#include "state/kiv_h.hpp"

#include <cstring>
#include <memory>
#include <type_traits>

namespace kiv {

static_assert(std::is_trivially_destructible_v<kiv_h>);

void kiv_reset(kiv_h& s) {
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  for (auto* f : {&s.ibodfile, &s.f32, &s.kiv_fnames, &s.parsfile, &s.par1file, &s.fewgrid,
                  &s.fewtab, &s.fpar35, &s.ql_tab})
    f->set("");
  s.headline.set("");
  s.inasc = ' ';
  s.ouasc = ' ';
}

kiv_h& kiv_global() {
  static std::unique_ptr<kiv_h> g = [] {
    auto p = std::make_unique<kiv_h>();
    kiv_reset(*p);
    return p;
  }();
  return *g;
}

} // namespace kiv
