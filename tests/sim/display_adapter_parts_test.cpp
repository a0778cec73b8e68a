// The adapter fitted the way a machine file describes it: parts by catalogue
// name, talking through the board.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_rig.h"
#include "serial_rig.h"

namespace bbflash::sim::testing {
namespace {

// Each catalogue name must yield a part of its own kind: parallel_flash or serial_flash, never
// both. flash() is non-null for either kind, and its spec name echoes the configured name. "none"
// fits no part. A name absent from the catalogue makes the constructor throw
// std::invalid_argument.
TEST(AdapterFittedByName, FitsThePartTheNameGives) {
  struct Case {
    std::string flash;
    bool parallel;
    bool serial;
  };
  const std::vector<Case> cases = {
      {"none", false, false},     {"SST39SF010", true, false}, {"AT29C010A", true, false},
      {"M25P10", false, true},    {"AT45DB011", false, true},
  };
  for (const auto& c : cases) {
    AdapterConfig cfg = BaseConfig();
    cfg.flash = c.flash;
    VirtualClock clock;
    DisplayAdapter a(cfg, clock);
    EXPECT_EQ(a.parallel_flash() != nullptr, c.parallel) << c.flash;
    EXPECT_EQ(a.serial_flash() != nullptr, c.serial) << c.flash;
    EXPECT_EQ(a.flash() != nullptr, c.parallel || c.serial) << c.flash;
    if (a.flash() != nullptr) {
      EXPECT_EQ(a.flash()->spec().name, c.flash);
    }
  }
  AdapterConfig cfg = BaseConfig();
  cfg.flash = "NO-SUCH-PART";
  VirtualClock clock;
  EXPECT_THROW(DisplayAdapter(cfg, clock), std::invalid_argument);
}

TEST(AdapterFittedByName, SerialPartsStartUnprotectedUnlessTheMachineSays) {
  struct Case {
    std::optional<bool> protect;
    std::uint8_t status;
  };
  // protect is optional. Leaving it unset and setting it false both start the part with status
  // 0x00; only true gives 0x0C.
  for (const auto& c : std::vector<Case>{{std::nullopt, 0x00}, {false, 0x00}, {true, 0x0C}}) {
    AdapterConfig cfg = SerialConfig(11);
    cfg.flash = "M25P10";
    cfg.protect = c.protect;
    VirtualClock clock;
    DisplayAdapter a(cfg, clock);
    // Sets the I/O and memory bits so the register and ROM accesses below are decoded.
    a.ConfigWrite(0x04, 2, 0x0003);
    std::uint32_t v = 0;
    ASSERT_EQ(a.MemWrite(RegBase + 0x1C0, 4, StatusRead), Region::Registers);
    ASSERT_EQ(a.MemWrite(RegBase + 0x1C4, 4, 0x00050000), Region::Registers);
    // After the two controller register writes, the first ROM byte answers with the part's status
    // byte.
    ASSERT_EQ(a.MemRead(RomBase, 1, v), Region::Rom);
    EXPECT_EQ(v, c.status);
  }
}

// The product-ID command through each board. On the permuted board the chip
// must drive the offsets and bytes whose lines arrive as 0x5555 / 0x2AAA and
// AA / 55 / 90 (worked back by hand from the line tables).
TEST(AdapterFittedByName, ParallelPartAnswersItsIdThroughTheBoard) {
  struct Cycle {
    std::uint32_t offset;
    std::uint8_t data;
  };
  struct Case {
    Wiring wiring;
    std::vector<Cycle> cycles;
    std::uint32_t maker_at, device_at;
    std::uint8_t maker, device;  // as the chip reads them
  };
  const std::vector<Case> cases = {
      {Wiring::Straight, {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}}, 0x0000, 0x0001, 0xBF, 0xB5},
      {Wiring::Permuted, {{0x2DAA, 0xD2}, {0xC255, 0x2D}, {0x2DAA, 0x48}}, 0x0000, 0x0400, 0xDF, 0x5D},
  };
  for (const auto& c : cases) {
    AdapterConfig cfg = BaseConfig();
    cfg.flash = "SST39SF010";  // maker 0xBF, device 0xB5
    cfg.wiring = c.wiring;
    // The contents differ from the ID bytes, so a read that missed ID mode would show 0x12 or 0x34
    // instead.
    cfg.contents = {0x12, 0x34, 0x56};
    VirtualClock clock;
    DisplayAdapter a(cfg, clock);
    std::uint32_t v = 0;
    // Opens the ROM write gate (bit 7 of register 0x30 by default); without it, the unlock cycles
    // would be dropped before reaching the part.
    ASSERT_EQ(a.MemWrite(RegBase + 0x30, 1, 0x80), Region::Registers);
    for (const auto& cy : c.cycles) {
      ASSERT_EQ(a.MemWrite(RomBase + cy.offset, 1, cy.data), Region::Rom);
    }
    ASSERT_EQ(a.MemRead(RomBase + c.maker_at, 1, v), Region::Rom);
    EXPECT_EQ(v, c.maker) << "wiring " << static_cast<int>(c.wiring);
    ASSERT_EQ(a.MemRead(RomBase + c.device_at, 1, v), Region::Rom);
    EXPECT_EQ(v, c.device) << "wiring " << static_cast<int>(c.wiring);
  }
}

// Serial programming through the controller: the gate is opened, one ROM write issues the command
// set up in 0x1C4 and 0x1C0, and PageControl(128) turns the next 128 ROM byte writes into a page.
// Programming can only clear bits, so 0x0F written over the 0xF0 contents leaves 0x00. Offset
// 0x80, just past the page, keeps 0xF0. The clock advances give the part virtual time to finish
// each step before the next register write.
TEST(AdapterFittedByName, SerialPartProgramsThroughTheController) {
  AdapterConfig cfg = SerialConfig(11);
  cfg.flash = "M25P10";
  cfg.contents = std::vector<std::uint8_t>(0x100, 0xF0);
  VirtualClock clock;
  DisplayAdapter a(cfg, clock);
  const auto reg = [&](std::uint32_t off, std::uint32_t value) {
    ASSERT_EQ(a.MemWrite(RegBase + off, 4, value), Region::Registers);
  };
  reg(0x30, 0x80);
  reg(0x1C4, 0x00060000);
  reg(0x1C0, CommandOne);
  ASSERT_EQ(a.MemWrite(RomBase, 1, 0), Region::Rom);
  clock.Advance(1 * Us);
  reg(0x1C0, PageControl(128));
  for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(a.MemWrite(RomBase + i, 1, 0x0F), Region::Rom);
  clock.Advance(4 * Ms);
  reg(0x1C0, NormalRead);
  std::uint32_t v = 0;
  ASSERT_EQ(a.MemRead(RomBase + 0x7F, 1, v), Region::Rom);
  EXPECT_EQ(v, 0x00u);
  ASSERT_EQ(a.MemRead(RomBase + 0x80, 1, v), Region::Rom);
  EXPECT_EQ(v, 0xF0u);
}

}  // namespace
}  // namespace bbflash::sim::testing
