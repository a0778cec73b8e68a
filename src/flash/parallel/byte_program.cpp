#include "flash/parallel/byte_program.h"

#include "flash/parallel/bus_cycle.h"

namespace bbflash::flash {

bool ProgramByte(RunState& rs, hw::Window crom, std::uint32_t i, std::uint8_t v) {
  if (crom.Read8(i) == v) return true;
  WriteProgramPrefix(rs, crom);
  crom.Write8(i, v);
  const std::uint32_t t = rs.hw.ClockMs();
  for (;;) {
    const std::uint32_t now = rs.hw.ClockMs();
    if (crom.Read8(i) == v) return true;
    if (now - t > ByteTimeoutMs) return false;
  }
}

}  // namespace bbflash::flash
