#pragma once
// Building the bus tables (core/bus_tables.h) for the wiring of a board.

#include "core/bus_tables.h"

namespace bbflash::flash {

// permuted 0: identity wiring; 1: the permuted wiring.
void BuildBusTables(BusTables& tables, int permuted);

}  // namespace bbflash::flash
