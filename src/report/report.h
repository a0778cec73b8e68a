#pragma once
// The adapter listing printed at start.

#include <cstdint>

#include "core/run_state.h"

namespace bbflash::report {

// What the report returns when adapters were found but none is active: no
// adapter number, and not the "not needed" result of the main sequence.
inline constexpr std::uint16_t NoActiveAdapter = 0xFFFF;

// Returns 1 when no adapter was found, otherwise the number of the (last)
// active adapter, or NoActiveAdapter.
[[nodiscard]] std::uint16_t ReportAdapters(RunState& rs);

// The lock test of the serial flash of adapter bn/dn, with the access opened
// and closed around it: 1 locked, 0 not locked or failed, 2 copy buffer not
// obtained, -1 not probed (its recovery record could not be made).
// unrestored, when given, receives the number of bytes the probe changed and
// could not put back.
[[nodiscard]] int TestSerialRomLocked(RunState& rs, std::uint8_t bn, std::uint8_t dn, std::uint16_t asictype,
                                      std::uint32_t* unrestored = nullptr);

}  // namespace bbflash::report
