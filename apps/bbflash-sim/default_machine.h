#pragma once
// The machine bbflash-sim runs on when no machine file is given (the same as
// examples/default.toml): a parallel-ROM board holding an older BIOS as the
// active adapter 0, and a serial-ROM board as adapter 1.

#include "sim/machine_config.h"

namespace bbflash::simrun {

[[nodiscard]] sim::MachineConfig DefaultMachine();

}  // namespace bbflash::simrun
