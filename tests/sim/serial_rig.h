/*
 * Test rig that drives a simulated adapter's serial flash controller. It sets the register at
 * 0x1C0 and, when the strap selects the opcode path, the register at 0x1C4, then reads or writes
 * the ROM window. The clock moves only when a test advances it.
 */
#pragma once
// Drives the adapter's serial controller through its registers and the ROM
// window, with the clock moved by hand.

#include <cstdint>
#include <vector>

#include "adapter_rig.h"

namespace bbflash::sim::testing {

inline constexpr std::uint32_t NormalRead = 0x09000000;
inline constexpr std::uint32_t CommandOne = 0x09000001;
inline constexpr std::uint32_t CommandTwo = 0x09000002;
inline constexpr std::uint32_t StatusRead = 0x09000010;

// Puts length minus one in bits 16 and up of the page-program control value: 256 bytes gives
// 0x09000200 | 0x00FF0000 = 0x09FF0200.
inline constexpr std::uint32_t PageControl(std::uint32_t length) {
  return 0x09000200u | ((length - 1) << 16);
}

inline AdapterConfig SerialConfig(std::uint8_t strap) {
  AdapterConfig cfg = BaseConfig();
  cfg.strap = strap;
  return cfg;
}

class SerialRig : public AdapterRig {
 public:
  SerialRig(std::uint8_t strap, const PartMaker& make) : AdapterRig(SerialConfig(strap), make) {
    OpenRomWrites();
  }
  SerialRig(const AdapterConfig& cfg, const PartMaker& make) : AdapterRig(cfg, make) {
    OpenRomWrites();
  }

  bool opcode_family() const { return RomPathForStrap(adapter.config().strap) == RomPath::SerialOpcode; }
  SerialFlash& part() { return *adapter.serial_flash(); }
  // The part's array brought up to the clock (inspection: no bus traffic).
  const std::vector<std::uint8_t>& Cells() {
    part().Settle();
    return part().array();
  }

  void Control(std::uint32_t value) { SetReg(0x1C0, value); }
  // Replaces bits 16 to 31 with the opcode and keeps the low sixteen bits as they were.
  void Opcode(std::uint8_t op) { SetReg(0x1C4, (Reg(0x1C4) & 0xFFFFu) | (std::uint32_t{op} << 16)); }
  // Busy is either bit 0 or bit 4 of the byte read at 0x1C1.
  bool Busy() { return (Reg(0x1C1, 1) & 0x11u) != 0; }

  // Write enable / disable in the strap's family.
  void WriteEnable() { Command(CommandOne, 0x06); }
  void WriteDisable() { Command(CommandTwo, 0x04); }
  void Command(std::uint32_t control, std::uint8_t op) {
    if (opcode_family()) Opcode(op);
    Control(control);
    SetRom(0, 0);
  }
  // Unlike Command, the control value goes in before the opcode, and the status is whatever the
  // read of window offset 0 returns.
  std::uint8_t Status() {
    Control(StatusRead);
    if (opcode_family()) Opcode(0x05);
    return Rom(0);
  }
  std::uint8_t Data(std::uint32_t off) {
    Control(NormalRead);
    return Rom(off);
  }
  void Program(std::uint32_t off, const std::vector<std::uint8_t>& bytes) {
    Control(PageControl(static_cast<std::uint32_t>(bytes.size())));
    for (std::size_t i = 0; i < bytes.size(); ++i) SetRom(off + static_cast<std::uint32_t>(i), bytes[i]);
  }
  // Lets the controller finish shifting.
  void Idle() {
    const Nanos until = adapter.serial_controller()->shift_until();
    if (clock.now() < until) clock.Advance(until - clock.now());
  }
  void AdvanceTo(Nanos t) {
    if (clock.now() < t) clock.Advance(t - clock.now());
  }
};

}  // namespace bbflash::sim::testing
