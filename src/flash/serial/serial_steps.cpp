/*
 * Runs the serial flash steps through two windows, the controller registers and the ROM window;
 * per-family traits pick the busy and write-enabled status bits, the page control value and the
 * page size. A routine opens a link, which saves SerialCommand for the opcode family only. It then
 * issues commands and waits on the controller or the flash. EndTransaction puts the saved command
 * back and returns control to normal mode. Opcode-family steps place their opcode in bits 16-23
 * and keep the saved command's low 16 bits.
 */
#include "flash/serial/serial_steps.h"

namespace bbflash::flash {
namespace {

// Opcode family: status bit 0 means busy, bit 1 write enabled; pages of 128 bytes.
constexpr SerialFamilyTraits OpcodeTraits{0x01, 0x02, ControlPage128, 128};
constexpr SerialFamilyTraits ControllerTraits{0x80, 0x10, ControlPage256, 256};

}  // namespace

const SerialFamilyTraits& TraitsOf(SerialFamily family) {
  return family == SerialFamily::OpcodeFamily ? OpcodeTraits : ControllerTraits;
}

SerialLink OpenLink(const RomAccess& rom, SerialFamily family, hw::Window regs, hw::Window crom) {
  // The controller family leaves saved_command at 0, since only opcode-family steps use it.
  SerialLink link{rom, family, regs, crom, 0};
  if (family == SerialFamily::OpcodeFamily) link.saved_command = regs.Read32(SerialCommand);
  return link;
}

void RestoreCommand(const SerialLink& link) { link.regs.Write32(SerialCommand, link.saved_command); }

void IssueCommand(const SerialLink& link, std::uint32_t control, std::uint8_t opcode) {
  link.regs.Write32(SerialControl, control);
  if (link.family == SerialFamily::OpcodeFamily) {
    link.regs.Write32(SerialCommand,
                      (link.saved_command & 0xFFFFu) | (std::uint32_t{opcode} << 16));
  }
  link.crom.Write8(0, 0);
}

bool ControllerBusy(hw::Window regs) {
  return (regs.Read8(SerialBusyByte) & SerialBusyMask) != 0;
}

bool WaitControllerIdle(const SerialLink& link, std::uint32_t limit_ms) {
  const std::uint32_t t = link.rom.hw.ClockMs();
  while (ControllerBusy(link.regs)) {
    // The unsigned difference must exceed limit_ms: with a start of 100 and a limit of 10, the
    // first reading of 111 or later gives up.
    if (link.rom.hw.ClockMs() - t > limit_ms) return false;
  }
  return true;
}

std::uint8_t ReadStatus(const SerialLink& link) {
  link.regs.Write32(SerialControl, ControlStatus);
  if (link.family == SerialFamily::OpcodeFamily) {
    link.regs.Write32(SerialCommand,
                      (link.saved_command & 0xFFFFu) | (std::uint32_t{OpReadStatus} << 16));
  }
  return link.crom.Read8(0);
}

bool WaitFlashReady(const SerialLink& link, std::uint32_t limit_ms) {
  const std::uint8_t busy = TraitsOf(link.family).busy_bit;
  const std::uint32_t t = link.rom.hw.ClockMs();
  std::uint8_t status = ReadStatus(link);
  while ((status & busy) != 0) {
    if (link.rom.hw.ClockMs() - t > limit_ms) {
      // On success SerialCommand still holds READ STATUS; EndTransaction puts S back.
      if (link.family == SerialFamily::OpcodeFamily) RestoreCommand(link);
      return false;
    }
    // SerialCommand keeps the READ STATUS opcode meanwhile.
    link.regs.Write32(SerialControl, ControlStatus);
    status = link.crom.Read8(0);
  }
  return true;
}

void EndTransaction(const SerialLink& link) {
  if (link.family == SerialFamily::OpcodeFamily) RestoreCommand(link);
  link.regs.Write32(SerialControl, ControlNormal);
}

void WritePage(const SerialLink& link, std::uint32_t offset, const std::uint8_t* data,
               bool complement) {
  const SerialFamilyTraits& traits = TraitsOf(link.family);
  link.regs.Write32(SerialControl, traits.page_control);
  for (std::uint32_t k = 0; k < traits.page_size; ++k) {
    // data is indexed by window offset, so it is the whole image: offset 256 with a 128-byte page
    // reads data[256..383].
    const std::uint8_t b = data[offset + k];
    link.crom.Write8(offset + k, complement ? static_cast<std::uint8_t>(~b) : b);
  }
}

void SetSerialRunBit(hw::Window regs) {
  // A read-modify-write, so the byte's other bits are kept.
  regs.Write8(SerialRunByte, static_cast<std::uint8_t>(regs.Read8(SerialRunByte) | 0x80u));
}

void ClearSerialRunBit(hw::Window regs) {
  regs.Write8(SerialRunByte, static_cast<std::uint8_t>(regs.Read8(SerialRunByte) & 0x7Fu));
}

std::uint8_t StrapRomId(hw::Window regs) {
  // Bits 20-23 give 0 to 15; for example 0x00600000 gives 6.
  return static_cast<std::uint8_t>((regs.Read32(0xE4) >> 20) & 0xFu);
}

}  // namespace bbflash::flash
