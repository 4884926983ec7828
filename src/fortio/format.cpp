// Output side of the formatted records: edit descriptors and free-format lines.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "fortio/descriptors.hpp"
#include "fortio/fortio.hpp"

namespace kiv::fortio {

namespace {

using detail::op;

std::string stars(int w) { return std::string(std::size_t(w > 0 ? w : 1), '*'); }

// Right-justify s in w columns, or w asterisks when it does not fit (w = 0: as is).
std::string justify(const std::string& s, int w) {
  if (w == 0) return s;
  if (int(s.size()) > w) return stars(w);
  return std::string(std::size_t(w) - s.size(), ' ') + s;
}

// Digits of an integer, at least m of them (Iw.m; m = 0 writes zero as blanks).
std::string edit_I(int64_t v, int w, int m) {
  std::string digits;
  if (v == 0 && m == 0) {
    digits = "";
  } else {
    uint64_t a = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    digits = std::to_string(a);
    if (m > 0 && int(digits.size()) < m) digits.insert(0, std::size_t(m) - digits.size(), '0');
    if (v < 0) digits.insert(0, 1, '-');
  }
  if (w == 0 && digits.empty()) return " ";
  return justify(digits, w);
}

std::string edit_L(bool b, int w) { return justify(b ? "T" : "F", w < 1 ? 1 : w); }

std::string edit_A(const std::string& s, const op& o) {
  if (!o.has_w) return s;
  if (int(s.size()) >= o.w) return s.substr(0, std::size_t(o.w));
  return std::string(std::size_t(o.w) - s.size(), ' ') + s;
}

// Infinity and NaN in a real field: the longest spelling that fits.
std::string edit_special(double v, int w) {
  if (std::isnan(v)) return justify("NaN", w);
  std::string sign = v < 0 ? "-" : "";
  if (w == 0 || int(sign.size()) + 8 <= w) return justify(sign + "Infinity", w);
  return justify(sign + "Inf", w);
}

// printf of one value with a precision, of any length.
std::string print(const char* conv, int prec, double a) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, conv, prec, a);
  if (n < int(sizeof buf)) return std::string(buf, std::size_t(n));
  std::string s(std::size_t(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), conv, prec, a);
  s.resize(std::size_t(n));
  return s;
}

// Add one unit in the last place of a text of digits with at most one '.'.
void increment(std::string& s) {
  for (std::size_t k = s.size(); k-- > 0;) {
    if (s[k] == '.') continue;
    if (s[k] < '9') {
      ++s[k];
      return;
    }
    s[k] = '0';
  }
  s.insert(0, 1, '1');
}

// a >= 0 with d decimals (the point always written). Halfway cases round away
// from zero, as Fortran's compatible rounding does; printf would round to even.
std::string fixed_text(double a, int d) {
  std::string s = print("%#.*f", d, a);
  if (a == 0) return s;
  // A value exactly halfway at decimal d+1 is one whose lowest set bit is
  // 2^-(d+1): its decimal expansion ends with that digit, a 5.
  int e;
  double m = std::frexp(a, &e);
  uint64_t bits = uint64_t(std::ldexp(m, 53));
  int low = e - 53 + std::countr_zero(bits);
  if (low == -(d + 1)) {
    s = print("%.*f", d + 1, a); // exact, ends in 5
    s.pop_back();
    increment(s);
  }
  return s;
}

// a > 0 rounded to n significant digits (halfway away from zero): the digits and
// the decimal exponent x of the first one, a ~ d1.d2...dn * 10^x.
void sig_digits(double a, int n, std::string& digits, int& x) {
  std::string t = print("%.*e", 770, a); // every digit of a double
  std::size_t ep = t.find('e');
  x = std::atoi(t.c_str() + ep + 1);
  std::string all;
  for (std::size_t k = 0; k < ep; ++k)
    if (t[k] != '.') all += t[k];
  digits = all.substr(0, std::min(all.size(), std::size_t(n)));
  digits.resize(std::size_t(n), '0');
  if (std::size_t(n) < all.size() && all[std::size_t(n)] >= '5') {
    increment(digits);
    if (digits.size() > std::size_t(n)) {
      digits.pop_back();
      ++x;
    }
  }
}

// Fw.d: fixed point, rounded to d decimals. The leading zero of |v| < 1 is dropped
// when only it does not fit. A negative value keeps its minus sign even when it
// rounds to zero (it still fills the field as Fortran writes it); negative zero
// itself is written as zero.
std::string edit_F(double v, int w, int d) {
  if (!std::isfinite(v)) return edit_special(v, w);
  std::string s = fixed_text(std::fabs(v), d);
  bool neg = v < 0;
  if (neg) s.insert(0, 1, '-');
  if (w > 0 && int(s.size()) > w) {
    std::size_t z = neg ? 1 : 0;
    if (s.size() > z + 1 && s[z] == '0' && s[z + 1] == '.') s.erase(z, 1);
  }
  return justify(s, w);
}

