#pragma once
// bbflash --list: the adapter listing, read only. The platform runs in its
// read-only mode (every file O_RDONLY, no writable mapping, every write
// refused); on top of that this listing sends no identification command and
// runs no lock probe, so the part and locked columns show "-". After the table:
// what the kernel records of each adapter, who uses it, and whether an update
// could run on this system.

#include <cstdint>
#include <cstdio>
#include <optional>

#include "config/asic_entry.h"
#include "core/run_state.h"
#include "hw/hardware_port.h"
#include "platform/linux/linux_port.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

// The flash-presence test from the register block alone (read only): none
// when the chip has none or the block cannot be mapped. The listing and its
// JSON document both show it.
[[nodiscard]] std::optional<bool> FlashPresent(hw::HardwarePort& hw, const config::AsicEntry& entry, std::uint8_t bn,
                                               std::uint8_t dn);

// `rs` must have its tables (LoadTables) and run on `port`. Returns 0.
int PrintListing(RunState& rs, linuxport::LinuxPort& port, linuxport::Os& os, std::FILE* out);

}  // namespace bbflash::linuxapp
