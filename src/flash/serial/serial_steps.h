#pragma once
// The building blocks every serial routine is made of: issuing a command,
// waiting for the controller, reading the flash status and waiting for the
// flash. Each register and window access here is one device access, made in
// the order written.

#include <cstdint>

#include "core/rom_access.h"
#include "flash/serial/serial_controller.h"
#include "hw/window.h"

namespace bbflash::flash {

// SerialControl values.
inline constexpr std::uint32_t ControlNormal = 0x09000000;
inline constexpr std::uint32_t ControlCommand1 = 0x09000001;
inline constexpr std::uint32_t ControlCommand2 = 0x09000002;
inline constexpr std::uint32_t ControlStatus = 0x09000010;
inline constexpr std::uint32_t ControlPage256 = 0x09FF0200;
inline constexpr std::uint32_t ControlPage128 = 0x097F0200;

// Opcodes of the opcode family (bits 16-23 of SerialCommand).
inline constexpr std::uint8_t OpWriteEnable = 0x06;
inline constexpr std::uint8_t OpWriteDisable = 0x04;
inline constexpr std::uint8_t OpReadStatus = 0x05;

// The byte whose bits 0 and 4 mirror SerialControl's busy bits 8 and 12.
inline constexpr std::uint32_t SerialBusyByte = 0x1C1;
inline constexpr std::uint8_t SerialBusyMask = 0x11;
// The register byte whose bit 7 brackets every serial run.
inline constexpr std::uint32_t SerialRunByte = 0x30;

// What a family's status byte means and how it programs a page.
struct SerialFamilyTraits {
  std::uint8_t busy_bit;
  std::uint8_t write_enabled_bit;
  std::uint32_t page_control;
  std::uint32_t page_size;
};
[[nodiscard]] const SerialFamilyTraits& TraitsOf(SerialFamily family);

// One serial operation's view of the controller: what the open access lends
// (held by value: a link never outlives what it borrows), the windows it
// works through, and S, the SerialCommand value saved at the start (opcode
// family).
struct SerialLink {
  RomAccess rom;
  SerialFamily family;
  hw::Window regs;
  hw::Window crom;
  std::uint32_t saved_command = 0;
};

// Opens a link; for the opcode family this reads SerialCommand once (S).
[[nodiscard]] SerialLink OpenLink(const RomAccess& rom, SerialFamily family, hw::Window regs,
                                  hw::Window crom);

// SerialCommand = S.
void RestoreCommand(const SerialLink& link);
// Control value, then (opcode family) S with the opcode in bits 16-23, then a
// write of 0 to byte 0 of the window.
void IssueCommand(const SerialLink& link, std::uint32_t control, std::uint8_t opcode);
// True while SerialControl shows the controller shifting.
[[nodiscard]] bool ControllerBusy(hw::Window regs);
// False when the controller was still busy after more than limit_ms.
[[nodiscard]] bool WaitControllerIdle(const SerialLink& link, std::uint32_t limit_ms);
// The flash status byte (opcode family: READ STATUS through SerialCommand; the
// opcode stays there).
[[nodiscard]] std::uint8_t ReadStatus(const SerialLink& link);
// False when the flash was still busy after more than limit_ms; the opcode
// family then has SerialCommand back at S.
[[nodiscard]] bool WaitFlashReady(const SerialLink& link, std::uint32_t limit_ms);
// Back to normal mode after a transaction: (opcode family: SerialCommand = S,)
// SerialControl = 0x09000000.
void EndTransaction(const SerialLink& link);
// Starts a page program and stores the page's bytes at their window offsets,
// in ascending order; complement stores the bitwise complement instead.
void WritePage(const SerialLink& link, std::uint32_t offset, const std::uint8_t* data,
               bool complement);

// Bit 7 of the register byte at 0x30, set before and cleared after serial work
// (a read-modify-write of that byte).
void SetSerialRunBit(hw::Window regs);
void ClearSerialRunBit(hw::Window regs);

// The strap nibble of the open access (bits 20-23 of register 0xE4).
[[nodiscard]] std::uint8_t StrapRomId(hw::Window regs);

}  // namespace bbflash::flash
