/*
 * Writes log lines to one redirectable stream; say and sayf format their items only on pe0, while
 * line writes from whichever PE calls it.
 */
#include "run/log.hpp"

namespace kiv::log {

namespace {
std::FILE* out = nullptr;
}

void set_stream(std::FILE* f) { out = f; }
// Null is resolved at each call, so a redirect takes effect from the next write.
std::FILE* stream() { return out ? out : stdout; }

void line(std::string_view text) {
  std::FILE* f = stream();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void flush() { std::fflush(stream()); }

} // namespace kiv::log

namespace kiv {

void say(const kiv_h& s, std::initializer_list<fortio::item> items) {
  if (s.me == s.pe0) log::line(fortio::list(items));
}

void sayf(const kiv_h& s, std::string_view fmt, std::initializer_list<fortio::item> items) {
  if (s.me == s.pe0) log::line(fortio::format(fmt, items));
}

} // namespace kiv
