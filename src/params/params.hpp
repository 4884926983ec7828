// Parameters: static and dynamic parameter files, output-redshift table.
#pragma once
#include <string>

#include "state/kiv_h.hpp"

namespace kiv {

// Start-up read of both parameter files on pe0, echo, broadcast, limits.
void read_params(kiv_h& s);
// Re-read of the steerable parameters before every step (collective).
void inpar_dyn(kiv_h& s);
// Read, sort and merge the output-redshift table (collective). At start-up a bad
// file is fatal; before a step a bad file keeps the previous table with a warning.
void read_redsh(kiv_h& s, bool startup);

// The refusal of a step number below 0 in record 2 of the dynamic file, from
// "record", or empty for a usable step: such a run would be neither a fresh start
// (step 0) nor a restart, and would skip both the first half drift and the restored
// lead. Shared by the parameter reads and the checkpoint's re-read of the file.
std::string negative_step(int32_t step);

// Columns 11 to 10 + width of a parameter record, padded with blanks: the text of the
// value after the record's 10-column label, as the file holds it.
std::string value_field(const std::string& record, int width);

// The expansion factor of output redshift z_o, in single precision as the outputs are
// held: the step control lands the step on its time.
inline float output_a(float z_o) { return 1.0f / (1.0f + z_o); }

// True when redshift z is at or past output z_o. A step that landed on the output
// leaves z a rounding error above or below z_o (the landing time comes from the
// single-precision expansion factor, and z from that time, or from its 15-decimal
// record at a restart), so an expansion factor within 1e-12 of the output's counts.
// The step control lands every step that ends that close to an output on it, so
// an output reached in this sense has been written.
inline bool output_reached(double z, float z_o) {
  return z <= double(z_o) || 1.0 / (1.0 + z) >= double(output_a(z_o)) * (1.0 - 1e-12);
}

} // namespace kiv
