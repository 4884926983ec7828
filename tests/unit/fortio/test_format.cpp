// Output editing: descriptors, reversion, asterisks, rounding, free-format lines.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fortio/fortio.hpp"

using kiv::fortio::format;
using kiv::fortio::item;
using kiv::fortio::list;

namespace {

struct out_case {
  const char* fmt;
  std::vector<item> items;
  std::string expect;
};

std::string stars(int n) { return std::string(std::size_t(n), '*'); }

TEST(Format, Records) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<out_case> cases = {
      // Four items for three descriptors: the last group starts a second line.
      {"(a,i3,1(a,g15.4))",
       {"GROUPING: PE=", 0, " TIME=", 1.5, " Tot gr-cells=", 12},
       "GROUPING: PE=  0 TIME=      1.500    \n Tot gr-cells=             12"},
      // Output stops at the first data descriptor without an item; the trailing
      // 2X of the group writes nothing at the end of the record.
      {"(x,a,i3,2x,3(a,g18.8,2X))", {"PE", 1, ": ACCGRAV ", 0.123456789},
       " PE  1  : ACCGRAV     0.12345679    "},
      {"(x,a,i3,2x,a,i3,2x,a,g18.8)", {"PE", 3, "N", 42, "T", 12345.678},
       " PE  3  N 42  T     12345.678    "},
      {"(/,1x,72('*'))", {}, "\n " + stars(72)},
      {"(3(1X,F20.10))", {1.0, -2.5, 1e12},
       "         1.0000000000        -2.5000000000 " + stars(20)},
      {"(a10,F20.15)", {"EPS       ", 0.05}, "EPS          0.050000000000000"},
      {"(a10,I4)", {"NSTEPS    ", 25}, "NSTEPS      25"},
      {"(A12,A)", {"STAT_PARS  =", "params.stat"}, "STAT_PARS  =params.stat"},
      {"(a,I4,a,I9)", {"n=", 7, " m=", -123456}, "n=   7 m=  -123456"},
      // Reversion to the group, ten to a line.
      {"(10(F7.3,1x))",
       {1., 2., 3., 4., 5., 6., 7., 8., 9., 10., 11., 12., 13.},
       "  1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000   9.000  10.000\n"
       " 11.000  12.000  13.000"},
      // Reversion without a group restarts the whole format.
      {"(I3)", {1, 2}, "  1\n  2"},
      {"(F8.4)", {3.0}, "  3.0000"},
      {"(F8.4)", {1000.0}, stars(8)},
      {"(F6.4)", {9.99996}, stars(6)},
      {"(F6.4)", {3}, "3.0000"},
      {"(F7.4)", {-0.01}, "-0.0100"},
      {"(F6.4)", {0.0}, "0.0000"},
      {"(F5.2)", {0.5}, " 0.50"},
      {"(F4.3)", {0.5}, ".500"},
      {"(F5.3)", {-0.5}, "-.500"},
      {"(F3.1)", {-1.0}, "***"},
      {"(F5.2)", {-0.0}, " 0.00"},
      {"(F5.2)", {-0.001}, "-0.00"}, // negative, rounding to zero
      {"(F7.4)", {-0.00001}, "-0.0000"},
      {"(F5.2)", {0.125}, " 0.13"}, // exact halfway: away from zero
      {"(F5.2)", {-0.375}, "-0.38"},
      {"(F3.0)", {2.5}, " 3."},
      {"(F4.0)", {9.5}, " 10."},
      {"(F10.3)", {inf}, "  Infinity"},
      {"(F4.1)", {-inf}, "-Inf"},
      {"(F6.2)", {std::nan("")}, "   NaN"},
      {"(I4)", {12345}, "****"},
      {"(I3)", {-5}, " -5"},
      {"(I4.3)", {5}, " 005"},
      {"(G15.4)", {1.5e10}, "     0.1500E+11"},
      {"(G15.4)", {0.0}, "      0.000    "},
      {"(G15.4)", {0.01234}, "     0.1234E-01"},
      {"(G15.4)", {9999.6}, "     0.1000E+05"}, // rounds out of the F range
      {"(G15.4)", {0.5}, "     0.5000    "},
      {"(G10.3)", {0.09999}, " 0.100    "}, // rounds into the F range
      {"(G15.4)", {-1e-300}, "    -0.1000-299"},
      {"(G15.4)", {7}, "              7"}, // an integer under G is written as I
      {"(E12.4)", {1234.5}, "  0.1235E+04"},
      {"(E9.3)", {-0.5}, "-.500E+00"},
      {"(L3,L1)", {true, false}, "  TF"},
      {"(A3,A4)", {"abcdef", "ab"}, "abc  ab"},
      {"('it''s',i2,\"x\")", {5}, "it's 5x"},
      {"(a,' = ',i3,' end')", {"k"}, "k = "},
      {"(i2,:,' more')", {1}, " 1"},
      {"(1X,f5.2,2X,i2)", {1.0, 3}, "  1.00   3"},
      {"(2F5.1)", {1.0, 2.0}, "  1.0  2.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format(c.fmt, c.items), c.expect) << c.fmt;
}

TEST(Format, MalformedFormatsThrow) {
  for (const char* f : {"(F5)", "(a", "(Q3)", "('abc)", "(F5.)", "(99999(99999(9X)))"})
    EXPECT_THROW(format(f, {1.0}), std::invalid_argument) << f;
}

// The free-format line reads back bit for bit.
TEST(List, ItemsAndRoundTrip) {
  EXPECT_EQ(list({"pe = ", 0, " ", "msg"}), " pe =  0   msg");
  EXPECT_EQ(list({"a", -7, 1.5, true, false}), " a -7 1.5 T F");

  const std::vector<double> ds = {0.1, 1.0 / 3.0, 1e-310, -2.5e300, 6.02214076e23,
                                  std::nextafter(1.0, 2.0), 5e-324};
  for (double d : ds) {
    std::string s = list({d});
    ASSERT_EQ(s[0], ' ');
    double back = std::strtod(s.c_str() + 1, nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d)) << s;
  }
  const std::vector<float> fs = {0.1f, 1.0f / 3.0f, 3.4e38f, 1e-45f};
  for (float f : fs) {
    std::string s = list({f});
    float back = std::strtof(s.c_str() + 1, nullptr);
    EXPECT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(f)) << s;
  }
  EXPECT_EQ(list({0.1f}), " 0.1"); // as a 4-byte value, not its widened double
}

} // namespace
