#pragma once
// The register bit that lets ROM-window writes reach a parallel part.

#include <cstdint>

#include "hw/window.h"

namespace bbflash::flash {

inline constexpr std::uint32_t RomWriteReg = 0x30;  // bit 7: ROM writes reach the part
inline constexpr std::uint8_t RomWriteBit = 0x80;

// Sets or clears the bit, leaving the rest of the register byte as it reads.
inline void SetRomWriteBit(hw::Window regs, bool on) {
  const std::uint8_t v = regs.Read8(RomWriteReg);
  regs.Write8(RomWriteReg, static_cast<std::uint8_t>(on ? (v | RomWriteBit) : (v & ~RomWriteBit)));
}

}  // namespace bbflash::flash
