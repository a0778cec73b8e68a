#pragma once
// The PCI scan that fills the adapter table, and the small per-adapter probes.

#include <cstdint>

#include "config/config_tables.h"
#include "core/adapter_table.h"
#include "core/discovery_state.h"
#include "hw/hardware_port.h"
#include "hw/window.h"

namespace bbflash::discovery {

// Buses 0-7, devices 0-31, function 0: fills the adapter table and the
// ROM-type flag of `found`; returns na.
std::uint16_t ScanAdapters(hw::HardwarePort& hw, const config::ConfigTables& cfg, DiscoveryState& found);

// The ROM-type strap nibble (bits 20-23 of register 0xE4).
[[nodiscard]] std::uint8_t ReadRomId(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn);
[[nodiscard]] std::uint8_t ReadRomId(hw::Window regs);

// 1 for "No ROM" or "Parallel", 0 for a serial ROM (the run keeps it as
// rom_is_parallel).
[[nodiscard]] std::uint32_t ReadRomType(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn);

// True for the maker's VGA device with I/O and memory decoding on; the device
// ID it reads goes to last_dev_id.
bool IsActiveAdapter(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn, std::uint16_t& last_dev_id);

// The chip's device ID, revision and the revision its I/O port shows.
[[nodiscard]] ChipRevision ReadChipRevision(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn);

[[nodiscard]] std::uint32_t SerialRomSize(std::uint8_t romid);
[[nodiscard]] const char* RomTypeName(std::uint8_t romid);  // RomTypeNames[romid & 15]
// True when RomTypeNames gives "No ROM" or "Parallel".
[[nodiscard]] bool RomTypeIsParallelOrNone(std::uint8_t romid);
// True when RomTypeNames gives "Parallel".
[[nodiscard]] bool RomTypeIsParallel(std::uint8_t romid);

}  // namespace bbflash::discovery
