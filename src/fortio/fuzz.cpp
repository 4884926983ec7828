// Entry point for fuzzing the formatted-record layer with arbitrary bytes.
#include <stdexcept>

#include "fortio/fortio.hpp"

namespace kiv::fortio {

// Each stage has its own try block, so a documented exception in one does not keep the later ones
// from running, while any other exception escapes to the caller.
int fuzz_one(const uint8_t* data, std::size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  std::size_t nl = all.find('\n');
  std::string fmt = all.substr(0, nl);
  // Without a line feed the whole input is the format and the reader sees an empty text.
  std::string rest = nl == std::string::npos ? std::string() : all.substr(nl + 1);

  try {
    (void)format(fmt, {"text", 12345, -0.0, 1.5e300, 2.5f, true, 0.125, -7});
  } catch (const std::invalid_argument&) {
  }
  int32_t i32 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  float f32 = 0;
  bool b = false;
  char c = 0;
  std::string str;
  try {
    // The loop ends because each read() takes at least one record or throws.
    record_reader r = record_reader::from_text(rest, "fuzz");
    while (!r.at_end()) r.read(fmt, {&i32, &f64, &str, &f32, &i64, &b, &c});
  } catch (const read_error&) {
  } catch (const std::invalid_argument&) {
  }
  try {
    double v[4];
    record_reader r = record_reader::from_text(rest, "fuzz");
    r.read_list(v);
  } catch (const read_error&) {
  }
  for (int d : {0, 3, 15}) {
    try {
      (void)read_F(rest.substr(0, 40), d);
    } catch (const read_error&) {
    }
  }
  // 25 characters can hold more digits than an int64_t, so the range check is within reach.
  try {
    (void)read_I(rest.substr(0, 25));
  } catch (const read_error&) {
  }
  try {
    (void)read_L(rest.substr(0, 8));
  } catch (const read_error&) {
  }
  return 0;
}

} // namespace kiv::fortio
