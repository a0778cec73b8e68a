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

// The earliest virtual time at which `ticks` whole ticks have elapsed (the
// smallest t with TicksIn(t) >= ticks).
[[nodiscard]] Nanos TickStart(std::uint64_t ticks);

// The DOS date and time `elapsed` after `start`: whole ticks, then hundredths
// rounded down; the date advances at midnight.
[[nodiscard]] DosDateTime DosTimeAfter(const DosDateTime& start, Nanos elapsed);
// The same, `ticks` whole ticks after `start`.
[[nodiscard]] DosDateTime DosTimeAfterTicks(const DosDateTime& start, std::uint64_t ticks);

[[nodiscard]] bool ValidDate(int year, int month, int day);

}  // namespace bbflash::sim
