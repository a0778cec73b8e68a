#pragma once
// The adapter listing printed at start.

#include <cstdint>

#include "core/run_state.h"

namespace bbflash::discovery {

// Returns 1 when no adapter was found, otherwise the number of the active adapter.
std::uint16_t ReportAdapters(RunState& rs);

}  // namespace bbflash::discovery
