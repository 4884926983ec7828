// Fortran-style formatted records: edit-descriptor output and input, and
// free-format (list-directed) lines.
//
// Output formats are strings such as "(a10,F20.15)" or "(x,a,i3,2x,3(a,g18.8,2X))".
// Supported descriptors (case-insensitive): Aw, A, Iw, Iw.m, Fw.d, Ew.d, Dw.d,
// Gw.d, Lw, nX, '/', ':', quoted literals ('text' with '' for a quote), repeat
// counts on descriptors and on parenthesised groups, and format reversion.
// On output, blanks of nX are written only when more text follows in the record;
// exact halfway values round away from zero.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::fortio {

// One value handed to an output format or a free-format line.
struct item {
  std::variant<int64_t, double, float, std::string, bool> v;
  item(int x) : v(int64_t(x)) {}
  item(long x) : v(int64_t(x)) {}
  item(long long x) : v(int64_t(x)) {}
  item(unsigned x) : v(int64_t(x)) {}
  item(unsigned long x) : v(int64_t(x)) {}
  item(unsigned long long x) : v(int64_t(x)) {}
  item(char x) : v(std::string(1, x)) {}
  item(double x) : v(x) {}
  item(float x) : v(x) {}
  item(bool x) : v(x) {}
  item(const char* x) : v(std::string(x)) {}
  item(std::string_view x) : v(std::string(x)) {}
  item(const std::string& x) : v(x) {}
};

// Apply an output format to the items. Records are separated by '\n'; the result
// has no trailing newline. A value that does not fit its field is written as w '*'.
std::string format(std::string_view fmt, std::initializer_list<item> items);
std::string format(std::string_view fmt, const std::vector<item>& items);

// A free-format line: a leading blank, then the items separated by blanks; reals in
// full precision (8-byte reals round-trip exactly, 4-byte reals as 4-byte values),
// logicals as T/F, texts as they stand. No trailing newline.
std::string list(std::initializer_list<item> items);
std::string list(const std::vector<item>& items);

// ---- input -----------------------------------------------------------------------

// A failed read. what() names the file, the record number, the columns and the
// text found, e.g.
//   "params.stat: record 4, columns 11-30: cannot read F20.15 from 'abc'"
struct read_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where one input field goes.
using target = std::variant<int32_t*, int64_t*, double*, float*, bool*, char*, std::string*>;
// char* receives one character (A1); std::string* receives the field text as it stands
// (A: the rest of the record, Aw: w columns), padded with blanks to the field width.

// Reads a text file record by record with input formats ("(10x,F20.15)", "(12x,A256)").
class record_reader {
 public:
  // Opens the file; throws read_error ("<path>: cannot open: <reason>") when it cannot.
  explicit record_reader(std::string path);
  // A reader over records held in memory (lines of `text`); `name` stands for the
  // path in messages.
  static record_reader from_text(std::string text, std::string name = "<text>");
  ~record_reader();
  record_reader(const record_reader&) = delete;
  record_reader& operator=(const record_reader&) = delete;

  // Read the next record(s) with the format into the targets (a '/' moves to a
  // further record). Throws read_error at end of file or when a field does not fit.
  void read(std::string_view fmt, std::initializer_list<target> targets);
  // List-directed read of n reals starting on a fresh record: numbers separated by
  // blanks, commas or record ends; the rest of the last record used is discarded.
  void read_list(std::span<double> out);
  // True when no record is left.
  bool at_end();
  // Passes over blank records; returns the number of the next record that holds
  // anything (left to be read), or 0 when only blank records were left.
  int next_data_record();
  // Number of the last record read (1-based; 0 before the first).
  int record_no() const { return recno_; }
  // Text of the last record that read() went through (without its line end).
  const std::string& last_record() const { return last_; }
  const std::string& path() const { return path_; }

 private:
  struct text_tag {};
  record_reader(text_tag, std::string text, std::string name);
  bool next_record(std::string& rec); // false at end of file
  std::string path_;
  void* fp_ = nullptr;
  int recno_ = 0;
  std::string peek_;
  bool have_peek_ = false;
  std::string last_;
  std::string text_;         // in-memory records (fp_ == nullptr)
  std::size_t text_pos_ = 0;
};

// Parse one field of a record, as the input descriptors do (for tests and callers
// that hold the text already). Columns are 1-based; the record is padded with blanks.
// Throws read_error with the given file name and record number on a bad field.
int64_t read_I(std::string_view field, std::string_view file = "", int recno = 0, int col = 1);
double read_F(std::string_view field, int d, std::string_view file = "", int recno = 0, int col = 1);
bool read_L(std::string_view field, std::string_view file = "", int recno = 0, int col = 1);

// Run the format parser, the output editing and the reader on arbitrary bytes:
// the first line serves as a format, the rest as records. Returns 0; any failure
// other than the documented exceptions (a crash, a sanitizer report) is a fault.
int fuzz_one(const uint8_t* data, std::size_t size);

} // namespace kiv::fortio
