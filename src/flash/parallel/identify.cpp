// Identification of a parallel part: the identity wiring first, the permuted
// wiring when the part table does not know what the first read gave.

#include "config/lookups.h"
#include "flash/parallel/part_id.h"
#include "flash/parallel/bus_tables.h"

namespace bbflash::flash {

PartIdentity IdentifyParallelPart(const RomAccess& rom, hw::Window crom, int inverted) {
  PartIdentity r;
  BuildBusTables(rom.bus, 0);
  r.part_id = (inverted != 0 ? ReadPartIdInverted(rom, crom) : ReadPartId(rom, crom));
  if (config::RomPartSize(rom.cfg, r.part_id) == 0) {
    BuildBusTables(rom.bus, 1);
    r.permuted = 1;
    r.part_id = (inverted != 0 ? ReadPartIdInverted(rom, crom) : ReadPartId(rom, crom));
  }
  return r;
}

}  // namespace bbflash::flash
