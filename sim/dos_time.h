#pragma once
// The DOS date and time of day on the simulated PC: the machine's start time
// plus the whole timer ticks elapsed (1,193,182 Hz / 65,536 a tick).

#include <cstdint>

#include "hw/dos_clock.h"
#include "sim/machine_config.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

// Whole timer ticks in `elapsed` virtual nanoseconds (exact integer arithmetic).
[[nodiscard]] std::uint64_t TicksIn(Nanos elapsed);

// The DOS date and time `elapsed` after `start`: whole ticks, then hundredths
// rounded down; the date advances at midnight.
[[nodiscard]] DosDateTime DosTimeAfter(const DosDateTime& start, Nanos elapsed);

[[nodiscard]] bool ValidDate(int year, int month, int day);

}  // namespace bbflash::sim
