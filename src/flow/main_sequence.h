#pragma once
// One run of the updater, from the privilege check to the restart.

#include "core/run_state.h"

namespace bbflash::flow {

// Returns the exit status (when the restart comes back, or on a refusal).
[[nodiscard]] int RunMainSequence(RunState& rs, int argc, const char* const* argv);

}  // namespace bbflash::flow
