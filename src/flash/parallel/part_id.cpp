#include "flash/parallel/part_id.h"

#include "flash/parallel/bus_cycle.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t IdModeWaitMs = 10;

// One product-ID read: entry command, wait, two reads, exit command, wait.
// The inverted form complements every command address and byte.
std::uint16_t ReadId(const RomAccess& rom, hw::Window crom, bool inverted) {
  const std::uint32_t a1 = inverted ? 0xAAAA : 0x5555;
  const std::uint32_t a2 = inverted ? 0xD555 : 0x2AAA;
  const auto cmd = [inverted](std::uint8_t b) {
    return inverted ? static_cast<std::uint8_t>(~b) : b;
  };
  BusWrite(rom, crom, a1, cmd(0xAA));
  BusWrite(rom, crom, a2, cmd(0x55));
  BusWrite(rom, crom, a1, cmd(0x90));
  rom.hw.WaitMs(IdModeWaitMs);
  const std::uint8_t maker = BusRead(rom, crom, inverted ? 0xFFFF : 0x0000);
  const std::uint8_t device = BusRead(rom, crom, inverted ? 0xFFFE : 0x0001);
  BusWrite(rom, crom, a1, cmd(0xAA));
  BusWrite(rom, crom, a2, cmd(0x55));
  BusWrite(rom, crom, a1, cmd(0xF0));
  rom.hw.WaitMs(IdModeWaitMs);
  return static_cast<std::uint16_t>(device << 8 | maker);
}

}  // namespace

std::uint16_t ReadPartId(const RomAccess& rom, hw::Window crom) { return ReadId(rom, crom, false); }

std::uint16_t ReadPartIdInverted(const RomAccess& rom, hw::Window crom) { return ReadId(rom, crom, true); }

}  // namespace bbflash::flash
