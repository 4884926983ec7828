// Input editing: single fields, the record reader, list-directed reals, errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "fortio/fortio.hpp"

using kiv::fortio::read_error;
using kiv::fortio::read_F;
using kiv::fortio::read_I;
using kiv::fortio::read_L;
using kiv::fortio::record_reader;

namespace {

// The message of the read_error thrown by f, or "" when nothing is thrown.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const read_error& e) {
    return e.what();
  }
  return "";
}

TEST(ReadField, Reals) {
  struct c {
    const char* field;
    int d;
    double expect;
  };
  const std::vector<c> ok = {
      {"1.5", 3, 1.5},          {"  -1.5e3", 2, -1500},   {"1.5d3", 2, 1500},
      {"1.5D+3", 2, 1500},      {"1.5E+3", 2, 1500},      {"1.5+3", 2, 1500},
      {"1.5-3", 2, 0.0015},     {".5", 2, 0.5},           {"5.", 2, 5},
      {"  1 . 5  ", 1, 1.5},    {"        ", 4, 0},       {"+2", 0, 2},
      // Without a point the last d digits are the fraction, of the mantissa only.
      {"                   1", 15, 1e-15}, {"    1", 2, 0.01}, {"      5", 3, 0.005},
      {"12e1", 2, 1.2},
  };
  for (const auto& k : ok) EXPECT_DOUBLE_EQ(read_F(k.field, k.d), k.expect) << k.field;
  for (const char* bad : {"abc", "1.5.3", "1e", "1.5e3x", "-", ".", "1,5", "1e400"})
    EXPECT_THROW(read_F(bad, 2), read_error) << bad;
  // NaN and Inf are refused with a reason.
  EXPECT_NE(error_of([] { read_F("  NaN", 2); }).find("NaN and Inf"), std::string::npos);
  EXPECT_NE(error_of([] { read_F("-Infinity", 2); }).find("NaN and Inf"), std::string::npos);
}

TEST(ReadField, IntegersAndLogicals) {
  EXPECT_EQ(read_I("  12"), 12);
  EXPECT_EQ(read_I(" -3 "), -3);
  EXPECT_EQ(read_I("+ 4 2"), 42);
  EXPECT_EQ(read_I("    "), 0);
  EXPECT_EQ(read_I("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"1.0", "x", "1-", "--1", "-", "9223372036854775808"})
    EXPECT_THROW(read_I(bad), read_error) << bad;

  EXPECT_TRUE(read_L("T"));
  EXPECT_TRUE(read_L("  .true."));
  EXPECT_FALSE(read_L("f"));
  EXPECT_FALSE(read_L(" .F"));
  for (const char* bad : {"", "   ", "X", "1"}) EXPECT_THROW(read_L(bad), read_error) << bad;
}

TEST(ReadField, MessagesNameFileRecordColumnsText) {
  EXPECT_EQ(error_of([] { read_F("   abc              ", 15, "params.stat", 4, 11); }),
            "params.stat: record 4, columns 11-30: cannot read F20.15 from 'abc'");
  auto r = record_reader::from_text("L1\nL2\nL3\nEPS       abc\nN    x\n", "params.stat");
  double eps;
  int32_t n;
  for (int k = 0; k < 3; ++k) r.read("(A)", {});
  EXPECT_EQ(error_of([&] { r.read("(10x,F20.15)", {&eps}); }),
            "params.stat: record 4, columns 11-30: cannot read F20.15 from 'abc'");
  EXPECT_EQ(error_of([&] { r.read("(2x,I4)", {&n}); }),
            "params.stat: record 5, columns 3-6: cannot read I4 from 'x'");
  EXPECT_EQ(error_of([&] { r.read("(I4)", {&n}); }), "params.stat: record 6: end of file");
}

TEST(Reader, FieldsByColumn) {
  // Records: CRLF ending, short record, text and type letter, logical, two records
  // for one format with '/', then reversion over two records.
  auto r = record_reader::from_text(
      "EPS       0.05\r\n"
      "NSTEPS    1\n"
      "IBOD_FILE   run/body.dat  \n"
      "IBOD_TYPE B\n"
      "FLAG      T  x\n"
      "A         1.5\n"
      "B         2.5\n"
      "1.0\n2.0\n",
      "p");
  double eps = 0, a = 0, b = 0, v[2] = {};
  int32_t nsteps = -1;
  int64_t big = -1;
  std::string name, wide;
  char type = 0, past = 0;
  bool flag = false;
  r.read("(10x,F20.15)", {&eps});
  EXPECT_EQ(eps, 0.05);
  r.read("(10x,I20)", {&nsteps}); // field runs past the record: blank padding
  EXPECT_EQ(nsteps, 1);
  r.read("(12x,A)", {&name}); // A: to the end of the record, blanks kept
  EXPECT_EQ(name, "run/body.dat  ");
  r.read("(10x,A1,A,A5)", {&type, &past, &wide}); // past the end: blanks
  EXPECT_EQ(type, 'B');
  EXPECT_EQ(past, ' ');
  EXPECT_EQ(wide, "     ");
  r.read("(10x,L1)", {&flag});
  EXPECT_TRUE(flag);
  r.read("(10x,F20.15,/,10x,F20.15)", {&a, &b});
  EXPECT_EQ(a, 1.5);
  EXPECT_EQ(b, 2.5);
  EXPECT_EQ(r.record_no(), 7);
  r.read("(F4.1)", {&v[0], &v[1]}); // reversion: one record per value
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1], 2.0);
  EXPECT_TRUE(r.at_end()); // the final newline does not make an empty record

  auto r2 = record_reader::from_text("3000000000\n3000000000\n1.5\n", "q");
  EXPECT_NE(error_of([&] { r2.read("(I10)", {&nsteps}); }).find("out of range"),
            std::string::npos);
  r2.read("(I10)", {&big});
  EXPECT_EQ(big, 3000000000);
  EXPECT_NE(error_of([&] { r2.read("(F5.1)", {&name}); }).find("does not match"),
            std::string::npos);

  // 20 digits fit an I20 field but not a 64-bit integer; past 2^64 the value must not
  // wrap round to a small one.
  auto r3 = record_reader::from_text(
      "9223372036854775807\n9223372036854775808\n18446744073709551616\n"
      "18446744073709551680\n-9223372036854775808\n",
      "q");
  r3.read("(I20)", {&big});
  EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(error_of([&] { r3.read("(I20)", {&big}); }).find("out of range"),
              std::string::npos)
        << "record " << r3.record_no();
  r3.read("(I20)", {&big});
  EXPECT_EQ(big, std::numeric_limits<int64_t>::min());
}

