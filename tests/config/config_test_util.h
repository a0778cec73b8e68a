#pragma once
// Helpers of the configuration tests.

#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "config/config_tables.h"
#include "config/parser.h"

namespace bbflash::config::testing {

inline ConfigTables MakeTables() {
  ConfigTables t;
  t.asic = std::make_unique<AsicEntry[]>(MaxAsicEntries);
  t.rom = std::make_unique<RomPart[]>(MaxRomParts);
  return t;
}

inline ConfigTables Parse(std::string_view text) {
  ConfigTables t = MakeTables();
  ParseConfiguration(text, t);
  return t;
}

inline std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return r;
}

// The first entry of the table whose keyword is of the ROM kind and whose
// id/id_mask match the device ID; -1 when none does.
inline int FirstMatch(const ConfigTables& t, std::uint16_t device_id, bool serial) {
  for (int i = 0; i < t.nasic; ++i) {
    const AsicEntry& e = t.asic[static_cast<std::size_t>(i)];
    const bool entry_serial = Lower(e.keyword.data()) == "asic_sf";
    if (entry_serial == serial && (device_id & e.id_mask) == e.id) {
      return i;
    }
  }
  return -1;
}

}  // namespace bbflash::config::testing
