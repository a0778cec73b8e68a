// Serial erase-and-program and the lock probe against the simulated parts.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "serial_bench.h"

namespace bbflash::flash {
namespace {

using testing::BenchCommand;
using testing::BenchSetup;
using testing::Pattern;
using testing::SerialBench;

SerialProgramResult Program(SerialBench& b, std::uint8_t strap, const std::uint8_t* src,
                    std::uint32_t count) {
  const SerialRomType& t = SerialRomTypeOf(strap);
  return t.family == SerialFamily::OpcodeFamily
             ? SerialProgramOpcode(b.rs, b.regs, b.crom, src, count, t.erase_opcode)
             : SerialProgramController(b.rs, b.regs, b.crom, src, count);
}

struct PartCase {
  std::uint8_t strap;
  const char* part;
  std::uint32_t count;
  std::uint64_t erases;
  std::uint32_t page_control;
  std::uint32_t page;
};

const PartCase Parts[] = {
    {11, "M25P10", 0x20000, 1, 0x097F0200, 128},
    {9, "AT25F1024", 0x20000, 1, 0x097F0200, 128},
    {10, "AT45DB011", 0x20000, 0, 0x09FF0200, 256},
    {12, "M25P05", 0x10000, 1, 0x097F0200, 128},
};

TEST(SerialProgram, WritesAndVerifiesEveryPageOfEachFamily) {
  for (const PartCase& c : Parts) {
    SCOPED_TRACE(c.part);
    BenchSetup s;
    s.strap = c.strap;
    s.part = c.part;
    s.contents = Pattern(c.count, 1);  // old contents everywhere
    SerialBench b(s);
    const std::vector<std::uint8_t> src = Pattern(c.count, 2);
    EXPECT_STREQ(Program(b, c.strap, src.data(), c.count).message(), nullptr);
    EXPECT_EQ(b.array(), src);
    EXPECT_EQ(b.part().counters().erases, c.erases);
    // One page program per page: nothing needed a second write.
    EXPECT_EQ(b.ControlWrites(c.page_control), c.count / c.page);
    EXPECT_EQ(b.adapter().register_value(0x1C0), 0x09000000u);
    EXPECT_EQ(b.command(), BenchCommand);
    // Opcode parts drop the latch after each page; the controller keeps it.
    EXPECT_EQ(b.part().write_enabled(),
              SerialRomTypeOf(c.strap).family == SerialFamily::ControllerFamily);
  }
}

// A page that never verifies is written again until the eleventh failed
// verification of the call; the result names the first differing offset, and
// its text goes wherever the result goes.
TEST(SerialProgram, ElevenFailedVerificationsGiveWriteErrorAtTheOffset) {
  struct Case {
    std::uint8_t strap;
    const char* part;
    std::uint32_t page_control;
    std::uint32_t pages_before;  // pages below the failing one
  };
  const Case cases[] = {
      {10, "AT45DB011", 0x09FF0200, 1},
      {11, "M25P10", 0x097F0200, 3},
      {9, "AT25F1024", 0x097F0200, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    BenchSetup s;
    s.strap = c.strap;
    s.part = c.part;
    s.faults.stuck.push_back({384, 0x01});  // erased cell whose bit 0 never clears
    SerialBench b(s);
    std::vector<std::uint8_t> src = Pattern(0x20000, 3);
    src[384] = 0xFE;
    const SerialProgramResult r = Program(b, c.strap, src.data(), 0x20000);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.write_error());
    EXPECT_EQ(r.offset(), 384u);
    EXPECT_STREQ(r.message(), "write error at 384");
    const SerialProgramResult copy = r;
    EXPECT_STREQ(copy.message(), "write error at 384");
    EXPECT_EQ(b.ControlWrites(c.page_control), c.pages_before + 11);
    EXPECT_EQ(b.command(), BenchCommand);
  }
}

TEST(SerialProgram, OpcodeFamilyFailuresEndTheRunWithTheirMessage) {
  struct Case {
    const char* name;
    std::uint8_t strap;
    const char* part;
    bool hang;
    std::uint8_t stuck_zero_at;  // 0: none
    const char* message;
    std::uint64_t min_ms;  // the limit that must have passed
  };
  const Case cases[] = {
      // A 0xC7 erase still running at the 2000 ms limit is polled on up to
      // the part's data-sheet maximum, 6 s.
      {"erase 0xC7 never ends", 11, "M25P10", true, 0, "timeout : poll rom idle after bulk erase", 6000},
      {"erase 0x62 never ends", 9, "AT25F1024", true, 0, "timeout: poll rom idle after bulk erase", 5000},
      {"a cell the erase cannot set", 11, "M25P10", false, 5, "data not erased", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BenchSetup s;
    s.strap = c.strap;
    s.part = c.part;
    s.faults.hang = c.hang;
    if (c.stuck_zero_at != 0) {
      s.contents.assign(16, 0xFF);
      s.contents[c.stuck_zero_at] = 0x00;
      s.faults.stuck.push_back({c.stuck_zero_at, 0xFF});
    }
    SerialBench b(s);
    const std::vector<std::uint8_t> src = Pattern(0x20000, 4);
    const std::uint64_t start = b.ms();
    const SerialProgramResult r = Program(b, c.strap, src.data(), 0x20000);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.write_error());
    EXPECT_STREQ(r.message(), c.message);
    EXPECT_GT(b.ms() - start, c.min_ms);
    EXPECT_EQ(b.ControlWrites(0x097F0200), 0u);  // no page was programmed
    EXPECT_EQ(b.command(), BenchCommand);
  }
  // A part that never finishes gives up soon after the maximum, not later.
  BenchSetup s;
  s.faults.hang = true;
  SerialBench b(s);
  const std::vector<std::uint8_t> src = Pattern(0x20000, 4);
  ASSERT_FALSE(Program(b, 11, src.data(), 0x20000).ok());
  EXPECT_LT(b.ms(), 6500u);
}

// An early M25P10 takes 2.5 s for a chip erase, past the 2000 ms limit: the
// wait goes on and the part is written and verified like any other.
TEST(SerialProgram, SlowButHealthyEraseIsWaitedFor) {
  BenchSetup s;
  s.part = "M25P10-2003";
  s.contents = Pattern(0x20000, 1);
  SerialBench b(s);
  const std::vector<std::uint8_t> src = Pattern(0x20000, 7);
  const std::uint64_t start = b.ms();
  ASSERT_STREQ(Program(b, 11, src.data(), 0x20000).message(), nullptr);
  EXPECT_GT(b.ms() - start, 2500u);
  EXPECT_EQ(b.array(), src);
  EXPECT_EQ(b.part().counters().erases, 1u);
}

struct ProbeCase {
  const char* name;
  std::uint8_t strap;
  const char* part;
  std::uint32_t count;
  bool unprotectable;
  const char* result;  // null: locked
  std::uint64_t erases;
};

// The probe tells whether the part took writes without a write enable, and
// afterwards the part holds what it held before, beyond count as well.
TEST(SerialLockProbe, ReportsAndLeavesTheContentsAsTheyWere) {
  const char* open = "Serial Flash ROM is not locked.";
  const ProbeCase cases[] = {
      {"opcode locked", 11, "M25P10", 0x20000, false, nullptr, 0},
      {"controller locked", 10, "AT45DB011", 0x20000, false, nullptr, 0},
      {"opcode open", 11, "M25P10", 0x20000, true, open, 1},
      {"opcode 0x62 open", 9, "AT25F1024", 0x20000, true, open, 1},
      {"controller open", 10, "AT45DB011", 0x20000, true, open, 0},
      {"opcode open, top 1k outside the probe", 11, "M25P10", 0x1FC00, true, open, 1},
      {"64 KB part repeating through the window", 12, "M25P05", 0x20000, true, open, 1},
      {"64 KB part, top 1k outside the probe", 12, "M25P05", 0xFC00, true, open, 1},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    BenchSetup s;
    s.strap = c.strap;
    s.part = c.part;
    s.faults.unprotectable = c.unprotectable;
    const std::uint32_t size = std::string(c.part) == "M25P05" ? 0x10000 : 0x20000;
    s.contents = Pattern(size, 5);
    SerialBench b(s);
    const std::vector<std::uint8_t> copy = b.Window(hw::WindowSize);
    const char* e = SerialLockProbe(b.rs, c.strap, b.regs, b.crom, copy.data(), c.count);
    if (c.result == nullptr) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_STREQ(e, c.result);
    }
    EXPECT_EQ(b.array(), s.contents);
    EXPECT_EQ(b.Window(hw::WindowSize), copy);
    EXPECT_EQ(b.part().counters().erases, c.erases);
    EXPECT_EQ(b.command(), BenchCommand);
  }
}

TEST(SerialLockProbe, WriteEnabledPartIsNotTouched) {
  for (auto [strap, part] : {std::pair<std::uint8_t, const char*>{11, "M25P10"},
                             {10, "AT45DB011"}}) {
    SCOPED_TRACE(part);
    BenchSetup s;
    s.strap = strap;
    s.part = part;
    s.faults.wel_stuck = true;
    SerialBench b(s);
    const std::vector<std::uint8_t> copy = b.Window(hw::WindowSize);
    const char* e = SerialLockProbe(b.rs, strap, b.regs, b.crom, copy.data(), 0x20000);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "write is not disabled.");
    EXPECT_EQ(b.ControlWrites(0x097F0200) + b.ControlWrites(0x09FF0200), 0u);
    EXPECT_EQ(b.part().counters().pages_programmed, 0u);
    EXPECT_EQ(b.command(), BenchCommand);
  }
}

// A part that took the probe and then cannot be written at all is reported
// as not restored.
TEST(SerialLockProbe, RestoreThatFailsIsReported) {
  BenchSetup s;
  s.faults.unprotectable = true;
  s.faults.hang = true;
  s.contents = Pattern(0x20000, 6);
  SerialBench b(s);
  const std::vector<std::uint8_t> copy = b.Window(hw::WindowSize);
  const char* e = SerialLockProbe(b.rs, 11, b.regs, b.crom, copy.data(), 0x20000);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, SerialProbeRestoreFailed);
  EXPECT_EQ(b.command(), BenchCommand);
}

}  // namespace
}  // namespace bbflash::flash
