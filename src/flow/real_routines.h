#pragma once
// Wires the real adapter report and update procedure into a run state. Kept
// apart from the main sequence so that its tests link without them.

#include "core/run_state.h"

namespace bbflash::flow {

void UseRealRoutines(RunState& rs);

}  // namespace bbflash::flow
