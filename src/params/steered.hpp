// Reading the parameter files and the output-redshift table.
#pragma once
#include <string>

#include "fortio/fortio.hpp"

namespace kiv {

// The whole text of a file, read at once. Throws fortio::read_error naming the file
// when it cannot be opened or read.
std::string read_whole(const std::string& path);
// Throws fortio::read_error naming the file and its last record when that record has
// no end of line: the file is caught in the middle of a save.
void refuse_cut_last_record(const std::string& path, const std::string& text);

// Runs read(in) over the records of a parameter file or of the table and returns its
// result. At start-up the file is read as it stands. At a re-read during the run the
// operator's editor may be caught in the middle of a save, so the file is taken in
// one read, and once its records have read well it is still refused when its last
// record has no end of line yet. Throws fortio::read_error.
template <class F>
auto read_records(const std::string& path, bool reread, F&& read) {
  if (!reread) {
    fortio::record_reader in(path);
    return read(in);
  }
  const std::string text = read_whole(path);
  fortio::record_reader in = fortio::record_reader::from_text(text, path);
  auto result = read(in);
  refuse_cut_last_record(path, text);
  return result;
}

} // namespace kiv
