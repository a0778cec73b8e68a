/*
 * Issues the write-disable command to the serial controller and confirms it by reading the status
 * register, retrying until the write-enabled bit clears or a second passes.
 */
#include "flash/serial/serial_controller.h"

#include "flash/serial/serial_steps.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t WriteDisableLimitMs = 1000;

}  // namespace

void SerialSetReadMode(hw::Window regs) { regs.Write32(SerialControl, ControlNormal); }

const char* SerialWriteDisable(const RomAccess& rom, SerialFamily family, hw::Window regs,
                               hw::Window crom) {
  const SerialLink link = OpenLink(rom, family, regs, crom);
  const bool opcode = family == SerialFamily::OpcodeFamily;
  const std::uint8_t write_enabled = TraitsOf(family).write_enabled_bit;
  // t_all starts before the first command, so the one-second limit covers all retries together.
  const std::uint32_t t_all = rom.hw.ClockMs();
  for (;;) {
    IssueCommand(link, ControlCommand2, OpWriteDisable);
    if (!WaitControllerIdle(link, WriteDisableLimitMs)) {
      // The opcode family gets its command restored after the command and after the status read,
      // also on this timeout path.
      if (opcode) RestoreCommand(link);
      return "timeout : not idle after write disable";
    }
    if (opcode) RestoreCommand(link);
    const std::uint8_t status = ReadStatus(link);
    if (opcode) RestoreCommand(link);
    if ((status & write_enabled) == 0) {
      EndTransaction(link);
      return nullptr;
    }
    // The flag is still set: send the command again until the time is up.
    if (rom.hw.ClockMs() - t_all > WriteDisableLimitMs) return "READ_STATUS 2 not responding";
  }
}

}  // namespace bbflash::flash
