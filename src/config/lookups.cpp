/*
 * Looks up flash parts by a linear search over the first nrom records. The size and name look-ups
 * wrap FindRomPart and return 0 or "" when no part has the ID.
 */
#include "config/lookups.h"

namespace bbflash::config {

const RomPart* FindRomPart(const ConfigTables& tables, std::uint16_t id) {
  for (std::uint16_t i = 0; i < tables.nrom; ++i) {
    if (tables.rom[i].id == id) {
      return &tables.rom[i];
    }
  }
  return nullptr;
}

std::uint32_t RomPartSize(const ConfigTables& tables, std::uint16_t id) {
  const RomPart* p = FindRomPart(tables, id);
  return p != nullptr ? p->size : 0;
}

const char* RomPartName(const ConfigTables& tables, std::uint16_t id) {
  const RomPart* p = FindRomPart(tables, id);
  return p != nullptr ? p->part_no.data() : "";
}

AsicEntry* DefinedAsicEntry(ConfigTables& tables, std::uint16_t index) {
  // Returns null both when the table was never allocated and when the index lies past the defined
  // entries.
  if (!tables.asic || index >= tables.nasic) return nullptr;
  return &tables.asic[index];
}

}  // namespace bbflash::config
