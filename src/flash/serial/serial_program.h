#pragma once
// Serial flash erase and program with per-page verification, the lock probe,
// and the lock test the adapter report runs.

#include <cstdint>

#include "core/run_state.h"
#include "flash/serial/serial_controller.h"
#include "hw/window.h"

namespace bbflash::flash {

// Null on success, else a fixed message text (a "write error at %d" text lives
// in the run state).
[[nodiscard]] const char* SerialProgramOpcode(RunState& rs, hw::Window regs, hw::Window crom,
                                              const std::uint8_t* source, std::uint32_t count,
                                              std::uint8_t erase_opcode);
[[nodiscard]] const char* SerialProgramController(RunState& rs, hw::Window regs, hw::Window crom,
                                                  const std::uint8_t* source, std::uint32_t count);

// Null when the flash ignored the probe (locked), else a message text. The flash
// holds what it held before the probe when it returns.
[[nodiscard]] const char* SerialLockProbe(RunState& rs, SerialFamily family, hw::Window regs,
                                          hw::Window crom, const std::uint8_t* copy,
                                          std::uint32_t count);

// 1 locked, 0 not locked or failed, 2 copy buffer not obtained.
int TestSerialRomLocked(RunState& rs, std::uint8_t bn, std::uint8_t dn, std::uint16_t asictype);

}  // namespace bbflash::flash
