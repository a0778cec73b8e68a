/*
 * Tests the byte-programming parallel flash model through ParallelBench, where every bus access
 * costs one microsecond of virtual time. Most tests first fill the array with a per-offset
 * pattern, then drive the unlock-and-command sequences and let virtual time run. They then check
 * three things: the status bits a poll read returns while the part is busy (bit 7 inverted from
 * the target data, bit 6 toggling), the cell contents once the operation ends or power is cut, and
 * the part's counters. Fault settings (protected sectors, hang, stuck bits) come in through
 * FlashFaults at construction.
 */
#include "sim/parallel_byte_flash.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/parallel_bench.h"

namespace bbflash::sim {
namespace {

// A per-offset pattern, taken mod 256, that differs between neighbouring bytes, so an untouched
// cell can be told from a written or misplaced one; e.g. Old(0x20) is 0x20*7+3 = 0xE3.
constexpr std::uint8_t Old(std::uint32_t o) { return static_cast<std::uint8_t>(o * 7 + 3); }

// Writes straight into the cell array, bypassing the command logic and costing no virtual time.
void FillOld(ParallelBench& b) {
  for (std::uint32_t o = 0; o < b.spec->size; ++o) b.cells()[o] = Old(o);
}

// Unlock plus A0 costs three microseconds; the data write is the fourth access, and the program
// time is counted from the end of that write.
void Program(ParallelBench& b, std::uint32_t addr, std::uint8_t value) {
  b.Command(0xA0);
  b.Write(addr, value);
}

// Each expected result is old & data, because a byte program can only clear bits: 0xF0 & 0x3C =
// 0x30, 0x81 & 0x7E = 0x00, 0x0F & 0xFF = 0x0F.
TEST(ParallelByteFlash, ProgramTakesItsTimeAndOnlyClearsBits) {
  struct Case {
    std::string_view part;
    std::uint8_t old, data, result;
  };
  const Case cases[] = {
      {"SST39SF010", 0xF0, 0x3C, 0x30},  {"AM29F010AT", 0xFF, 0x5A, 0x5A},
      {"AT49LV010", 0x0F, 0xFF, 0x0F},   {"MX29F001-18C2", 0x81, 0x7E, 0x00},
      {"AmicA290011", 0xAA, 0x55, 0x00}, {"Pm29LV104RT", 0x7F, 0xFE, 0x7E},
      {"V29C51000T-0040", 0x00, 0xFF, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part));
    ParallelBench b(c.part, false);
    // An address near the top of each part, so parts of different sizes are each exercised at
    // their own end.
    const std::uint32_t addr = b.spec->size - 0x33;
    b.cells()[addr] = c.old;
    Program(b, addr, c.data);
    // The deadline is measured from the moment the data write finished.
    const Nanos end = b.clock.now() + b.spec->program_time;
    // Status until the program time has passed.
    b.WaitUntil(end - 3 * Us);
    // After the wait to end - 3 us, the two status reads land at end - 2 us and end - 1 us, both
    // still inside the program time. The read at offset 0 shows that status is returned at any
    // address, not only at the one being programmed.
    const std::uint8_t s1 = b.Read(addr);
    const std::uint8_t s2 = b.Read(0);
    // Bit 7 reads as the complement of bit 7 of the data being written, for as long as the part is
    // busy.
    EXPECT_EQ(s1 & 0x80, (~c.data) & 0x80);
    EXPECT_EQ(s2 & 0x80, (~c.data) & 0x80);
    EXPECT_NE(s1 & 0x40, s2 & 0x40) << "bit 6 toggles on each read";
    EXPECT_EQ(b.cells()[addr], c.old) << "programming is never instant";
    // This third read lands exactly at `end`, the first moment the programmed value is visible.
    const std::uint8_t after = b.Read(addr);  // at `end`
    EXPECT_EQ(after, c.result);
    EXPECT_EQ(b.part->counters().bytes_programmed, 1u);
    EXPECT_EQ(b.part->counters().commands_ignored, 0u);
  }
}

TEST(ParallelByteFlash, WritesWithoutTheProgramCommandAreIgnored) {
  // Five ignored events are expected: the three plain writes, the lone A0 written without unlock
  // cycles, and the six-cycle sequence ending in the unknown byte 0x20.
  ParallelBench b("SST39VF512", false);
  FillOld(b);
  b.Write(0x100, 0x00);
  b.Write(0x5555, 0xA0);  // the command byte without the unlock cycles
  b.Write(0x101, 0x00);
  b.SixCycle(0x20);  // not a command of these parts
  b.Write(0x102, 0x00);
  b.Wait(Sec);
  EXPECT_EQ(b.Read(0x100), Old(0x100));
  EXPECT_EQ(b.Read(0x101), Old(0x101));
  EXPECT_EQ(b.Read(0x102), Old(0x102));
  EXPECT_EQ(b.part->counters().bytes_programmed, 0u);
  EXPECT_EQ(b.part->counters().commands_ignored, 5u);
}

TEST(ParallelByteFlash, OneCommandProgramsOneByte) {
  ParallelBench b("AT49F512", false);
  FillOld(b);
  b.Command(0xA0);
  // A read between the command and its data byte must not cancel the pending program.
  EXPECT_EQ(b.Read(0x20), Old(0x20)) << "reading between command and data";
  b.Write(0x20, 0x00);
  b.Wait(b.spec->program_time);
  b.Write(0x21, 0x00);  // no new command: ignored
  b.Wait(Ms);
  EXPECT_EQ(b.Read(0x20), 0x00);
  EXPECT_EQ(b.Read(0x21), Old(0x21));
}

// Each case protects either the whole part or the listed sector ranges; the expected cells after
// the erase follow from the is_protected lambda below.
TEST(ParallelByteFlash, ChipEraseTakesItsTimeAndSkipsProtectedSectors) {
  struct Case {
    std::string_view part;
    bool protect_all;
    std::vector<SectorRange> sectors;
  };
  const Case cases[] = {
      {"SST39SF010", false, {}},
      {"AM29F002B-3401", false, {{0x30000, 0x4000}, {0x3C000, 0x4000}}},
      {"AT49F001T", false, {{0x1C000, 0x4000}}},
      {"MX29F512", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part));
    FlashFaults f;
    f.protected_sectors = c.sectors;
    ParallelBench b(c.part, c.protect_all, f);
    FillOld(b);
    // AA/55/80 then AA/55/10 is the chip erase; its erase time runs from the last of these six
    // writes.
    b.SixCycle(0x10);
    const Nanos end = b.clock.now() + b.spec->erase_time;
    const std::uint8_t s1 = b.Read(5);
    const std::uint8_t s2 = b.Read(5);
    // Erased data is 0xFF, so its inverted bit 7 reads as 0.
    EXPECT_EQ(s1 & 0x80, 0) << "bit 7 reads 0 while erasing";
    EXPECT_NE(s1 & 0x40, s2 & 0x40);
    // Every command is ignored while busy, product ID included.
    b.Command(0x90);
    b.Command(0xA0);
    b.Write(9, 0x00);
    // Seven: three writes for the ID command, three for the program command, and the data write.
    // Each write that arrives while the part is busy is counted on its own.
    EXPECT_EQ(b.part->counters().commands_ignored, 7u);
    // The wait ends at end - 2 us, so the next read lands at end - 1 us (still erasing) and the
    // one after it lands exactly at `end`.
    b.WaitUntil(end - 2 * Us);
    EXPECT_EQ(b.Read(5) & 0x80, 0);
    EXPECT_EQ(b.cells()[5], Old(5));
    const std::uint8_t first = b.Read(5);  // at `end`
    auto is_protected = [&](std::uint32_t o) {
      if (c.protect_all) return true;
      for (const SectorRange& r : c.sectors) {
        if (o >= r.offset && o < r.offset + r.size) return true;
      }
      return false;
    };
    // For the all-protected part, offset 5 keeps its old byte; in every other case it is not in a
    // listed sector and reads erased.
    EXPECT_EQ(first, is_protected(5) ? Old(5) : 0xFF);
    for (std::uint32_t o = 0; o < b.spec->size; ++o) {
      ASSERT_EQ(b.cells()[o], is_protected(o) ? Old(o) : 0xFF) << o;
    }
    EXPECT_EQ(b.part->counters().erases, 1u);
  }
}

