#pragma once
// The display chip's serial flash controller: registers, command families and
// the building blocks every serial routine shares.

#include <cstdint>

#include "core/rom_access.h"
#include "hw/window.h"

namespace bbflash::flash {

inline constexpr std::uint32_t SerialControl = 0x1C0;
inline constexpr std::uint32_t SerialCommand = 0x1C4;

enum class SerialFamily { OpcodeFamily, ControllerFamily };

// Family, page size and erase opcode by romid, as one table.
[[nodiscard]] SerialFamily SerialFamilyOf(std::uint8_t romid);
[[nodiscard]] std::uint8_t SerialEraseOpcode(std::uint8_t romid);  // 0x62, 0xC7, or 0 (controller family)

// SerialControl = 0x09000000.
void SerialSetReadMode(hw::Window regs);
// Null on success, else "timeout : not idle after write disable" or
// "READ_STATUS 2 not responding".
[[nodiscard]] const char* SerialWriteDisable(const RomAccess& rom, SerialFamily family, hw::Window regs,
                                             hw::Window crom);

}  // namespace bbflash::flash
