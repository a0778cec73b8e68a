// The serial building blocks and the write disable, against the simulated
// chip controller and serial parts.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/serial/serial_controller.h"
#include "flash/serial/serial_steps.h"
#include "serial_bench.h"

namespace bbflash::flash {
namespace {

using testing::BenchCommand;
using testing::BenchSetup;
using testing::SerialBench;
using testing::TriggerLog;

// Formats a value the way the trace shows register values, as 0x and eight uppercase hex digits,
// e.g. 0x09000010.
std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Keeps the low 16 bits of BenchCommand and puts the opcode in bits 16 to 23, so the high byte is
// dropped: opcode 0x05 gives 0x5678 | 0x050000, shown as 0x00055678.
std::string WithOpcode(std::uint8_t op) { return Hex((BenchCommand & 0xFFFFu) | (op << 16)); }

TEST(SerialSteps, OpcodeStatusReadAndFlashReadyGoThroughSerialCommand) {
  SerialBench b(BenchSetup{});
  TriggerLog log;
  b.machine.set_trace(&log);
  // Opening an opcode-family link reads SerialCommand once and keeps that value, which is the
  // trace's first line.
  const SerialLink link = OpenLink(b.rs.Rom(), SerialFamily::OpcodeFamily, b.regs, b.crom);
  EXPECT_EQ(link.saved_command, BenchCommand);
  EXPECT_EQ(ReadStatus(link), 0x00);  // idle, latch clear, unprotected
  IssueCommand(link, ControlCommand1, OpWriteEnable);
  ASSERT_TRUE(WaitControllerIdle(link, 2000));
  EXPECT_EQ(ReadStatus(link) & 0x02, 0x02);
  EXPECT_TRUE(b.part().write_enabled());
  // Each step writes SerialControl, then SerialCommand with its opcode (0x05 status, 0x06 write
  // enable), then makes one byte access at ROM offset 0: a read for the status, a write of 0x00
  // for the command.
  const std::vector<std::string> want = {
      "command read",
      "control 0x09000010", "command " + WithOpcode(0x05), "rom0 read",
      "control 0x09000001", "command " + WithOpcode(0x06), "rom0 write 0x00",
      "control 0x09000010", "command " + WithOpcode(0x05), "rom0 read",
  };
  EXPECT_EQ(log.lines, want);
  b.machine.set_trace(nullptr);
}

TEST(SerialSteps, ControllerCommandsLeaveSerialCommandAlone) {
  BenchSetup s;
  s.strap = 10;
  s.part = "AT45DB011";
  SerialBench b(s);
  TriggerLog log;
  b.machine.set_trace(&log);
  const SerialLink link = OpenLink(b.rs.Rom(), SerialFamily::ControllerFamily, b.regs, b.crom);
  IssueCommand(link, ControlCommand1, 0);
  ASSERT_TRUE(WaitControllerIdle(link, 2000));
  // Bit 0x10 of this family's status is set once the controller is idle, and WaitFlashReady adds
  // one more status read of the same shape.
  EXPECT_EQ(ReadStatus(link) & 0x10, 0x10);
  ASSERT_TRUE(WaitFlashReady(link, 2000));
  const std::vector<std::string> want = {
      "control 0x09000001", "rom0 write 0x00",
      "control 0x09000010", "rom0 read",
      "control 0x09000010", "rom0 read",
  };
  EXPECT_EQ(log.lines, want);
  // An empty history proves no write reached SerialCommand in the controller family.
  EXPECT_TRUE(b.adapter().register_history(0x1C4).empty());
  b.machine.set_trace(nullptr);
}

TEST(SerialSteps, RunBitIsAByteReadModifyWriteOfBit7) {
  BenchSetup s;
  SerialBench b(s);
  ClearSerialRunBit(b.regs);
  // 0x12345601 has bit 7 clear, so setting it must give 0x12345681 with every other bit kept.
  b.regs.Write32(0x30, 0x12345601);
  SetSerialRunBit(b.regs);
  EXPECT_EQ(b.adapter().register_value(0x30), 0x12345681u);
  ClearSerialRunBit(b.regs);
  EXPECT_EQ(b.adapter().register_value(0x30), 0x12345601u);
  const auto& h = b.adapter().register_history(0x30);
  ASSERT_GE(h.size(), 2u);
  // Both run-bit writes are one byte wide at offset 0x30, so the neighbouring bytes of the 32-bit
  // register are never rewritten.
  EXPECT_EQ(h[h.size() - 2].width, 1u);
  EXPECT_EQ(h.back().width, 1u);
  EXPECT_EQ(h.back().offset, 0x30u);
}

struct DisableCase {
  const char* name;
  std::uint8_t strap;
  const char* part;
  std::vector<std::string> trace;  // the whole operation when the flag clears at once
};

TEST(SerialWriteDisable, OneCommandAndOneStatusReadWhenTheFlagClears) {
  const std::vector<DisableCase> cases = {
      {"opcode", 11, "M25P10",
       {"command read", "control 0x09000002", "command " + WithOpcode(0x04), "rom0 write 0x00",
        "command " + Hex(BenchCommand), "control 0x09000010", "command " + WithOpcode(0x05),
        "rom0 read", "command " + Hex(BenchCommand), "command " + Hex(BenchCommand),
        "control 0x09000000"}},
      {"opcode 0x62 group", 9, "AT25F1024",
       {"command read", "control 0x09000002", "command " + WithOpcode(0x04), "rom0 write 0x00",
        "command " + Hex(BenchCommand), "control 0x09000010", "command " + WithOpcode(0x05),
        "rom0 read", "command " + Hex(BenchCommand), "command " + Hex(BenchCommand),
        "control 0x09000000"}},
      {"controller", 10, "AT45DB011",
       {"control 0x09000002", "rom0 write 0x00", "control 0x09000010", "rom0 read",
        "control 0x09000000"}},
  };
  for (const DisableCase& c : cases) {
    SCOPED_TRACE(c.name);
    BenchSetup s;
    s.strap = c.strap;
    s.part = c.part;
    SerialBench b(s);
    // Set the latch first so the disable has something to do.
    const SerialLink link = OpenLink(b.rs.Rom(), SerialFamilyOf(c.strap), b.regs, b.crom);
    IssueCommand(link, ControlCommand1, OpWriteEnable);
    ASSERT_TRUE(WaitControllerIdle(link, 2000));
    // Only the opcode family changed SerialCommand, so it is put back first; the disable then
    // saves the original value, and the test can expect BenchCommand at the end.
    if (link.family == SerialFamily::OpcodeFamily) RestoreCommand(link);
    ASSERT_TRUE(b.part().write_enabled());

    TriggerLog log;
    b.machine.set_trace(&log);
    EXPECT_EQ(SerialWriteDisable(b.rs.Rom(), SerialFamilyOf(c.strap), b.regs, b.crom), nullptr);
    b.machine.set_trace(nullptr);
    EXPECT_EQ(log.lines, c.trace);
    EXPECT_FALSE(b.part().write_enabled());
    EXPECT_EQ(b.adapter().register_value(0x1C0), 0x09000000u);
    EXPECT_EQ(b.command(), BenchCommand);
  }
}

TEST(SerialWriteDisable, StuckLatchIsCommandedAgainUntilASecondHasPassed) {
  for (auto [strap, part] : {std::pair<std::uint8_t, const char*>{11, "M25P10"},
                             {10, "AT45DB011"}}) {
    SCOPED_TRACE(part);
    BenchSetup s;
    s.strap = strap;
    s.part = part;
    // A stuck write-enable latch never clears, so the disable can only give up on time.
    s.faults.wel_stuck = true;
    SerialBench b(s);
    const std::uint64_t start = b.ms();
    const char* e = SerialWriteDisable(b.rs.Rom(), SerialFamilyOf(strap), b.regs, b.crom);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "READ_STATUS 2 not responding");
    // Elapsed time is simulated milliseconds from the machine clock, so more than 1000 shows the
    // full second was spent retrying.
    EXPECT_GT(b.ms() - start, 1000u);
    // More than two write-disable control writes show the command was issued again while the latch
    // stayed set.
    EXPECT_GT(b.ControlWrites(0x09000002), 2u);
    EXPECT_EQ(b.command(), BenchCommand);
  }
}

}  // namespace
}  // namespace bbflash::flash