// A protected sector refuses a program as it refuses an erase: the part polls
// for about 2 us, then reads the old byte again; a poll waiting for the new
// data never sees it. Unprotected bytes of the same part still program.
TEST(ParallelByteFlash, ProtectedSectorsRefusePrograms) {
  struct Case {
    std::string_view part;
    bool protect_all;
    std::vector<SectorRange> sectors;
    std::uint32_t addr;
    bool refused;
  };
  // The unprotected cases sit just outside a protected range: 0x34000 is the first byte past
  // 0x30000 + 0x4000, and 0x1BFFF is the last byte before 0x1C000.
  const Case cases[] = {
      {"SST39SF010", true, {}, 0x4000, true},
      {"AM29F002B-3401", false, {{0x30000, 0x4000}}, 0x30010, true},
      {"AM29F002B-3401", false, {{0x30000, 0x4000}}, 0x34000, false},
      {"AT49F001T", false, {{0x1C000, 0x4000}}, 0x1BFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.part << " @" << std::hex << c.addr);
    FlashFaults f;
    f.protected_sectors = c.sectors;
    ParallelBench b(c.part, c.protect_all, f);
    FillOld(b);
    Program(b, c.addr, 0x00);
    const std::uint8_t s1 = b.Read(c.addr);
    // Data 0x00 gives 0x80 in bit 7 as status, and this shows even when the sector will refuse the
    // program.
    EXPECT_EQ(s1 & 0x80, 0x80) << "status right after the program write";
    b.Wait(b.spec->program_time + Ms);
    EXPECT_EQ(b.Read(c.addr), c.refused ? Old(c.addr) : 0x00);
    EXPECT_EQ(b.cells()[c.addr], c.refused ? Old(c.addr) : 0x00);
    // The counter records the program cycle itself, whether or not the cell changed.
    EXPECT_EQ(b.part->counters().bytes_programmed, 1u) << "the program cycle was seen";
  }
  {  // back in read mode after about 2 us, well before a program would end
    ParallelBench b("AM29F010AT", true);
    FillOld(b);
    Program(b, 0x99, 0x00);
    // Three microseconds covers the roughly 2 us of refused polling; two equal reads after that
    // show bit 6 no longer toggles.
    b.Wait(3 * Us);
    EXPECT_EQ(b.Read(0x99), Old(0x99));
    EXPECT_EQ(b.Read(0x99), Old(0x99)) << "no toggling: not busy";
  }
}

