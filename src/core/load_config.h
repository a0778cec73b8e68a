#pragma once
// The run's configuration tables: both requested from the run's heap, then
// filled from its configuration text.

#include "core/run_state.h"

namespace bbflash {

// False, with no table kept, when the heap cannot give both tables.
[[nodiscard]] bool LoadConfigTables(RunState& rs);

}  // namespace bbflash
