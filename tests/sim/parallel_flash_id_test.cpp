// Behaviour both parallel families share: product ID mode and the unlock
// address decoding.

#include <gtest/gtest.h>

#include <string>

#include "sim/part_catalogue.h"
#include "sim/parallel_bench.h"

namespace bbflash::sim {
namespace {

bool IsParallel(const PartSpec& p) {
  return p.kind == PartKind::ParallelPage || p.kind == PartKind::ParallelByte;
}

TEST(ParallelFlashId, EveryPartAnswersItsIdAndLeavesIdModeBothWays) {
  for (const PartSpec& p : Catalogue()) {
    if (!IsParallel(p)) continue;
    SCOPED_TRACE(std::string(p.name));
    ParallelBench b(p.name, true);
    b.cells()[0x100] = 0x12;
    b.cells()[0x101] = 0x34;
    const auto maker = static_cast<std::uint8_t>(p.id & 0xFF);
    const auto device = static_cast<std::uint8_t>(p.id >> 8);

    b.Command(0x90);
    EXPECT_EQ(b.Read(0x100), maker);
    EXPECT_EQ(b.Read(0x101), device);
    EXPECT_EQ(b.Read(0), maker);
    EXPECT_EQ(b.Read(p.size - 1), device);
    b.Write(0x1234, 0xF0);  // F0 alone
    EXPECT_EQ(b.Read(0x100), 0x12);
    EXPECT_EQ(b.Read(0x101), 0x34);

    b.Command(0x90);
    EXPECT_EQ(b.Read(0x101), device);
    b.Command(0xF0);  // F0 after the unlock cycles
    EXPECT_EQ(b.Read(0x100), 0x12);
    EXPECT_EQ(b.Read(0x101), 0x34);
    EXPECT_EQ(b.part->counters().commands_ignored, 0u);
  }
}

TEST(ParallelFlashId, UnlockCyclesCompareOnlyTheMaskedAddressBits) {
  struct Case {
    std::string_view part;
    std::uint32_t a1, a2;
    bool enters;
  };
  const Case cases[] = {
      {"AT29C010A", 0x5555, 0x2AAA, true},
      {"AT29C010A", 0x15555, 0x12AAA, true},  // A15 and up are not compared
      {"AT29C010A", 0x555, 0x2AA, false},     // A11-A14 are
      {"SST39SF010", 0x555, 0x2AA, false},
      {"SST39SF010", 0x5554, 0x2AAA, false},
      {"AM29F002B-B001", 0x555, 0x2AA, true},
      {"AM29F002B-B001", 0x5555, 0x2AAA, true},
      {"AmicA29001", 0x1D555, 0x7AAA, true},
      {"AmicA29001", 0x556, 0x2AA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.part << " " << std::hex << c.a1 << " " << c.a2);
    ParallelBench b(c.part, true);
    b.cells()[0] = 0x5A;
    b.Write(c.a1, 0xAA);
    b.Write(c.a2, 0x55);
    b.Write(c.a1, 0x90);
    EXPECT_EQ(b.Read(0), c.enters ? (b.spec->id & 0xFF) : 0x5A);
  }
}

TEST(ParallelFlashId, AWrongCycleReturnsToReading) {
  for (std::string_view name : {"AT29C010A", "SST39SF010"}) {
    SCOPED_TRACE(std::string(name));
    ParallelBench b(name, true);
    b.cells()[0] = 0x5A;
    // 55 at the wrong address breaks the command: 90 then means nothing.
    b.Write(0x5555, 0xAA);
    b.Write(0x2AAB, 0x55);
    b.Write(0x5555, 0x90);
    EXPECT_EQ(b.Read(0), 0x5A);
    // A broken command does not leave the part half-unlocked: a fresh one works.
    b.Write(0x5555, 0xAA);
    b.Write(0x5555, 0xAA);
    b.Write(0x2AAA, 0x55);
    b.Write(0x5555, 0x90);
    EXPECT_EQ(b.Read(0), b.spec->id & 0xFF);
    // In ID mode, a write that is not a command cycle ends ID mode.
    b.Write(0x0100, 0x00);
    EXPECT_EQ(b.Read(0), 0x5A);
  }
}

TEST(ParallelFlashId, FactoryMakesTheFamilyModelAndNothingForSerialParts) {
  VirtualClock clock;
  EXPECT_EQ(MakeParallelFlash(*FindPart("M25P10"), clock, {}, false), nullptr);
  EXPECT_EQ(MakeParallelFlash(*FindPart("AT45DB011"), clock, {}, false), nullptr);
  auto page = MakeParallelFlash(*FindPart("W29EE011"), clock, {}, false);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->array().size(), 0x20000u);
  EXPECT_EQ(page->array()[0x1FFFF], 0xFF);
}

}  // namespace
}  // namespace bbflash::sim
