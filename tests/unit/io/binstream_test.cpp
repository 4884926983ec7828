// The binary stream layer: names, exact byte counts, bit-exact round trips,
// read-only input, and failures that must stop the run.
#include "io/binstream.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "io_fixture.hpp"

namespace kiv::test {
namespace {

using ::testing::ExitedWithCode;

class binstream : public io_test {};

// A blank-padded 256-character name field.
std::string field(const std::string& text) {
  std::string f(256, ' ');
  f.replace(0, text.size(), text);
  return f;
}

TEST(stream_path, name_ends_at_first_blank_or_nul_and_at_256_characters) {
  const std::string long_name(256, 'n');
  struct {
    std::string field;
    std::string path;
  } cases[] = {
      {field("bodies12"), "bodies12"},
      {field("abc def"), "abc"},
      {std::string("xy\0zz", 5) + std::string(251, ' '), "xy"},
      {long_name + "tail", long_name},  // characters after the field are not part of it
  };
  for (auto& c : cases) EXPECT_EQ(stream_path(c.field.c_str()), c.path) << c.field.substr(0, 12);
}

TEST_F(binstream, written_reals_read_back_bit_for_bit_and_file_holds_8n_bytes) {
  const double out[] = {1.0 / 3, -0.0, 5e-324, 1.7976931348623157e308, -2.5};
  ASSERT_EQ(c_open_wb_bin(field("data.bin").c_str()), 0);
  c_write_b_bin(out, 0);  // a count of 0 transfers nothing
  c_write_b_bin(out, 2);
  c_write_b_bin(out + 2, 3);
  c_close_b_bin();
  EXPECT_EQ(fs::file_size("data.bin"), 5 * 8u);
  EXPECT_EQ(files(), std::vector<std::string>{"data.bin"}) << "temporary file left behind";

  double in[6] = {0, 0, 0, 0, 0, 99};
  ASSERT_EQ(c_open_b_bin(field("data.bin").c_str()), 0);
  EXPECT_EQ(c_size_b_bin(), 40);
  c_read_b_bin(in, 0);
  c_read_b_bin(in, 5);
  c_close_b_bin();
  EXPECT_EQ(std::memcmp(in, out, sizeof out), 0);
  EXPECT_EQ(in[5], 99) << "read past the count";
}

TEST_F(binstream, snapshot_stream_appears_only_when_closed) {
  const double v[3] = {1, 2, 3};
  put("snap", "old");
  c_open_f32(field("snap").c_str());
  c_write_f32(v, 3);
  EXPECT_EQ(get("snap"), "old") << "the old file must stay until the new one is complete";
  c_close_f32();
  EXPECT_EQ(fs::file_size("snap"), 24u);
}

TEST_F(binstream, read_only_body_file_is_readable_by_an_unprivileged_user) {
  put_reals("in.bin", {4.0, 5.0});
  chmod("in.bin", 0444);
  chmod(dir_.c_str(), 0755);
  auto read_as_user = [] {
    // Root may write anything; drop to an ordinary user so permissions count.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
    double v[2] = {0, 0};
    c_open_b_bin(field("in.bin").c_str());
    c_read_b_bin(v, 2);
    c_close_b_bin();
    std::_Exit(v[0] == 4.0 && v[1] == 5.0 ? 0 : 2);
  };
  EXPECT_EXIT(read_as_user(), ExitedWithCode(0), "");
}

TEST_F(binstream, failures_stop_the_run_naming_the_file) {
  put_reals("short.bin", {1.0, 2.0});
  EXPECT_EXIT(c_open_b_bin(field("missing.bin").c_str()), ExitedWithCode(1),
              "Error opening file missing.bin\n");
  EXPECT_EXIT(c_open_wb_bin(field("no/such/dir/out.bin").c_str()), ExitedWithCode(1),
              "Error opening file no/such/dir/out.bin");
  EXPECT_EXIT(c_open_f32(nullptr), ExitedWithCode(1), "no file name");
  // A name field that starts with a blank or NUL names no file.
  for (const std::string& f : {field(" snap"), std::string("\0snap", 5) + std::string(251, ' ')}) {
    EXPECT_EXIT(c_open_f32(f.c_str()), ExitedWithCode(1), "Error opening file \n.*c_open_f32.*no file name");
    EXPECT_EXIT(c_open_wb_bin(f.c_str()), ExitedWithCode(1), "c_open_wb_bin.*no file name");
    EXPECT_EXIT(c_open_b_bin(f.c_str()), ExitedWithCode(1), "c_open_b_bin.*no file name");
  }
  EXPECT_TRUE(files().size() == 1) << "a temporary file was made for an empty name";
  auto read_three = [] {
    double v[3];
    c_open_b_bin(field("short.bin").c_str());
    c_read_b_bin(v, 3);
  };
  EXPECT_EXIT(read_three(), ExitedWithCode(1), "short.bin: read 2 of 3 reals");
  // A stream whose open never happened is never written.
  EXPECT_EXIT(c_write_b_bin(nullptr, 1), ExitedWithCode(1), "not open");
}

TEST_F(binstream, failed_write_keeps_the_old_file_and_leaves_no_temporary) {
  put("out.bin", "previous contents");
  static double big[1000];
  auto write_too_much = [] {
    limit_file_size(4096);
    c_open_wb_bin(field("out.bin").c_str());
    c_write_b_bin(big, 1000);
    c_close_b_bin();
    std::_Exit(0);
  };
  EXPECT_EXIT(write_too_much(), ExitedWithCode(1), "out.bin.*(failed|File too large)");
  EXPECT_EQ(get("out.bin"), "previous contents");
  EXPECT_EQ(files(), std::vector<std::string>{"out.bin"});
}

TEST_F(binstream, abandoned_staged_file_leaves_the_old_file) {
  put("f", "old");
  {
    staged_file f("f");
    f.put_line("new");
  }
  EXPECT_EQ(get("f"), "old");
  EXPECT_EQ(files(), std::vector<std::string>{"f"});
  staged_file g("f");
  g.put_line("new");
  g.commit();
  EXPECT_EQ(get("f"), "new\n");
}

// A name the folder takes (up to 255 characters) is written even when its temporary
// name would be too long for the folder; two such files staged at once stay apart.
TEST_F(binstream, longest_names_are_written) {
  const std::string a(255, 'a'), b = std::string(250, 'a') + "_head";
  staged_file fa(a), fb(b);
  fa.put_line("first");
  fb.put_line("second");
  fa.commit();
  fb.commit();
  EXPECT_EQ(get(a), "first\n");
  EXPECT_EQ(get(b), "second\n");
  const double v[2] = {1, 2};
  ASSERT_EQ(c_open_wb_bin(field(std::string(254, 'c') + "1").c_str()), 0);
  c_write_b_bin(v, 2);
  c_close_b_bin();
  EXPECT_EQ(fs::file_size(std::string(254, 'c') + "1"), 16u);
  // At the edge: the longest name whose temporary fits uncut, and one character more.
  const std::size_t fits = 255 - (".tmp-" + std::to_string(::getpid())).size();
  for (const std::size_t n : {fits, fits + 1}) {
    const std::string name(n, 'e');
    staged_file f(name);
    f.put_line("edge");
    f.commit();
    EXPECT_EQ(get(name), "edge\n") << n;
  }
  EXPECT_EQ(files().size(), 5u) << "temporary file left behind";
}

} // namespace
} // namespace kiv::test
