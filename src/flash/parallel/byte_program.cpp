/*
 * Programs one byte through the program prefix, then polls the window until the byte reads back or
 * the timeout passes.
 */
#include "flash/parallel/byte_program.h"

#include "flash/parallel/bus_cycle.h"

namespace bbflash::flash {

bool ProgramByte(const RomAccess& rom, hw::Window crom, std::uint32_t i, std::uint8_t v) {
  if (crom.Read8(i) == v) return true;
  WriteProgramPrefix(rom, crom);
  crom.Write8(i, v);
  const std::uint32_t t = rom.hw.ClockMs();
  for (;;) {
    const std::uint32_t now = rom.hw.ClockMs();
    if (crom.Read8(i) == v) return true;
    // Unsigned subtraction keeps the elapsed time right across a clock wraparound.
    if (now - t > ByteTimeoutMs) return false;
  }
}

}  // namespace bbflash::flash