// A float target gets the float nearest the decimal text, not the double rounded
// again: the text below lies just above the halfway point between 1 and the next
// float, which a detour through double turns into an exact tie (rounded to 1).
TEST(Reader, FloatTargetsRoundOnce) {
  auto r = record_reader::from_text("  0.100\n1.0000000596046447754\n", "z");
  float f = 0, g = 0;
  r.read("(F7.3)", {&f});
  EXPECT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(0.1f));
  r.read("(F25.0)", {&g});
  EXPECT_EQ(g, std::nextafter(1.0f, 2.0f));
}

TEST(Reader, ListDirected) {
  auto r = record_reader::from_text("1.0, 2.0\n\n3.0 4.0 5.0\nnext\n2*1.5d3 -2\nx 1 2\n1\n",
                                    "body.dat");
  double p[3], q[3];
  r.read_list(p);
  EXPECT_EQ(p[0], 1.0);
  EXPECT_EQ(p[1], 2.0);
  EXPECT_EQ(p[2], 3.0);
  std::string rest;
  r.read("(A)", {&rest}); // 4.0 and 5.0 were discarded with their record
  EXPECT_EQ(rest, "next");
  r.read_list(q);
  EXPECT_EQ(q[0], 1500.0);
  EXPECT_EQ(q[1], 1500.0);
  EXPECT_EQ(q[2], -2.0);
  EXPECT_EQ(error_of([&] { r.read_list(q); }), "body.dat: record 6: cannot read a real from 'x'");
  EXPECT_EQ(error_of([&] { r.read_list(q); }), "body.dat: record 8: end of file");

  // Bytes of a binary file read as text are shown escaped, and a long token cut.
  auto b = record_reader::from_text(std::string("\x1b[2J\x01\x7f\xff 1 2\n") + std::string(50, '7') + "x\n",
                                    "bodies15");
  EXPECT_EQ(error_of([&] { b.read_list(q); }),
            "bodies15: record 1: cannot read a real from '\\x1b[2J\\x01\\x7f\\xff'");
  EXPECT_EQ(error_of([&] { b.read_list(q); }),
            "bodies15: record 2: cannot read a real from '" + std::string(40, '7') + "...'");
}

// What is left after the data: blank records are passed over, the first record
// holding anything is numbered and left to be read.
TEST(Reader, NextDataRecord) {
  auto r = record_reader::from_text("1 2 3\n\n  \t\n 4 5 6\n");
  double v[3];
  r.read_list(v);
  EXPECT_EQ(r.next_data_record(), 4);
  r.read_list(v);
  EXPECT_EQ(v[0], 4.0);
  EXPECT_EQ(r.record_no(), 4);
  EXPECT_EQ(r.next_data_record(), 0);
  auto blank_tail = record_reader::from_text("1 2 3\n \n\n");
  blank_tail.read_list(v);
  EXPECT_EQ(blank_tail.next_data_record(), 0);
}

TEST(Reader, Files) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kiv_fortio_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string file = (dir / "table").string();
  {
    std::ofstream(file) << "  1.5\n\n";
  }
  record_reader r(file);
  double z = -1;
  EXPECT_FALSE(r.at_end());
  r.read("(10(F7.3,1x))", {&z});
  EXPECT_EQ(z, 1.5);
  EXPECT_FALSE(r.at_end()); // one empty record remains
  r.read("(F7.3)", {&z});
  EXPECT_EQ(z, 0.0);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(error_of([&] { r.read("(F7.3)", {&z}); }), file + ": record 3: end of file");

  EXPECT_EQ(error_of([&] { record_reader d(dir.string()); }),
            dir.string() + ": cannot open: Is a directory");
  EXPECT_EQ(error_of([&] { record_reader m((dir / "missing").string()); }),
            (dir / "missing").string() + ": cannot open: No such file or directory");
  fs::remove_all(dir);
}

// Arbitrary bytes through every parser must neither crash nor throw.
TEST(Fuzz, EntryPointSurvivesOddInput) {
  const std::vector<std::string> inputs = {
      "", "(", "(A)\nabc", "(3(I2,F5.1,A,L1))\n 1 2.5xyT\n\n-1", "(/,/,/)\n\n",
      "(G0,E3.1,D9.2E3)\n1e5 2 3", std::string("(A)\n\0\0\r\n", 8), "(2*)\n1 2*3 4*"};
  for (const auto& s : inputs)
    EXPECT_EQ(kiv::fortio::fuzz_one(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
}

} // namespace
