#pragma once
// How far the flash write has got, for a platform that shows it (the Linux
// program on a terminal). The write loops report through the run state; when no
// one listens nothing happens, and nothing is ever printed to the console.

#include <cstdint>
#include <functional>

namespace bbflash {

enum class ProgressPhase : std::uint8_t { Erase, Write, Verify };

// done and total are bytes of the phase.
using ProgressFn = std::function<void(ProgressPhase phase, std::uint32_t done, std::uint32_t total)>;

}  // namespace bbflash
