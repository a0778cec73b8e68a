#pragma once
// The configuration language: keywords, argument texts and the tables they fill.

#include <string_view>

#include "config/config_tables.h"

namespace bbflash::config {

// Appends to the tables (which must hold MaxAsicEntries / MaxRomParts records)
// and sets repeat and delay. Prints nothing; lines it cannot use are passed over.
void ParseConfiguration(std::string_view text, ConfigTables& tables);

}  // namespace bbflash::config
