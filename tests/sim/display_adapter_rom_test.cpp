// The ROM decoder, the board wiring between the chip's ROM lines and the part,
// and how a part of another size shows through the 128 KiB window.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_rig.h"

namespace bbflash::sim::testing {
namespace {

PinRecorder& PinsOf(AdapterRig& rig) { return *static_cast<PinRecorder*>(rig.adapter.flash()); }

TEST(AdapterRom, DecodesOnlyWithItsEnableAndTheMemoryBit) {
  struct Case {
    std::uint32_t rom;
    std::uint16_t command;
    bool decoded;
  };
  const std::vector<Case> cases = {
      {RomBase | 1u, 0x0003, true},
      {RomBase | 1u, 0x0002, true},
      {RomBase, 0x0003, false},
      {RomBase | 1u, 0x0001, false},
      {RomBase, 0x0001, false},
  };
  for (const auto& c : cases) {
    AdapterConfig cfg = BaseConfig();
    cfg.rom_base = c.rom;
    cfg.command = c.command;
    cfg.contents = {0x55, 0xAA};
    AdapterRig rig(cfg, Pins(Pins128K));
    std::uint32_t v = 0;
    const Region r = rig.adapter.MemRead(RomBase + 1, 1, v);
    EXPECT_EQ(r, c.decoded ? Region::Rom : Region::None) << std::hex << c.rom << " " << c.command;
    if (c.decoded) {
      EXPECT_EQ(v, 0xAAu);
    }
  }
}

TEST(AdapterRom, ShowsWhereverTheBaseRegisterPoints) {
  AdapterConfig cfg = BaseConfig();
  cfg.rom_base = 0;  // not placed: decoder off, address 0
  cfg.contents = {0x55, 0xAA, 0x7E};
  AdapterRig rig(cfg, Pins(Pins128K));
  auto& a = rig.adapter;
  std::uint32_t v = 0;
  EXPECT_EQ(a.MemRead(0x00000002, 1, v), Region::None);
  a.ConfigWrite(0x30, 4, 0xF0000001);
  ASSERT_EQ(a.MemRead(0xF0000002, 1, v), Region::Rom);
  EXPECT_EQ(v, 0x7Eu);
  ASSERT_EQ(a.MemRead(0xF0000000, 4, v), Region::Rom);  // bytes in address order
  EXPECT_EQ(v, 0xFF7EAA55u);
  a.ConfigWrite(0x30, 4, 0xF8020001);
  EXPECT_EQ(a.MemRead(0xF0000002, 1, v), Region::None);
  ASSERT_EQ(a.MemRead(0xF8020001, 1, v), Region::Rom);
  EXPECT_EQ(v, 0xAAu);
  a.ConfigWrite(0x30, 1, 0x00);  // decoder off again
  EXPECT_EQ(a.MemRead(0xF8020001, 1, v), Region::None);
}

TEST(AdapterRom, WithNoPartTheWindowReadsOnesAndDropsWrites) {
  AdapterRig rig(BaseConfig());
  rig.OpenRomWrites();
  EXPECT_EQ(rig.adapter.flash(), nullptr);
  rig.SetRom(0x1234, 0x00);
  EXPECT_EQ(rig.Rom(0x1234), 0xFF);
  EXPECT_EQ(rig.Rom(0), 0xFF);
}

// Worked by hand from the line tables: physical address line k (window offset
// bit k) carries the part's address bit A[k] with
// A = 1 2 3 4 5 6 7 12 14 13 0 8 15 10 11 9, physical data line j the part's
// data bit D[j] with D = 0 1 2 4 5 6 7 3.
struct WiringCase {
  std::uint32_t offset;  // window offset the chip drives
  std::uint8_t data;     // byte the chip writes
  std::uint32_t pin_addr;
  std::uint8_t pin_data;
};
const std::vector<WiringCase> PermutedCases = {
    {0x00400, 0x80, 0x00001, 0x08},  // line 10 carries A bit 0; data line 7 carries D bit 3
    {0x00001, 0x01, 0x00002, 0x01},  // line 0 carries A bit 1
    {0x00800, 0x02, 0x00100, 0x02},  // line 11 carries A bit 8
    {0x00080, 0x08, 0x01000, 0x10},  // line 7 carries A bit 12; data line 3 carries D bit 4
    {0x01000, 0x40, 0x08000, 0x80},  // line 12 carries A bit 15; data line 6 carries D bit 7
    {0x02DAA, 0xD2, 0x05555, 0xAA},  // the first unlock cycle
    {0x0C255, 0x2D, 0x02AAA, 0x55},  // the second unlock cycle
    {0x02DAA, 0x48, 0x05555, 0x90},  // product-ID entry
    {0x11000, 0x08, 0x18000, 0x10},  // bit 16 passes straight
};

TEST(AdapterRom, PermutedBoardCarriesEachLineToItsPin) {
  for (const auto& c : PermutedCases) {
    AdapterConfig cfg = BaseConfig();
    cfg.wiring = Wiring::Permuted;
    AdapterRig rig(cfg, Pins(Pins128K));
    rig.OpenRomWrites();
    rig.SetRom(c.offset, c.data);
    auto& pins = PinsOf(rig);
    ASSERT_EQ(pins.writes.size(), 1u);
    EXPECT_EQ(pins.writes[0].first, c.pin_addr) << std::hex << c.offset;
    EXPECT_EQ(pins.writes[0].second, c.pin_data) << std::hex << c.offset;
    // Reading the same offset takes the byte back through the same lines.
    EXPECT_EQ(rig.Rom(c.offset), c.data) << std::hex << c.offset;
    pins.array()[c.pin_addr] = c.pin_data ^ 0xFF;
    EXPECT_EQ(rig.Rom(c.offset), c.data ^ 0xFF) << std::hex << c.offset;
  }
}

TEST(AdapterRom, StraightBoardPassesEveryLineAsIs) {
  for (const auto& c : PermutedCases) {
    AdapterRig rig(BaseConfig(), Pins(Pins128K));
    rig.OpenRomWrites();
    rig.SetRom(c.offset, c.data);
    auto& pins = PinsOf(rig);
    ASSERT_EQ(pins.writes.size(), 1u);
    EXPECT_EQ(pins.writes[0].first, c.offset);
    EXPECT_EQ(pins.writes[0].second, c.data);
  }
}

TEST(AdapterRom, SmallerPartRepeatsThroughTheWindow) {
  struct Case {
    Wiring wiring;
    std::uint32_t offset;
    std::uint32_t part_addr;
  };
  const std::vector<Case> cases = {
      {Wiring::Straight, 0x00123, 0x0123}, {Wiring::Straight, 0x08123, 0x0123},
      {Wiring::Straight, 0x10123, 0x0123}, {Wiring::Straight, 0x1F123, 0x7123},
      // Line 12 carries A bit 15, which a 32 KiB part does not have.
      {Wiring::Permuted, 0x01000, 0x0000}, {Wiring::Permuted, 0x01400, 0x0001},
      {Wiring::Permuted, 0x11400, 0x0001},
  };
  for (const auto& c : cases) {
    AdapterConfig cfg = BaseConfig();
    cfg.wiring = c.wiring;
    AdapterRig rig(cfg, Pins(Pins32K));
    // One cleared cell: both wirings carry 0x00 and 0xFF unchanged.
    PinsOf(rig).array()[c.part_addr] = 0x00;
    EXPECT_EQ(rig.Rom(c.offset), 0x00) << std::hex << c.offset;
    EXPECT_EQ(rig.Rom(c.offset ^ 0x4), 0xFF) << std::hex << c.offset;
    rig.OpenRomWrites();
    rig.SetRom(c.offset, 0x00);
    ASSERT_EQ(PinsOf(rig).writes.size(), 1u);
    EXPECT_EQ(PinsOf(rig).writes[0].first, c.part_addr) << std::hex << c.offset;
  }
}

TEST(AdapterRom, LargerPartShowsItsFirst128KiB) {
  AdapterConfig cfg = BaseConfig();
  std::vector<std::uint8_t> image(0x20001, 0x11);
  image[0x1FFFF] = 0x22;
  image[0x20000] = 0x33;
  image[0] = 0x44;
  cfg.contents = image;
  AdapterRig rig(cfg, Pins(Pins256K));
  EXPECT_EQ(rig.Rom(0x1FFFF), 0x22);
  EXPECT_EQ(rig.Rom(0), 0x44);
  EXPECT_EQ(PinsOf(rig).array()[0x20000], 0x33);  // loaded, but beyond the window
  EXPECT_EQ(PinsOf(rig).array()[0x20001], 0xFF);  // past the contents: erased
}

TEST(AdapterRom, ContentsLoadAtOffsetZeroAndTheRestStaysErased) {
  AdapterConfig cfg = BaseConfig();
  cfg.contents = {0x55, 0xAA, 0x10};
  AdapterRig rig(cfg, Pins(Pins32K));
  const auto& array = rig.adapter.flash()->array();
  EXPECT_EQ(array[0], 0x55);
  EXPECT_EQ(array[2], 0x10);
  EXPECT_EQ(array[3], 0xFF);
  EXPECT_EQ(array[0x7FFF], 0xFF);
}

}  // namespace
}  // namespace bbflash::sim::testing
