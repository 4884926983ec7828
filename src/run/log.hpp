// The run log: standard output unless a test redirects it.
#pragma once
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "fortio/fortio.hpp"
#include "state/kiv_h.hpp"

namespace kiv::log {

void set_stream(std::FILE* f);  // nullptr restores standard output
std::FILE* stream();
// Write text and a newline (any PE), then flush.
void line(std::string_view text);
void flush();

} // namespace kiv::log

namespace kiv {

// A free-format line on pe0 only.
void say(const kiv_h& s, std::initializer_list<fortio::item> items);
// A formatted record (possibly several lines) on pe0 only.
void sayf(const kiv_h& s, std::string_view fmt, std::initializer_list<fortio::item> items);

} // namespace kiv
