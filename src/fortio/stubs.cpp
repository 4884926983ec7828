// Placeholder until the formatted-record layer lands.
#include "fortio/fortio.hpp"
namespace kiv::fortio {
// Ignores the format and the items, so the result is empty for every input.
std::string format(std::string_view, std::initializer_list<item>) { return {}; }
std::string format(std::string_view, const std::vector<item>&) { return {}; }
std::string list(std::initializer_list<item>) { return {}; }
std::string list(const std::vector<item>&) { return {}; }
// Takes the path by value and moves it into path_; no file is opened here.
record_reader::record_reader(std::string path) : path_(std::move(path)) {}
record_reader::~record_reader() {}
// Writes to no target, so each keeps the value it held before the call.
void record_reader::read(std::string_view, std::initializer_list<target>) {}
void record_reader::read_list(std::span<double>) {}
// Agrees with next_record, which returns false and leaves its string unchanged.
bool record_reader::at_end() { return true; }
bool record_reader::next_record(std::string&) { return false; }
int64_t read_I(std::string_view, std::string_view, int, int) { return 0; }
double read_F(std::string_view, int, std::string_view, int, int) { return 0; }
bool read_L(std::string_view, std::string_view, int, int) { return false; }
}
