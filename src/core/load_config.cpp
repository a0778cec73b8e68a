#include "core/load_config.h"

#include <utility>

#include "config/parser.h"

namespace bbflash {

bool LoadConfigTables(RunState& rs) {
  // Both tables are requested before either is checked.
  auto asic = rs.heap.Obtain<config::AsicEntry>(config::MaxAsicEntries);
  auto rom = rs.heap.Obtain<config::RomPart>(config::MaxRomParts);
  if (!asic || !rom) return false;  // whichever table was obtained is released here
  rs.cfg.asic = std::move(asic);
  rs.cfg.rom = std::move(rom);
  rs.cfg.nasic = 0;
  rs.cfg.nrom = 0;
  config::ParseConfiguration(rs.config_text, rs.cfg);
  return true;
}

}  // namespace bbflash
