/*
 * Loads a file in one piece and rejects text cut off in its last record; read_records parses
 * between the two calls, so the check covers the very bytes parsed.
 */
#include "params/steered.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kiv {

std::string read_whole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw fortio::read_error(path + ": cannot open: " + std::strerror(errno));
  struct stat st;
  // On POSIX systems fopen can open a directory for reading, so one is refused here.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    throw fortio::read_error(path + ": cannot open: " + std::strerror(EISDIR));
  }
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f);
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) throw fortio::read_error(path + ": read error: " + std::strerror(err));
  return text;
}

void refuse_cut_last_record(const std::string& path, const std::string& text) {
  if (text.empty() || text.back() == '\n') return;
  // For "a\nb" the one newline gives record 2, the cut one.
  const auto last = std::count(text.begin(), text.end(), '\n') + 1;
  throw fortio::read_error(path + ": record " + std::to_string(last) +
                           ": no end of line (caught half-written)");
}

} // namespace kiv
