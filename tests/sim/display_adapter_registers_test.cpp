// The adapter's register block: storage, write history, the strap register and
// the ROM write gate.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_rig.h"

namespace bbflash::sim::testing {
namespace {

// Each write to a 32-bit register is merged into its word and logged under the word's offset. A
// log entry keeps the offset and width as written, the value, the merged result and the virtual
// time. Starting from 0x11223344, byte 0xAB at 0x201 gives 0x1122AB44 at 5 µs. The word 0xCDEF at
// 0x202 then gives 0xCDEFAB44 at 7 µs.
TEST(AdapterRegisters, StoreWritesOfEveryWidthAndKeepTheirHistory) {
  AdapterConfig cfg = BaseConfig();
  cfg.registers[0x200] = 0x11223344;
  AdapterRig rig(cfg);
  rig.clock.Advance(5 * Us);
  EXPECT_EQ(rig.Reg(0x200), 0x11223344u);
  EXPECT_EQ(rig.Reg(0x201, 1), 0x33u);
  EXPECT_EQ(rig.Reg(0x202, 2), 0x1122u);
  EXPECT_EQ(rig.Reg(0x300), 0u);  // never written, no initial value

  rig.SetReg(0x201, 0xAB, 1);
  rig.clock.Advance(2 * Us);
  rig.SetReg(0x202, 0xCDEF, 2);
  rig.SetReg(0x200, 0x00000055, 4);
  EXPECT_EQ(rig.Reg(0x200), 0x00000055u);

  // History is keyed by the aligned word offset, so the writes at 0x201 and 0x202 both appear
  // under 0x200, in call order.
  const auto& h = rig.adapter.register_history(0x200);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].offset, 0x201u);
  EXPECT_EQ(h[0].width, 1u);
  EXPECT_EQ(h[0].value, 0xABu);
  EXPECT_EQ(h[0].result, 0x1122AB44u);
  EXPECT_EQ(h[0].at, 5 * Us);
  EXPECT_EQ(h[1].result, 0xCDEFAB44u);
  EXPECT_EQ(h[1].at, 7 * Us);
  EXPECT_EQ(h[2].result, 0x00000055u);
  EXPECT_TRUE(rig.adapter.register_history(0x300).empty());
}

TEST(AdapterRegisters, StrapAndFlashPresentBitsAreReadOnly) {
  struct Case {
    std::uint8_t strap;
    bool present;
    std::uint32_t initial;
    std::uint32_t read;
  };
  // Register 0xE4 shows the strap in bits 20-23 and flash_present in bit 10, over whatever the
  // rest of the word holds. With strap 12, not present and 0x12345678: clearing mask 0x00F00400
  // leaves 0x12045278, and OR-ing in 0xC << 20 gives 0x12C45278.
  const std::vector<Case> cases = {
      {9, true, 0x00000000, 0x00900400},
      {0, false, 0xFFFFFFFF, 0xFF0FFBFF},
      {12, false, 0x12345678, 0x12C45278},
      {15, true, 0x000F0000, 0x00FF0400},
  };
  for (const auto& c : cases) {
    AdapterConfig cfg = BaseConfig();
    cfg.strap = c.strap;
    cfg.flash_present = c.present;
    cfg.registers[0xE4] = c.initial;
    AdapterRig rig(cfg);
    EXPECT_EQ(rig.Reg(0xE4), c.read) << int{c.strap};
    // The high nibble of the byte at 0xE6 is the strap.
    EXPECT_EQ(rig.Reg(0xE6, 1) >> 4, c.strap);
    // Writes reach every bit outside mask 0x00F00400; inside it, the configured strap and present
    // bit win.
    rig.SetReg(0xE4, 0x00000000);
    EXPECT_EQ(rig.Reg(0xE4), c.read & 0x00F00400u) << int{c.strap};
    rig.SetReg(0xE4, 0xFFFFFFFF);
    EXPECT_EQ(rig.Reg(0xE4), (0xFFFFFFFFu & ~0x00F00400u) | (c.read & 0x00F00400u));
    rig.SetReg(0xE6, 0x00, 1);  // a byte write merges; the strap nibble stays
    EXPECT_EQ(rig.Reg(0xE4), (0xFF00FFFFu & ~0x400u) | (c.read & 0x00F00400u));
  }
}

// Counts the writes that reach the part with the gate register set one way.
TEST(AdapterRegisters, RomWritesReachThePartOnlyThroughTheGate) {
  struct Case {
    std::uint32_t gate;      // the machine's gate register
    std::uint32_t reg;       // register written before the ROM write
    std::uint32_t value;
    unsigned width;
    bool reaches;
  };
  // Only bit 7 (0x80) of the configured gate register opens the gate, whatever the write width. A
  // value without it (0xFFFFFF7F, 0x00008000, 0x7F) keeps the gate shut. A write to the other
  // register has no effect on the gate.
  const std::vector<Case> cases = {
      {0x30, 0x30, 0x00000080, 4, true},
      {0x30, 0x30, 0x00000080, 1, true},
      {0x30, 0x30, 0xFFFFFF7F, 4, false},
      {0x30, 0x30, 0x00008000, 4, false},
      {0x30, 0x4A0, 0x00000080, 4, false},
      {0x4A0, 0x4A0, 0x00000080, 4, true},
      {0x4A0, 0x4A0, 0x00000080, 1, true},
      {0x4A0, 0x30, 0x00000080, 4, false},
      {0x4A0, 0x4A0, 0x0000007F, 4, false},
  };
  for (const auto& c : cases) {
    AdapterConfig cfg = BaseConfig();
    cfg.write_gate = c.gate;
    AdapterRig rig(cfg, Pins(Pins128K));
    // The rig was built with Pins(Pins128K), so flash() is the PinRecorder that logs every write
    // that reaches the part.
    auto* pins = static_cast<PinRecorder*>(rig.adapter.flash());
    // This first ROM write comes before any gate write and is always dropped. So the drop count is
    // 1 when the second write reaches the part and 2 when it does not, and cell 0x100 stays erased
    // at 0xFF.
    rig.SetRom(0x100, 0x11);
    rig.SetReg(c.reg, c.value, c.width);
    rig.SetRom(0x200, 0x22);
    ASSERT_EQ(pins->writes.size(), c.reaches ? 1u : 0u) << std::hex << c.gate << " " << c.reg;
    if (c.reaches) {
      EXPECT_EQ(pins->writes[0].first, 0x200u);
      EXPECT_EQ(pins->array()[0x100], 0xFF);
    }
    EXPECT_EQ(rig.adapter.rom_writes_dropped(), c.reaches ? 1u : 2u);
  }
}

// Gate register 0x30 by default: a zero byte written after OpenRomWrites shuts the gate again. The
// write to 0x10 reaches the part; the one to 0x11 is dropped and leaves the cell erased.
TEST(AdapterRegisters, ClosingTheGateAgainDropsWrites) {
  AdapterRig rig(BaseConfig(), Pins(Pins128K));
  auto* pins = static_cast<PinRecorder*>(rig.adapter.flash());
  rig.OpenRomWrites();
  rig.SetRom(0x10, 0x00);
  rig.SetReg(0x30, 0x00, 1);
  rig.SetRom(0x11, 0x00);
  ASSERT_EQ(pins->writes.size(), 1u);
  EXPECT_EQ(pins->writes[0].first, 0x10u);
  EXPECT_EQ(pins->array()[0x11], 0xFF);
}

}  // namespace
}  // namespace bbflash::sim::testing
