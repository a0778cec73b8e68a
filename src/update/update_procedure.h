#pragma once
// Bringing adapter 0's video BIOS up to the carried image.

#include "core/run_state.h"

namespace bbflash::update {

// 0 written and verified, 1 failed or refused, 2 already programmed,
// 3 access could not be opened (or, serial, no serial flash detected).
[[nodiscard]] int UpdateProcedure(RunState& rs, const char* adapter, const char* image_name,
                                  const char* reboot, int write_mode);

}  // namespace bbflash::update
