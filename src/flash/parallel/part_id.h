#pragma once
// JEDEC product-ID reads of a parallel flash part through the bus tables.

#include <cstdint>
#include <vector>

#include "config/config_tables.h"
#include "core/run_state.h"
#include "hw/window.h"

namespace bbflash::flash {

// Device code << 8 | maker code.
[[nodiscard]] std::uint16_t ReadPartId(RunState& rs, hw::Window crom);
[[nodiscard]] std::uint16_t ReadPartIdInverted(RunState& rs, hw::Window crom);

struct PartIdentity {
  std::uint16_t part_id = 0;
  int permuted = 0;
};

// Identity wiring first, then the permuted wiring when the part is unknown; the
// tables of the last read stay in rs.bus.
[[nodiscard]] PartIdentity IdentifyParallelPart(RunState& rs, hw::Window crom, int inverted);

// The window offsets below `length` that the identification's command cycles
// (plain and inverted, through either bus table) can change, whatever the
// part turns out to be. A part that takes plain writes takes each cycle as a
// page load and the page comes back holding what was loaded and undefined
// bytes; the page is the part's, so with the permuted wiring it lies scattered
// through its 64 KB block, and a part smaller than the window repeats there.
// Taken over both wirings, a page as large as any part's (at least 256 bytes)
// and a part as small as any (at most 32 KB). Everything else reads afterwards
// as it did before.
[[nodiscard]] std::vector<bool> IdentificationReach(const config::ConfigTables& cfg, std::uint32_t length);

}  // namespace bbflash::flash
