// Parsed edit-descriptor formats, shared by the output and the input side.
//
// A format is flattened once into a straight list of operations: repeat counts on
// descriptors and groups are expanded, and `revert` marks where format reversion
// resumes (the start of the last top-level parenthesised group, or 0).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::fortio::detail {

struct op {
  enum kind_t { literal, skip, slash, colon, data } kind = literal;
  char code = 0;      // data: 'A', 'I', 'F', 'E', 'D', 'G', 'L'
  bool has_w = false; // data: a width was given (A alone has none)
  int w = 0;          // data: width; skip: number of columns
  int d = -1;         // data: digits after the point (-1: not given)
  int m = -1;         // Iw.m: minimum digits; E/G: exponent digits (-1: not given)
  std::string text;   // literal text; data: the descriptor as spelled in messages
};

struct program {
  std::vector<op> ops;
  std::size_t revert = 0;
  bool data_after_revert = false; // reversion would consume items (no endless loop)
};

// Parse a format such as "(x,a,i3,2x,3(a,g18.8,2X))". Case-insensitive; blanks
// outside quoted literals are ignored. Throws std::invalid_argument naming the
// format when it is malformed. Results are cached per thread.
const program& parse(std::string_view fmt);

} // namespace kiv::fortio::detail
