// Placeholder until body I/O lands.
#include "io/io.hpp"
namespace kiv {
std::string body_file_name(const kiv_h& st, int step) { return st.ibodfile.trim() + std::to_string(step); }
void read_b_asc(kiv_h&) {}
void read_b_bin(kiv_h&) {}
void wr_native(kiv_h&, int64_t) {}
void write_b_asc(kiv_h&) {}
void write_b_bin(kiv_h&) {}
void out_32(kiv_h&) {}
void read_s_bin(kiv_h&) {}
}
