// Fixed-length, blank-padded character fields (file names, titles, type letters).
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

template <std::size_t N>
struct fstr {
  std::array<char, N> c;

  fstr() { c.fill(' '); }
  fstr(std::string_view v) { set(v); }

  // Store v, cut to N characters and padded with blanks.
  void set(std::string_view v) {
    c.fill(' ');
    std::copy_n(v.data(), std::min(v.size(), N), c.data());
  }
  // The whole field, trailing blanks included.
  std::string_view all() const { return {c.data(), N}; }
  // The field without trailing blanks (or NULs).
  std::string trim() const {
    std::size_t n = N;
    while (n > 0 && (c[n - 1] == ' ' || c[n - 1] == '\0')) --n;
    return std::string(c.data(), n);
  }
  char operator[](std::size_t i) const { return c[i]; }
  char& operator[](std::size_t i) { return c[i]; }
  static constexpr std::size_t size() { return N; }
  bool operator==(const fstr&) const = default;
};

} // namespace kiv
