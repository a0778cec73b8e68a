// Identification of a parallel part: the identity wiring first, the permuted
// wiring when the part table does not know what the first read gave.

#include "config/lookups.h"
#include "flash/parallel/part_id.h"

namespace bbflash::flash {

PartIdentity IdentifyParallelPart(RunState& rs, hw::Window crom, int inverted) {
  PartIdentity r;
  BuildBusTables(rs.bus, 0);
  r.part_id = (inverted != 0 ? ReadPartIdInverted(rs, crom) : ReadPartId(rs, crom));
  if (config::RomPartSize(rs.cfg, r.part_id) == 0) {
    BuildBusTables(rs.bus, 1);
    r.permuted = 1;
    r.part_id = (inverted != 0 ? ReadPartIdInverted(rs, crom) : ReadPartId(rs, crom));
  }
  return r;
}

}  // namespace bbflash::flash
