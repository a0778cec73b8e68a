#pragma once
// Programming one byte of a byte-mode part at its own window offset.

#include <cstdint>

#include "core/rom_access.h"
#include "hw/window.h"

namespace bbflash::flash {

inline constexpr std::uint32_t ByteTimeoutMs = 500;

// Nothing to do when the window already shows v; otherwise the program prefix,
// v stored untranslated at offset i, and a poll until the window shows v.
// False when more than ByteTimeoutMs passed before a read that still differed.
[[nodiscard]] bool ProgramByte(const RomAccess& rom, hw::Window crom, std::uint32_t i, std::uint8_t v);

}  // namespace bbflash::flash
