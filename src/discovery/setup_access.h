#pragma once
// Opening and closing register and ROM access for one adapter.

#include <cstdint>

#include "config/asic_entry.h"
#include "core/run_state.h"
#include "hw/window.h"

namespace bbflash::discovery {

inline constexpr int AccessClose = 0;
inline constexpr int AccessOpen = 1;

// Open (mode 1): returns null on success and sets *regs and *crom; otherwise
// "Reg mapping error", "Flash not detected", "Rom mapping error" or
// "SetupAccess() fail", with the access left closed (or, for the last, the
// already open access untouched). Close (mode 0): always null.
[[nodiscard]] const char* SetupAccess(RunState& rs, std::uint8_t bn, std::uint8_t dn,
                                      config::AsicEntry* entry, hw::Window* regs,
                                      hw::Window* crom, int mode);

// Apply the entry's wr_en / wr_dis rows; return the number applied.
int ApplyWrEnRows(hw::Window regs, const config::AsicEntry& entry);
int ApplyWrDisRows(hw::Window regs, const config::AsicEntry& entry);

}  // namespace bbflash::discovery