TEST(ParallelByteFlash, HangKeepsThePartBusy) {
  FlashFaults f;
  f.hang = true;
  ParallelBench b("SST39SF010", false, f);
  FillOld(b);
  Program(b, 0x10, 0x00);
  // Far beyond any program time, yet the status reads below still show busy.
  b.Wait(100 * Sec);
  const std::uint8_t s1 = b.Read(0x10);
  const std::uint8_t s2 = b.Read(0x10);
  EXPECT_EQ(s1 & 0x80, 0x80);
  EXPECT_NE(s1 & 0x40, s2 & 0x40);
  // Settling a hung part does not complete the program; the cell keeps its old byte.
  b.part->Settle();
  EXPECT_EQ(b.cells()[0x10], Old(0x10));
  b.part->LosePower();  // a hung program never reached the cell
  EXPECT_EQ(b.Read(0x10), Old(0x10));
}

TEST(ParallelByteFlash, StuckBitsSurviveProgramAndErase) {
  FlashFaults f;
  // Each entry pairs an offset with a mask of bits that keep whatever value they hold. After the
  // erase, 0x40 keeps bits 0 and 1 at 0, giving 0xFC; 0x41's bit 7 is already 1, so 0x41 reads
  // 0xFF, and programming 0x00 still leaves 0x80.
  f.stuck = {{0x40, 0x03}, {0x41, 0x80}};
  ParallelBench b("Pm39LV010R", false, f);
  for (auto& cell : b.cells()) cell = 0x00;
  b.cells()[0x41] = 0x80;
  b.SixCycle(0x10);
  b.Wait(b.spec->erase_time);
  EXPECT_EQ(b.Read(0x40), 0xFC);
  EXPECT_EQ(b.Read(0x41), 0xFF);
  Program(b, 0x41, 0x00);
  b.Wait(Ms);
  EXPECT_EQ(b.Read(0x41), 0x80);
}

