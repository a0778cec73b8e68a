#pragma once
// The adapter listing printed at start.

#include <cstdint>

#include "core/run_state.h"

namespace bbflash::discovery {

// What the report returns when adapters were found but none is active: no
// adapter number, and not the "not needed" result of the main sequence.
inline constexpr std::uint16_t NoActiveAdapter = 0xFFFF;

// Returns 1 when no adapter was found, otherwise the number of the (last)
// active adapter, or NoActiveAdapter.
[[nodiscard]] std::uint16_t ReportAdapters(RunState& rs);

}  // namespace bbflash::discovery
