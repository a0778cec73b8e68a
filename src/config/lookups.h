#pragma once
// Look-ups of a flash part by its ID: the first matching part in table order.

#include <cstdint>

#include "config/config_tables.h"

namespace bbflash::config {

[[nodiscard]] std::uint32_t RomPartSize(const ConfigTables& tables, std::uint16_t id);     // 0 if none
[[nodiscard]] const char* RomPartName(const ConfigTables& tables, std::uint16_t id);       // "" if none
[[nodiscard]] const RomPart* FindRomPart(const ConfigTables& tables, std::uint16_t id);    // null if none

// The ASIC entry at index, or null when the configuration defines no such entry.
[[nodiscard]] AsicEntry* DefinedAsicEntry(ConfigTables& tables, std::uint16_t index);

}  // namespace bbflash::config
