// The error stop and fatal-error path shared by every subsystem.
#pragma once
#include <string_view>

#include "state/kiv_h.hpp"

namespace kiv {

// The error stop: prints on the calling PE an empty line, a line of one blank and
// 72 '*', then "pe = " rank and the message (on standard output, and the message
// again on standard error), flushes, and ends the whole job with a non-zero status.
[[noreturn]] void error(const kiv_h& s, std::string_view message);
// The same, with a line of advice after the message on standard error only (what
// to change so that the run gets past this stop); the log keeps the message alone.
[[noreturn]] void error(const kiv_h& s, std::string_view message, std::string_view advice);

// A fatal condition outside the error-stop messages (a failed read, open or write):
// "kiv: PE <rank>: <message>" on standard error, then the whole job ends with a
// non-zero status. Never leaves another PE waiting in a collective.
[[noreturn]] void fatal(std::string_view message);

} // namespace kiv
