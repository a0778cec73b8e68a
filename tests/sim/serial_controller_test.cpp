// The chip's serial controller: transactions, busy flags, shifting time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial_rig.h"

namespace bbflash::sim::testing {
namespace {

// Each transaction keeps the controller busy for 0.25 us per byte on the wire.
TEST(SerialController, ShowsBusyBitsForExactlyTheShiftingTime) {
  // wire is the number of bytes on the wire times 250. A command is one opcode byte; a page is an
  // opcode, three address bytes and the data. So 128 data bytes give 132 × 250 = 33000.
  struct Case {
    std::string name;
    std::uint32_t control;
    std::function<void(SerialRig&)> start;
    Nanos wire;
  };
  const std::vector<Case> cases = {
      {"command", CommandOne, [](SerialRig& r) { r.SetRom(0, 0); }, 1 * 250},
      {"page of 128", PageControl(128),
       [](SerialRig& r) {
         for (std::uint32_t i = 0; i < 128; ++i) {
           // A page transaction starts only once its last byte is collected, so the controller
           // must not report busy before then.
           ASSERT_FALSE(r.Busy()) << "busy while collecting byte " << i;
           r.SetRom(0x400 + i, 0x5A);
         }
       },
       (4 + 128) * 250},
      {"page of 256", PageControl(256),
       [](SerialRig& r) {
         for (std::uint32_t i = 0; i < 256; ++i) r.SetRom(0x400 + i, 0x5A);
       },
       (4 + 256) * 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialRig rig(11, Serial(M25P10));
    rig.Control(c.control);
    EXPECT_EQ(rig.Reg(0x1C0), c.control);
    c.start(rig);
    const Nanos started = rig.clock.now();
    // While shifting, bits 0x1100 are added to the control value. The byte read at 0x1C1 is the
    // control's second byte with the same bits: 0x1100 >> 8 = 0x11.
    EXPECT_EQ(rig.Reg(0x1C0), c.control | 0x1100u);
    EXPECT_EQ(rig.Reg(0x1C1, 1), ((c.control >> 8) & 0xFFu) | 0x11u);
    // The busy window is half open: still busy one unit before started + wire, and idle exactly at
    // it.
    rig.AdvanceTo(started + c.wire - 1);
    EXPECT_TRUE(rig.Busy());
    rig.AdvanceTo(started + c.wire);
    EXPECT_FALSE(rig.Busy());
    EXPECT_EQ(rig.Reg(0x1C0), c.control);
  }
}

TEST(SerialController, ReadsLastUntilTheirByteIsShiftedIn) {
  SerialRig rig(11, Serial(M25P10));
  Nanos t = rig.clock.now();
  (void)rig.Status();  // opcode and one byte back
  // A status read is two bytes on the wire, 500; the data read below is five bytes, 1250.
  EXPECT_EQ(rig.clock.now() - t, 2 * 250u);
  t = rig.clock.now();
  (void)rig.Data(0x10);  // READ, three address bytes, one byte back
  EXPECT_EQ(rig.clock.now() - t, 5 * 250u);
  // A read behind a page still shifting waits for the page first.
  rig.Program(0, std::vector<std::uint8_t>(128, 0));
  t = rig.clock.now();
  (void)rig.Status();
  // The page's 132 bytes, 33000, are shifted out first and then the two status bytes, 33500 in
  // all.
  EXPECT_EQ(rig.clock.now() - t, (4 + 128) * 250u + 2 * 250u);
}

TEST(SerialController, WriteArrivingWhileShiftingIsLost) {
  SerialRig rig(11, Serial(M25P10));
  rig.WriteEnable();
  rig.WriteDisable();  // the controller is still shifting the write enable
  // The disable, issued while the enable is still shifting, is dropped and counted in writes_lost
  // rather than queued.
  EXPECT_EQ(rig.adapter.serial_controller()->counters().writes_lost, 1u);
  rig.Idle();
  EXPECT_EQ(rig.Status() & 0x02, 0x02) << "the write disable never reached the part";
  rig.WriteDisable();
  rig.Idle();
  EXPECT_EQ(rig.Status() & 0x02, 0x00);
}

// The opcode family sends whatever opcode 0x1C4 holds, even for a status read.
TEST(SerialController, OpcodeFamilyTakesTheOpcodeFromTheCommandRegister) {
  // The two register values differ only in the byte 0x06 versus 0x05, and that byte alone decides
  // what the status-read control does.
  SerialRig rig(6, Serial(M25P10));
  rig.SetReg(0x1C4, 0x0006ABCD);
  rig.Control(StatusRead);
  EXPECT_EQ(rig.Rom(0), 0xFF) << "a write enable drives nothing back";
  rig.SetReg(0x1C4, 0x0005ABCD);
  EXPECT_EQ(rig.Rom(0), 0x02) << "but it did set the latch";
  // Only offset 0 starts a status read.
  EXPECT_EQ(rig.Rom(1), 0xFF);
}

// Writing offset 1 starts nothing, so the latch stays clear. The same setup written at offset 0
// starts the transaction, and once it is idle the latch shows in bit 0x02.
TEST(SerialController, CommandsStartOnlyAtOffsetZero) {
  SerialRig rig(11, Serial(M25P10));
  rig.Opcode(0x06);
  rig.Control(CommandOne);
  rig.SetRom(1, 0);
  EXPECT_FALSE(rig.Busy());
  EXPECT_EQ(rig.Status() & 0x02, 0x00);
  rig.Opcode(0x06);
  rig.Control(CommandOne);
  rig.SetRom(0, 0);
  EXPECT_TRUE(rig.Busy());
  rig.Idle();
  EXPECT_EQ(rig.Status() & 0x02, 0x02);
}

// With register 0x30 cleared, the write enable never becomes a transaction, so the counter stays 0
// and so does the latch.
TEST(SerialController, ClosedWriteGateKeepsWritesFromTheController) {
  SerialRig rig(11, Serial(M25P10));
  rig.SetReg(0x30, 0x00);
  rig.WriteEnable();
  EXPECT_FALSE(rig.Busy());
  EXPECT_EQ(rig.adapter.serial_controller()->counters().transactions, 0u);
  EXPECT_EQ(rig.Status() & 0x02, 0x00);
}

TEST(SerialController, NothingAnswersWithoutASerialPart) {
  struct Case {
    std::uint8_t strap;
    AdapterRig::PartMaker part;
  };
  // Serial straps with no part attached, and a serial strap with a parallel part; every read must
  // come back 0xFF.
  const std::vector<Case> cases = {{11, {}}, {10, {}}, {11, Pins(Pins128K)}};
  for (const auto& c : cases) {
    AdapterConfig cfg = SerialConfig(c.strap);
    cfg.contents = {0x00, 0x00};
    SerialRig rig(cfg, c.part);
    EXPECT_EQ(rig.Status(), 0xFF);
    EXPECT_EQ(rig.Data(0), 0xFF);
    rig.WriteEnable();
    EXPECT_TRUE(rig.Busy()) << "the controller shifts even when nobody listens";
  }
  // A serial part on a board strapped parallel is not on the ROM lines.
  AdapterConfig cfg = SerialConfig(4);
  cfg.contents = {0x00};
  AdapterRig rig(cfg, Serial(M25P10));
  // Strap 4 maps to the parallel path, so no serial controller exists and the serial part is not
  // reached.
  EXPECT_EQ(rig.adapter.serial_controller(), nullptr);
  EXPECT_EQ(rig.Rom(0), 0xFF);
}

TEST(SerialController, StrapChoosesTheFamily) {
  struct Case {
    std::uint8_t strap;
    RomPath path;
  };
  const std::vector<Case> cases = {
      {0, RomPath::Parallel},        {4, RomPath::Parallel},         {5, RomPath::SerialOpcode},
      {6, RomPath::SerialOpcode},    {7, RomPath::SerialController}, {8, RomPath::Parallel},
      {9, RomPath::SerialOpcode},    {10, RomPath::SerialController}, {11, RomPath::SerialOpcode},
      {12, RomPath::SerialOpcode},   {13, RomPath::Parallel},         {14, RomPath::Parallel},
      {15, RomPath::SerialController},
  };
  // int{} makes the strap print as a number rather than as a character.
  for (const auto& c : cases) EXPECT_EQ(RomPathForStrap(c.strap), c.path) << int{c.strap};
}

}  // namespace
}  // namespace bbflash::sim::testing
