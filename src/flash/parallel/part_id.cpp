#include "flash/parallel/part_id.h"

#include <algorithm>
#include <array>
#include <vector>

#include "flash/parallel/bus_cycle.h"
#include "flash/parallel/bus_tables.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t IdModeWaitMs = 10;
// The two unlock addresses of the plain read, then of the inverted one.
constexpr std::uint32_t UnlockAddress[2][2] = {{0x5555, 0x2AAA}, {0xAAAA, 0xD555}};

// One product-ID read: entry command, wait, two reads, exit command, wait.
// The inverted form complements every command address and byte.
std::uint16_t ReadId(const RomAccess& rom, hw::Window crom, bool inverted) {
  const std::uint32_t a1 = UnlockAddress[inverted ? 1 : 0][0];
  const std::uint32_t a2 = UnlockAddress[inverted ? 1 : 0][1];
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

std::vector<bool> IdentificationReach(const config::ConfigTables& cfg, std::uint32_t length) {
  // The largest page and the smallest part, as powers of two.
  std::uint32_t page = 256;
  std::uint32_t part = 0x8000;
  for (std::uint16_t i = 0; i < cfg.nrom && cfg.rom; ++i) {
    const config::RomPart& p = cfg.rom[i];
    if (p.seg_size > 0) page = std::max(page, static_cast<std::uint32_t>(p.seg_size));
    if (p.size > 0) part = std::min(part, p.size);
  }
  std::uint32_t page_p2 = 1;
  while (page_p2 < page && page_p2 < 0x10000) page_p2 <<= 1;
  std::uint32_t part_p2 = 1;
  while (part_p2 * 2 <= part) part_p2 <<= 1;
  const std::uint32_t pages_in_part = std::max<std::uint32_t>(part_p2 / page_p2, 1);

  // The part's page at window offset w under either wiring: straight, or the
  // logical address the permuted tables present at w (within its block).
  BusTables permuted;
  BuildBusTables(permuted, 1);
  std::vector<std::uint16_t> unpermute(0x10000);
  for (std::uint32_t a = 0; a < 0x10000; ++a) unpermute[PhysAddr(permuted, a)] = static_cast<std::uint16_t>(a);
  unsigned page_shift = 0;
  while ((1u << page_shift) < page_p2) ++page_shift;
  const std::uint32_t page_mask = pages_in_part - 1;  // both are powers of two
  const auto page_of = [&](int wiring, std::uint32_t w) {
    const std::uint32_t address = wiring == 0 ? w : (unpermute[w & 0xFFFF] | (w & ~0xFFFFu));
    return (address >> page_shift) & page_mask;
  };

  // The pages the cycles land in: every unlock address through either table.
  std::array<std::vector<std::uint8_t>, 2> hit = {std::vector<std::uint8_t>(pages_in_part, 0),
                                                  std::vector<std::uint8_t>(pages_in_part, 0)};
  for (int tables = 0; tables < 2; ++tables) {
    BusTables t;
    BuildBusTables(t, tables);
    for (const auto& read : UnlockAddress) {
      for (const std::uint32_t a : read) {
        for (int wiring = 0; wiring < 2; ++wiring) hit[wiring][page_of(wiring, PhysAddr(t, a))] = 1;
      }
    }
  }
  std::vector<bool> reach(length, false);
  for (std::uint32_t w = 0; w < length; ++w) {
    if (hit[0][page_of(0, w)] != 0 || hit[1][page_of(1, w)] != 0) reach[w] = true;
  }
  return reach;
}

}  // namespace bbflash::flash
