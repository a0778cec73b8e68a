#pragma once
// The adapter registers the updater's access setup may change on a chip, from
// the built-in configuration: what the platform reads when it maps a register
// block, so that a run ended while the block is open puts them back.

#include <cstdint>
#include <functional>
#include <vector>

namespace bbflash::linuxapp {

// For a device ID: the register offsets of every configuration entry that
// matches it (a chip has a serial and a parallel entry; which one the updater
// takes depends on its ROM strap): their init_reg, wr_en and wr_dis rows, and
// 0x30, whose bits the serial path and the serial ROM gate change. Empty when
// no entry matches.
[[nodiscard]] std::function<std::vector<std::uint32_t>(std::uint16_t device_id)> SetupRegistersOfBuiltinConfig();

}  // namespace bbflash::linuxapp
