#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"

namespace bbflash::sim {
namespace {

MachineConfig TwoAdapters() {
  return ParseMachineText(R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
bar0 = 0xD0000000
bar1 = 0xC000
bar2 = 0xE0000000
strap = 4
prvid = 5
flash = "AT29C010A"
[[adapter]]
bus = 2
device = 3
device_id = 0x0534
command = 0x0002
bar2 = 0xE0020000
strap = 11
flash = "M25P10"
[adapter.faults]
pci_read_fails = true
)",
                          "/machines/two.toml");
}

TEST(MachineAdapters, EachAdapterAnswersAtItsOwnAddress) {
  Machine m(TwoAdapters());
  ASSERT_EQ(m.adapter_count(), 2u);
  EXPECT_EQ(m.PciReadDword(1, 0x00, 0x00), 0x05015A56u);
  EXPECT_EQ(m.PciReadDword(1, 0x01, 0x00), 0xFFFFFFFFu);  // function 1 of the same device: absent
  EXPECT_EQ(m.PciAccessesOf(1, 0x00), 1u);
  // The second adapter's reads fail (all ones), but it is there and takes writes.
  EXPECT_EQ(m.PciReadWord(2, 3 << 3, 0x00), 0xFFFF);
  m.PciWriteWord(2, 3 << 3, 0x04, 0x0003);
  EXPECT_EQ(m.adapter(1).config_value(0x04) & 0xFFFF, 0x0003u);
  EXPECT_EQ(m.PciAccessesOf(2, 3 << 3), 2u);
  EXPECT_EQ(&m.adapter(0), &m.adapter(0));
  EXPECT_EQ(m.adapter(1).config().device_id, 0x0534);
}

TEST(MachineAdapters, MemoryAndIoReachTheDecodingFunction) {
  Machine m(TwoAdapters());
  const hw::Window regs0 = m.MapPhysical(0xE0000000u);
  const hw::Window regs1 = m.MapPhysical(0xE0020000u);
  EXPECT_EQ((regs0.Read32(0xE4) >> 20) & 0xF, 4u);
  EXPECT_EQ((regs1.Read32(0xE4) >> 20) & 0xF, 11u);
  regs0.Write32(0x4A0, 0x80);
  EXPECT_EQ(m.adapter(0).register_value(0x4A0), 0x80u);
  EXPECT_EQ(m.adapter(1).register_value(0x4A0), 0u);
  // The first adapter decodes I/O: its prvid register; the second does not.
  EXPECT_EQ((m.PortRead32(0xC0E0) >> 16) & 0xF, 5u);
  EXPECT_EQ(m.PortRead32(0xC1E0), 0xFFFFFFFFu);
  m.UnmapPhysical(regs0);
  m.UnmapPhysical(regs1);
}

// What a window shows is decided at each access: after its BAR moves, the old
// window shows nothing and a window at the new address shows the registers.
TEST(MachineAdapters, WindowShowsWhateverDecodesItsAddressNow) {
  Machine m(TwoAdapters());
  const hw::Window old_regs = m.MapPhysical(0xE0000000u);
  ASSERT_EQ((old_regs.Read32(0xE4) >> 20) & 0xF, 4u);
  m.PciWriteDword(1, 0, 0x18, 0xF0000000u);
  EXPECT_EQ(old_regs.Read32(0xE4), 0xFFFFFFFFu);
  const hw::Window new_regs = m.MapPhysical(0xF0000000u);
  EXPECT_EQ((new_regs.Read32(0xE4) >> 20) & 0xF, 4u);
  // Memory decoding off: nothing shows.
  m.PciWriteWord(1, 0, 0x04, 0x0001);
  EXPECT_EQ(new_regs.Read32(0xE4), 0xFFFFFFFFu);
}

// Where spans overlap, the first function in bus order answers, and within a
// function its register block before its ROM before its frame buffer; each
// configuration write can change who answers where.
TEST(MachineAdapters, OverlappingSpansGoToTheFirstClaimant) {
  Machine m(TwoAdapters());
  m.PciWriteWord(2, 3 << 3, 0x04, 0x0002);  // the second adapter decodes memory
  const auto strap_at = [&m](std::uint32_t regs) { return (m.MemRead32(regs + 0xE4) >> 20) & 0xF; };
  ASSERT_EQ(strap_at(0xE0000000u), 4u);
  ASSERT_EQ(strap_at(0xE0020000u), 11u);

  // The second adapter's registers moved into the first one's frame buffer:
  // the frame buffer (reads 0) hides them.
  m.PciWriteDword(2, 3 << 3, 0x18, 0xD0100000u);
  EXPECT_EQ(m.MemRead32(0xD01000E4u), 0u);
  // The first adapter's own registers inside its frame buffer win over it.
  m.PciWriteDword(1, 0, 0x18, 0xD0100000u);
  EXPECT_EQ(strap_at(0xD0100000u), 4u);
  EXPECT_EQ(m.MemRead32(0xE00000E4u), 0xFFFFFFFFu);  // nothing left at the old address
  // The first adapter's memory decoding off: the second answers at the same address.
  m.PciWriteWord(1, 0, 0x04, 0x0001);
  EXPECT_EQ(strap_at(0xD0100000u), 11u);
  EXPECT_EQ(m.MemRead32(0xD0000000u), 0xFFFFFFFFu);  // no frame buffer there any more

  // A ROM window at the top of the address space decodes up to its last byte;
  // a wide read at the window's end wraps to its start.
  m.PciWriteWord(1, 0, 0x04, 0x0003);
  m.adapter(0).flash()->array()[0] = 0x55;
  m.adapter(0).flash()->array()[0x1FFFF] = 0x11;
  m.PciWriteDword(1, 0, 0x30, 0xFFFE0001u);
  EXPECT_EQ(m.MemRead8(0xFFFFFFFFu), 0x11);
  EXPECT_EQ(m.MemRead32(0xFFFFFFFFu) & 0xFFFF, 0x5511u);
  m.PciWriteDword(1, 0, 0x30, 0xFFFE0000u);  // ROM decoding off
  EXPECT_EQ(m.MemRead8(0xFFFFFFFFu), 0xFF);
}

TEST(MachineAdapters, ContentsAreLoadedAtOffsetZeroAndTheRestIsErased) {
  MachineConfig cfg = TwoAdapters();
  cfg.adapters[0].contents = {0x55, 0xAA, 0x68};
  Machine m(cfg);
  const std::vector<std::uint8_t>& array = m.adapter(0).flash()->array();
  ASSERT_EQ(array.size(), 0x20000u);
  EXPECT_EQ(array[0], 0x55);
  EXPECT_EQ(array[1], 0xAA);
  EXPECT_EQ(array[2], 0x68);
  EXPECT_EQ(std::count(array.begin() + 3, array.end(), 0xFF), 0x20000 - 3);
}

}  // namespace
}  // namespace bbflash::sim
