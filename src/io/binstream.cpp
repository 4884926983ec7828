#include "io/binstream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "run/error.hpp"

namespace kiv {

namespace {

std::string reason(int err) { return std::strerror(err); }

// A missing name: report it the way the open routine names itself, then stop.
[[noreturn]] void null_name(const char* routine) {
  std::printf("NULL file pointer in %s()\n", routine);
  std::fflush(stdout);
  fatal(std::string(routine) + ": no file name");
}

[[noreturn]] void open_failed(const char* routine, const std::string& path, const char* what,
                              int err) {
  std::fprintf(stderr, "Error opening file %s\n", path.c_str());
  std::fflush(stderr);
  fatal(std::string(routine) + ": cannot open " + path + " for " + what + ": " + reason(err));
}

// The body stream while reading.
struct reader {
  std::FILE* fp = nullptr;
  std::string path;
};

reader body_in;
std::unique_ptr<staged_file> body_out;
std::unique_ptr<staged_file> snap_out;

// The file name of a name field; one that starts with a blank or NUL names no file,
// and the open fails as for a file that cannot be opened.
std::string path_of(const char* routine, const char* name) {
  if (!name) null_name(routine);
  std::string path = stream_path(name);
  if (path.empty()) {
    std::fprintf(stderr, "Error opening file %s\n", path.c_str());
    std::fflush(stderr);
    fatal(std::string(routine) + ": the name field starts with a blank or NUL: no file name");
  }
  return path;
}

// Open a stream for writing: the staged file is created at once under its temporary
// name, so a failed open is caught here and not at the first transfer.
int open_staged(std::unique_ptr<staged_file>& slot, const char* routine, const char* name) {
  const std::string path = path_of(routine, name);
  // An earlier file left open on this stream is dropped uncommitted.
  slot.reset();
  slot = std::make_unique<staged_file>(path);
  return 0;
}

void write_staged(std::unique_ptr<staged_file>& slot, const char* routine, const double* a, int n) {
  if (n <= 0) return;
  if (!slot) fatal(std::string(routine) + ": stream not open for writing");
  slot->write(a, std::size_t(n) * sizeof(double));
}

void close_staged(std::unique_ptr<staged_file>& slot) {
  if (!slot) return;
  slot->commit();
  slot.reset();
}

} // namespace

std::string stream_path(const char* name) {
  std::size_t n = 0;
  while (n < 256 && name[n] != '\0' && name[n] != ' ') ++n;
  return std::string(name, n);
}

int c_open_b_bin(const char* name) {
  const std::string path = path_of("c_open_b_bin", name);
  if (body_in.fp) std::fclose(body_in.fp);
  body_in.path = path;
  // Read-only: a body file that may not be written is still a valid input.
  body_in.fp = std::fopen(body_in.path.c_str(), "rb");
  if (!body_in.fp) open_failed("c_open_b_bin", body_in.path, "reading", errno);
  // A directory opens for reading here, and its size would come back as garbage.
  struct stat st{};
  if (::fstat(::fileno(body_in.fp), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(body_in.fp);
    body_in.fp = nullptr;
    open_failed("c_open_b_bin", body_in.path, "reading", EISDIR);
  }
  return 0;
}

int c_open_wb_bin(const char* name) { return open_staged(body_out, "c_open_wb_bin", name); }
int c_open_f32(const char* name) { return open_staged(snap_out, "c_open_f32", name); }

void c_read_b_bin(double* a, int n) {
  if (n <= 0) return;
  if (!body_in.fp) fatal("c_read_b_bin: body stream not open for reading");
  std::size_t got = std::fread(a, sizeof(double), std::size_t(n), body_in.fp);
  if (got != std::size_t(n)) {
    std::string why = std::ferror(body_in.fp) ? reason(errno) : "unexpected end of file";
    fatal("c_read_b_bin: " + body_in.path + ": read " + std::to_string(got) + " of " +
          std::to_string(n) + " reals: " + why);
  }
}

void c_write_b_bin(const double* a, int n) { write_staged(body_out, "c_write_b_bin", a, n); }
void c_write_f32(const double* a, int n) { write_staged(snap_out, "c_write_f32", a, n); }

void c_close_b_bin() {
  if (body_in.fp) {
    std::fclose(body_in.fp);
    body_in.fp = nullptr;
  }
  close_staged(body_out);
}

void c_close_f32() { close_staged(snap_out); }

int64_t c_size_b_bin() {
  if (!body_in.fp) fatal("c_size_b_bin: body stream not open for reading");
  long here = std::ftell(body_in.fp);
  if (std::fseek(body_in.fp, 0, SEEK_END) != 0) fatal("c_size_b_bin: " + body_in.path + ": " + reason(errno));
  long size = std::ftell(body_in.fp);
  if (size < 0 || std::fseek(body_in.fp, here, SEEK_SET) != 0)
    fatal("c_size_b_bin: " + body_in.path + ": " + reason(errno));
  return size;
}

// ---- staged_file -----------------------------------------------------------------

namespace {

// "<name>.tmp-<pid>" beside the file. Where that is longer than the folder allows a
// name to be, the file's own name is cut to make room, and a count keeps apart two
// such temporaries of this process that are open at once (a body file and its
// header of one long base name).
std::string temporary_name(const std::string& path) {
  const std::string suffix = ".tmp-" + std::to_string(::getpid());
  const std::size_t slash = path.rfind('/');
  const std::size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::size_t base_len = path.size() - base_at;
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  if (base_len + suffix.size() <= std::size_t(name_max)) return path + suffix;
  static int count = 0;
  const std::string tail = suffix + "-" + std::to_string(++count);
  const std::size_t room = std::size_t(name_max) > tail.size() ? std::size_t(name_max) - tail.size() : 0;
  return path.substr(0, base_at + std::min(room, base_len)) + tail;
}

} // namespace

staged_file::staged_file(std::string path)
    : path_(std::move(path)), tmp_(temporary_name(path_)) {
  fp_ = std::fopen(tmp_.c_str(), "wb");
  if (!fp_) {
    int err = errno;
    std::fprintf(stderr, "Error opening file %s\n", path_.c_str());
    std::fflush(stderr);
    fatal("cannot create " + tmp_ + " (to replace " + path_ + "): " + reason(err));
  }
}

staged_file::~staged_file() {
  if (fp_) {
    std::fclose(fp_);
    std::remove(tmp_.c_str());
  }
}

void staged_file::write(const void* data, std::size_t bytes) {
  if (bytes == 0) return;
  if (!fp_) fatal("write to " + path_ + " after it was closed");
  if (std::fwrite(data, 1, bytes, fp_) != bytes) {
    int err = errno;
    std::fclose(fp_);
    fp_ = nullptr;
    std::remove(tmp_.c_str());
    fatal("write to " + path_ + " failed: " + reason(err));
  }
}

void staged_file::put_line(std::string_view text) {
  write(text.data(), text.size());
  write("\n", 1);
}

void staged_file::commit() {
  if (!fp_) fatal("commit of " + path_ + " after it was closed");
  std::FILE* fp = std::exchange(fp_, nullptr);
  int err = 0;
  if (std::fflush(fp) != 0) err = errno;
  // Put the data on disk before the rename makes it the file of record; a file
  // that cannot be synced (a device, a pipe) has nothing to sync.
  if (err == 0 && ::fsync(::fileno(fp)) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  if (std::fclose(fp) != 0 && err == 0) err = errno;
  if (err != 0) {
    std::remove(tmp_.c_str());
    fatal("write to " + path_ + " failed: " + reason(err));
  }
  if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
    err = errno;
    std::remove(tmp_.c_str());
    fatal("cannot rename " + tmp_ + " onto " + path_ + ": " + reason(err));
  }
}

} // namespace kiv
