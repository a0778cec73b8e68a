#pragma once
// bbflash-sim with several boards (more than one --machine, or a directory):
// the inputs and outputs checked, the catalogue run, the table on standard
// output, --result, and one line on standard error.

#include <csignal>

#include "bbflash-sim/options.h"

namespace bbflash::simrun {

// The exit status: 0 when every board ended written or already programmed,
// 1 when any did not, 2 for a usage error or a bad input.
[[nodiscard]] int CatalogueCommand(const Options& o, const volatile std::sig_atomic_t* stop);

}  // namespace bbflash::simrun
