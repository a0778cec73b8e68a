// Recovery records: their encoding, and what the next run does with one whose
// board is not there or is another board now.

#include <gtest/gtest.h>

#include "bbflash-sim/runner.h"
#include "core/console.h"
#include "core/recovery_record.h"
#include "image/payload.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

RecoveryRecord Sample() {
  RecoveryRecord r;
  r.board = {0x01, 0x08, 0x5A56, 0x0531, 0x00014244, true, 11, false};
  r.step = RecoveryStep::SerialErase;
  r.ranges.push_back({0x1FC00, std::vector<std::uint8_t>(0x400, 0x5A)});
  r.ranges.push_back({0x10, {0x00, 0xFF, 0x12}});
  return r;
}

TEST(RecoveryRecord, RoundTripsAndRefusesDamagedBytes) {
  const RecoveryRecord r = Sample();
  const std::vector<std::uint8_t> bytes = EncodeRecoveryRecord(r);
  const auto back = DecodeRecoveryRecord(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->board, r.board);
  EXPECT_EQ(back->step, r.step);
  ASSERT_EQ(back->ranges.size(), 2u);
  EXPECT_EQ(back->ranges[0].offset, 0x1FC00u);
  EXPECT_EQ(back->ranges[0].bytes, r.ranges[0].bytes);
  EXPECT_EQ(back->ranges[1].bytes, r.ranges[1].bytes);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    auto b = bytes;
    b[b.size() / 2] ^= 0x01;
    cases.push_back({"a flipped bit in a range", b});
  }
  {
    auto b = bytes;
    b.resize(b.size() - 5);
    cases.push_back({"cut short (a torn write)", b});
  }
  {
    auto b = bytes;
    b.at(3) = '2';  // the last byte of the file's mark
    cases.push_back({"another file", b});
  }
  {
    auto b = bytes;
    b.insert(b.end() - 4, 0x00);
    cases.push_back({"a byte too many", b});
  }
  cases.push_back({"empty", {}});
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeRecoveryRecord(c.bytes).has_value()) << c.name;
  }
}

TEST(RecoveryRecord, NamesCarryTheBoardsPlace) {
  EXPECT_EQ(RecoveryRecordName(0x01, 0x08), "bbflash-recovery-01-08");
  const auto place = ParseRecoveryRecordName("bbflash-recovery-a0-ff");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->first, 0xA0);
  EXPECT_EQ(place->second, 0xFF);
  for (const char* other : {"bbflash-recovery-1-08", "bbflash-recovery-01-08x", "adapter0", "bbflash-recovery-zz-00"}) {
    EXPECT_FALSE(ParseRecoveryRecordName(other).has_value()) << other;
  }
}

constexpr const char* SerialBoard = R"(
key_at_ms = 0
[[adapter]]
bus = 1
device = 0
device_id = 0x0531
subsystem = 0x00011234
strap = 11
flash = "M25P10"
contents = "scenarios/roms/older_bios_128k.bin"
)";

// A record for a board that is not there, or whose identity differs, is
// reported and kept; the board present is not touched by it.
TEST(RecoveryReplay, ARecordForAnotherBoardIsKeptAndNeverApplied) {
  struct Case {
    const char* name;
    std::uint8_t bus;
    std::uint32_t subsystem;
    const char* line;
  };
  const Case cases[] = {
      {"board gone", 2, 0x00011234, "A recovery record for a board at 02 00 is kept: that board is not here.\n"},
      {"another board in its place", 1, 0x00014244,
       "A recovery record for a board at 01 00 is kept: that board is not here.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::MachineConfig config = testing::MachineFromToml(SerialBoard);
    sim::Machine machine(config);
    const std::vector<std::uint8_t> start = machine.adapter(0).flash()->array();
    RecoveryRecord r;
    r.board = {c.bus, 0x00, 0x5A56, 0x0531, c.subsystem, true, 11, false};
    r.step = RecoveryStep::SerialErase;
    r.ranges.push_back({0x1FC00, std::vector<std::uint8_t>(0x400, 0x00)});
    const std::string name = RecoveryRecordName(c.bus, 0x00);
    machine.records()[name] = EncodeRecoveryRecord(r);

    StringConsole console;
    const simrun::RunOutcome out = simrun::RunOnMachine(machine, {}, image::PayloadImage(), console);
    EXPECT_NE(console.text().find(c.line), std::string::npos) << console.text();
    EXPECT_EQ(machine.records().count(name), 1u) << "the record stays";
    EXPECT_EQ(out.adapters.at(0).contents, start) << "the board present is not written";
  }
}

}  // namespace
}  // namespace bbflash
