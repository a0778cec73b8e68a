#pragma once
// The serial-ROM path of the update.

#include "core/run_state.h"

namespace bbflash::update {

[[nodiscard]] int UpdateSerialRom(RunState& rs, int adapter);

}  // namespace bbflash::update
