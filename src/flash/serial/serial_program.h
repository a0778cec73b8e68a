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

// Writes the complement of the first count bytes without any write enable and
// tells whether the flash ignored it: null (locked), else a message text. copy
// holds the whole window (hw::WindowSize bytes) as read before the probe; when
// the flash took the writes it is put back from copy (the opcode family erases
// and rewrites the whole part, so everything past count is kept too) and
// checked, and the result stays "Serial Flash ROM is not locked."; a restore
// that fails gives SerialProbeRestoreFailed instead.
[[nodiscard]] const char* SerialLockProbe(RunState& rs, std::uint8_t romid, hw::Window regs,
                                          hw::Window crom, const std::uint8_t* copy,
                                          std::uint32_t count);
inline constexpr const char* SerialProbeRestoreFailed =
    "Serial Flash ROM contents not restored after lock test";

// 1 locked, 0 not locked or failed, 2 copy buffer not obtained.
[[nodiscard]] int TestSerialRomLocked(RunState& rs, std::uint8_t bn, std::uint8_t dn, std::uint16_t asictype);

}  // namespace bbflash::flash
