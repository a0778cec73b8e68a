#pragma once
// The tables and values the configuration fills. The arrays come from the heap
// (the main sequence obtains them); the counts say how many entries are defined.

#include <cstdint>
#include <memory>

#include "config/asic_entry.h"
#include "config/rom_part.h"

namespace bbflash::config {

struct ConfigTables {
  std::unique_ptr<AsicEntry[]> asic;  // MaxAsicEntries records
  std::uint16_t nasic = 0;
  std::unique_ptr<RomPart[]> rom;  // MaxRomParts records
  std::uint16_t nrom = 0;
  std::uint16_t repeat = 1;
  std::uint16_t delay = 1;
};

}  // namespace bbflash::config