TEST(ParallelByteFlash, PowerLossLeavesPartialWork) {
  // A byte program: some of the bits to clear are cleared, from bit 0 up.
  struct Case {
    std::uint8_t old, data;
    std::uint32_t quarters;  // of the program time gone
    std::uint8_t result;
  };
  // The bits to clear are old & ~data, and the share cleared matches the share of time elapsed,
  // lowest bit first. For 0xFF to 0xAA the bits to clear are 0x55, half of them (bits 0 and 2)
  // gives 0xFA. For 0xF0 to 0x0F, three quarters of bits 4 to 7 gives 0x80.
  const Case cases[] = {
      {0xFF, 0x00, 2, 0xF0}, {0xFF, 0x00, 1, 0xFC}, {0xFF, 0xAA, 2, 0xFA},
      {0xF0, 0x0F, 3, 0x80}, {0x3C, 0x00, 0, 0x3C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.old} << " & " << int{c.data});
    ParallelBench b("AmicA29001", false);
    b.cells()[0x77] = c.old;
    Program(b, 0x77, c.data);
    // The wait starts right after the data write, so quarters of 0 cuts the power before any bit
    // has cleared.
    b.Wait(b.spec->program_time * c.quarters / 4);
    b.part->LosePower();
    EXPECT_EQ(b.cells()[0x77], c.result);
    EXPECT_EQ(b.Read(0x77), c.result) << "reading again after the power loss";
  }
  // A chip erase cut short, however early: every unprotected cell is a mix of
  // erased and old bits (only bits that erase sets), protected sectors keep
  // their bytes, and the part takes commands again at once.
  for (const Nanos cut : {Nanos{2 * Us}, Nanos{0}}) {
    FlashFaults f;
    f.protected_sectors = {{0x0000, 0x1000}};
    ParallelBench b("SST39SF010", false, f);
    FillOld(b);
    b.SixCycle(0x10);
    // A cut of 0 selects half the erase time; otherwise power goes 2 us after the last erase
    // write.
    b.Wait(cut == 0 ? b.spec->erase_time / 2 : cut);
    b.part->LosePower();
    std::uint32_t changed = 0;
    for (std::uint32_t o = 0; o < b.spec->size; ++o) {
      const std::uint8_t got = b.cells()[o];
      if (o < 0x1000) {
        ASSERT_EQ(got, Old(o)) << "protected " << o;
        continue;
      }
      // Every bit that was 1 in the old byte must still be 1.
      ASSERT_EQ(got & Old(o), Old(o)) << "an erase only sets bits, at " << o;
      if (got != Old(o)) ++changed;
    }
    // More than half of the unprotected cells must have changed, so a cut leaves a spread of
    // partial erasure rather than a finished prefix.
    EXPECT_GT(changed, (b.spec->size - 0x1000) / 2) << "the whole area is affected, not a prefix";
    EXPECT_NE(b.cells()[b.spec->size - 1] | b.cells()[b.spec->size - 2], 0);
    const std::uint32_t o = b.spec->size - 3;
    // Programming straight after the power loss must work, showing the part is no longer busy.
    Program(b, o, 0x00);
    b.Wait(Ms);
    EXPECT_EQ(b.Read(o), 0x00);
  }
}

TEST(ParallelByteFlash, CountersAddUp) {
  ParallelBench b("MX29F001-19C2", false);
  b.SixCycle(0x10);
  b.Wait(b.spec->erase_time);
  for (std::uint32_t o = 0; o < 10; ++o) {
    Program(b, o, 0x00);
    b.Write(o, 0x00);  // lands while busy: ignored
    b.Wait(b.spec->program_time);
  }
  b.Write(0x20, 0x00);  // no command
  const FlashCounters& k = b.part->counters();
  EXPECT_EQ(k.erases, 1u);
  EXPECT_EQ(k.bytes_programmed, 10u);
  EXPECT_EQ(k.pages_programmed, 0u);
  // Eleven: one busy write inside each of the ten programs, plus the final write with no command.
  EXPECT_EQ(k.commands_ignored, 11u);
}

}  // namespace
}  // namespace bbflash::sim
