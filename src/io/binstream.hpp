// Raw binary streams of 8-byte reals, and files replaced atomically.
//
// Two process-wide streams, used on pe0 only:
//   body stream      c_open_b_bin (read) or c_open_wb_bin (write), c_read_b_bin,
//                    c_write_b_bin, c_close_b_bin;
//   snapshot stream  c_open_f32, c_write_f32, c_close_f32.
// Files are headerless: n reals are exactly 8*n bytes, native byte order.
//
// Names arrive as blank-padded 256-character name fields (or NUL-terminated
// strings): the name is the text up to the first blank or NUL, at most 256
// characters.
//
// Writing never destroys the file being replaced: the open for writing creates
// "<name>.tmp-<pid>" in the same folder (where the whole would be too long for the
// folder, <name> cut to fit and a count added), and the close flushes it to disk and
// renames it onto <name>. A run killed before the close leaves the old <name>
// untouched (and at worst a stray temporary file).
//
// Every failure is fatal for the whole job: a failed open prints
// "Error opening file <name>" on standard error and stops; short reads and failed
// writes, flushes, closes or renames stop with the file name and the system's
// reason. A transfer on a stream that is not open is a fatal programming error.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kiv {

// The file name held in a name field: up to the first blank or NUL, at most 256 chars.
std::string stream_path(const char* name);

int c_open_b_bin(const char* name);   // body stream, read-only ("rb"); 0 on success
int c_open_wb_bin(const char* name);  // body stream, write (temporary name); 0 on success
int c_open_f32(const char* name);     // snapshot stream, write (temporary name); 0 on success
void c_read_b_bin(double* a, int n);  // n reals from the body stream; short read is fatal
void c_write_b_bin(const double* a, int n);
void c_write_f32(const double* a, int n);
void c_close_b_bin();                 // after writing: flush, rename into place
void c_close_f32();                   // flush, rename into place
// Size in bytes of the file open on the body stream for reading.
int64_t c_size_b_bin();

// One output file written under a temporary name in the same folder and renamed
// onto its final name by commit(). Destroying it uncommitted removes the temporary
// file and leaves the old file in place. Open and write failures are fatal.
class staged_file {
 public:
  explicit staged_file(std::string path);
  ~staged_file();
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;

  void write(const void* data, std::size_t bytes);
  void put_line(std::string_view text);  // text and a newline
  void commit();                         // flush, sync, close, rename onto path()
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return tmp_; }

 private:
  std::string path_;
  std::string tmp_;
  std::FILE* fp_ = nullptr;
};

} // namespace kiv
