#include "flash/parallel/part_id.h"

#include "flash/parallel/bus_cycle.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t IdModeWaitMs = 10;

// One product-ID read: entry command, wait, two reads, exit command, wait.
// The inverted form complements every command address and byte.
std::uint16_t ReadId(RunState& rs, hw::Window crom, bool inverted) {
  const std::uint32_t a1 = inverted ? 0xAAAA : 0x5555;
  const std::uint32_t a2 = inverted ? 0xD555 : 0x2AAA;
  const auto cmd = [inverted](std::uint8_t b) {
    return inverted ? static_cast<std::uint8_t>(~b) : b;
  };
  BusWrite(rs, crom, a1, cmd(0xAA));
  BusWrite(rs, crom, a2, cmd(0x55));
  BusWrite(rs, crom, a1, cmd(0x90));
  rs.hw.WaitMs(IdModeWaitMs);
  const std::uint8_t maker = BusRead(rs, crom, inverted ? 0xFFFF : 0x0000);
  const std::uint8_t device = BusRead(rs, crom, inverted ? 0xFFFE : 0x0001);
  BusWrite(rs, crom, a1, cmd(0xAA));
  BusWrite(rs, crom, a2, cmd(0x55));
  BusWrite(rs, crom, a1, cmd(0xF0));
  rs.hw.WaitMs(IdModeWaitMs);
  return static_cast<std::uint16_t>(device << 8 | maker);
}

}  // namespace

std::uint16_t ReadPartId(RunState& rs, hw::Window crom) { return ReadId(rs, crom, false); }

std::uint16_t ReadPartIdInverted(RunState& rs, hw::Window crom) { return ReadId(rs, crom, true); }

}  // namespace bbflash::flash
