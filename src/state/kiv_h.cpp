/*
 * Allocates, clears and hands out the process-wide state record, which kiv_global creates and
 * resets once, on its first call.
 */
#include "state/kiv_h.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace kiv {

// kiv_reset overwrites the record bytewise, so no field may own a resource.
static_assert(std::is_trivially_destructible_v<kiv_h>);

void* kiv_h::operator new(std::size_t size) {
  constexpr std::size_t huge = std::size_t(2) << 20;
  // Round up to whole 2 MB blocks: 5 MB takes 6, 4 MB stays 4.
  const std::size_t whole = (size + huge - 1) / huge * huge;
  void* p = nullptr;
  if (posix_memalign(&p, huge, whole) != 0) throw std::bad_alloc();
  // Only a hint: without huge pages the record works the same, a little slower.
  (void)madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void kiv_h::operator delete(void* p) noexcept { std::free(p); }

void kiv_reset(kiv_h& s) {
  // Clear first, or the blanks set below would be wiped to NUL.
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  for (auto* f : {&s.ibodfile, &s.f32, &s.kiv_fnames, &s.parsfile, &s.par1file, &s.fewgrid,
                  &s.fewtab, &s.fpar35, &s.ql_tab})
    f->set("");
  s.headline.set("");
  for (auto& t : s.box_text) t.set("");
  s.gr_text.set("");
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