// Ew.d (also Dw.d): [-]0.d1...dd E+ee, with the exponent of the 0.d form; an
// exponent beyond 99 drops the letter (+eee), as Fortran writes it.
std::string edit_E(double v, int w, int d, int e, char letter) {
  if (!std::isfinite(v)) return edit_special(v, w);
  if (d < 1) return stars(w);
  std::string mant(std::size_t(d), '0');
  int ex = 0;
  if (v != 0) {
    int x;
    sig_digits(std::fabs(v), d, mant, x);
    ex = x + 1;
  }
  int aex = ex < 0 ? -ex : ex;
  std::string ed = std::to_string(aex);
  char es = ex < 0 ? '-' : '+';
  std::string expo;
  if (e > 0) {
    if (int(ed.size()) > e) return stars(w);
    expo = std::string(1, letter) + es + std::string(std::size_t(e) - ed.size(), '0') + ed;
  } else if (aex <= 99) {
    expo = std::string(1, letter) + es + (aex < 10 ? "0" : "") + ed;
  } else if (aex <= 999) {
    expo = std::string(1, es) + ed;
  } else {
    return stars(w);
  }
  bool neg = v < 0;
  std::string s = std::string(neg ? "-" : "") + "0." + mant + expo;
  if (w > 0 && int(s.size()) > w) s.erase(neg ? 1 : 0, 1); // drop the optional leading 0
  return justify(s, w);
}

// Gw.d: for 0.1 <= |v| < 10^d after rounding to d significant digits, the F form
// F(w-n).(d-k) (k digits before the point) and n = 4 trailing blanks; otherwise
// the E form Ew.d. Zero is written as F(w-n).(d-1).
std::string edit_G(double v, int w, int d, int e) {
  if (!std::isfinite(v)) return edit_special(v, w);
  if (w == 0) { // G0: shortest round-trip text
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  if (d < 1) return edit_E(v, w, d, e, 'E');
  int n = e > 0 ? e + 2 : 4;
  int k = 1;
  if (v != 0) {
    std::string digits;
    int x;
    sig_digits(std::fabs(v), d, digits, x);
    k = x + 1;
    if (k < 0 || k > d) return edit_E(v, w, d, e, 'E');
  }
  if (w - n < 1) return stars(w);
  std::string f = edit_F(v, w - n, d - k);
  if (f[0] == '*') return stars(w);
  return f + std::string(std::size_t(n), ' ');
}

// The shortest text that reads back as the same value.
template <class T>
std::string shortest(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string list_text(const item& it) {
  struct vis {
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return shortest(x); }
    std::string operator()(float x) const { return shortest(x); }
    std::string operator()(const std::string& x) const { return x; }
    std::string operator()(bool x) const { return x ? "T" : "F"; }
  };
  return std::visit(vis{}, it.v);
}

bool as_real(const item& it, double& out) {
  if (auto p = std::get_if<double>(&it.v)) return out = *p, true;
  if (auto p = std::get_if<float>(&it.v)) return out = *p, true;
  if (auto p = std::get_if<int64_t>(&it.v)) return out = double(*p), true;
  return false;
}

// One item under one data descriptor. Integers under real descriptors are
// converted; G adapts to the item's type (Iw, Lw, Aw); other mismatches are
// written as asterisks so that they show in the output.
std::string edit(const op& o, const item& it) {
  const int64_t* iv = std::get_if<int64_t>(&it.v);
  const bool* bv = std::get_if<bool>(&it.v);
  const std::string* sv = std::get_if<std::string>(&it.v);
  double r = 0;
  switch (o.code) {
  case 'A':
    return edit_A(sv ? *sv : list_text(it), o);
  case 'I':
    if (iv) return edit_I(*iv, o.w, o.m);
    return stars(o.w);
  case 'L':
    if (bv) return edit_L(*bv, o.w);
    return stars(o.w);
  case 'G':
    if (iv) return edit_I(*iv, o.w, -1);
    if (bv) return edit_L(*bv, o.w);
    if (sv) return edit_A(*sv, o);
    as_real(it, r);
    return edit_G(r, o.w, o.d, o.m);
  case 'F':
    if (!as_real(it, r)) return stars(o.w);
    return edit_F(r, o.w, o.d);
  case 'E':
  case 'D':
    if (!as_real(it, r)) return stars(o.w);
    return edit_E(r, o.w, o.d, o.m, o.code);
  }
  return stars(o.w);
}

std::string run_format(std::string_view fmt, std::span<const item> items) {
  const detail::program& p = detail::parse(fmt);
  std::string out, rec;
  int pending = 0; // blanks of X edits, written only when more text follows
  std::size_t next = 0;
  auto end_record = [&] {
    out += rec;
    out += '\n';
    rec.clear();
    pending = 0;
  };
  auto put = [&](const std::string& t) {
    rec.append(std::size_t(pending), ' ');
    pending = 0;
    rec += t;
  };
  std::size_t k = 0;
  for (;;) {
    if (k == p.ops.size()) {
      if (next == items.size() || !p.data_after_revert) break;
      end_record();
      k = p.revert;
      continue;
    }
    const op& o = p.ops[k++];
    if (o.kind == op::literal) {
      put(o.text);
    } else if (o.kind == op::skip) {
      pending += o.w;
    } else if (o.kind == op::slash) {
      end_record();
    } else if (o.kind == op::colon) {
      if (next == items.size()) break;
    } else {
      if (next == items.size()) break;
      put(edit(o, items[next++]));
    }
  }
  out += rec;
  return out;
}

std::string run_list(std::span<const item> items) {
  std::string out;
  for (const item& it : items) {
    out += ' ';
    out += list_text(it);
  }
  return out;
}

} // namespace

std::string format(std::string_view fmt, std::initializer_list<item> items) {
  return run_format(fmt, std::span<const item>(items.begin(), items.size()));
}
std::string format(std::string_view fmt, const std::vector<item>& items) {
  return run_format(fmt, items);
}
std::string list(std::initializer_list<item> items) {
  return run_list(std::span<const item>(items.begin(), items.size()));
}
std::string list(const std::vector<item>& items) { return run_list(items); }

} // namespace kiv::fortio
