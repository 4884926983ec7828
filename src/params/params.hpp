// Parameters: static and dynamic parameter files, output-redshift table.
#pragma once
#include "state/kiv_h.hpp"

namespace kiv {

// Start-up read of both parameter files on pe0, echo, broadcast, limits.
void read_params(kiv_h& s);
// Re-read of the steerable parameters before every step (collective).
void inpar_dyn(kiv_h& s);
// Read, sort and merge the output-redshift table (collective). At start-up a bad
// file is fatal; before a step a bad file keeps the previous table with a warning.
void read_redsh(kiv_h& s, bool startup);

} // namespace kiv
