#pragma once
// Logical bus cycles to the flash part through the bus tables in force, and the
// JEDEC command sequences built from them.

#include <cstdint>

#include "core/rom_access.h"
#include "hw/window.h"

namespace bbflash::flash {

// Stores data_out[data] at PhysAddr(addr).
inline void BusWrite(const RomAccess& rom, hw::Window crom, std::uint32_t addr, std::uint8_t data) {
  crom.Write8(PhysAddr(rom.bus, addr), rom.bus.data_out[data]);
}

// data_in of the window byte at PhysAddr(addr).
[[nodiscard]] inline std::uint8_t BusRead(const RomAccess& rom, hw::Window crom, std::uint32_t addr) {
  return rom.bus.data_in[crom.Read8(PhysAddr(rom.bus, addr))];
}

// 0x5555/0xAA, 0x2AAA/0x55, 0x5555/0xA0.
inline void WriteProgramPrefix(const RomAccess& rom, hw::Window crom) {
  BusWrite(rom, crom, 0x5555, 0xAA);
  BusWrite(rom, crom, 0x2AAA, 0x55);
  BusWrite(rom, crom, 0x5555, 0xA0);
}

// The six cycles of the chip erase, back to back.
inline void WriteChipErase(const RomAccess& rom, hw::Window crom) {
  BusWrite(rom, crom, 0x5555, 0xAA);
  BusWrite(rom, crom, 0x2AAA, 0x55);
  BusWrite(rom, crom, 0x5555, 0x80);
  BusWrite(rom, crom, 0x5555, 0xAA);
  BusWrite(rom, crom, 0x2AAA, 0x55);
  BusWrite(rom, crom, 0x5555, 0x10);
}

// The pause between page-load cycles: `delay` clock readings, results unused.
inline void PauseByClock(const RomAccess& rom) {
  for (std::uint32_t k = 0; k < rom.cfg.delay; ++k) (void)rom.hw.ClockMs();
}

}  // namespace bbflash::flash
