#pragma once
// JEDEC product-ID reads of a parallel flash part through the bus tables.

#include <cstdint>

#include "core/rom_access.h"
#include "hw/window.h"

namespace bbflash::flash {

// Device code << 8 | maker code.
[[nodiscard]] std::uint16_t ReadPartId(const RomAccess& rom, hw::Window crom);
[[nodiscard]] std::uint16_t ReadPartIdInverted(const RomAccess& rom, hw::Window crom);

struct PartIdentity {
  std::uint16_t part_id = 0;
  int permuted = 0;
};

// Identity wiring first, then the permuted wiring when the part is unknown; the
// tables of the last read stay in rom.bus.
[[nodiscard]] PartIdentity IdentifyParallelPart(const RomAccess& rom, hw::Window crom, int inverted);

}  // namespace bbflash::flash
