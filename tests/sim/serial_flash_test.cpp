// Serial flash parts of both families, driven through the adapter's controller,
// and their behaviour when power goes.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial_rig.h"

namespace bbflash::sim::testing {
namespace {

// A part together with the strap that selects its family. Straps 11, 12, 9 and 5 map to the opcode
// path, and 10 and 15 to the controller path, per StrapChoosesTheFamily.
struct PartCase {
  const PartSpec* spec;
  std::uint8_t strap;
};
const std::vector<PartCase> OpcodeParts = {
    {&M25P10, 11}, {&M25P05, 12}, {&AT25F1024, 9}, {&AT25F512, 5}};
const std::vector<PartCase> ControllerParts = {{&AT45DB011, 10}, {&NX25F011B, 15}};

std::vector<std::uint8_t> Filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

// The busy bit of the strap's family.
std::uint8_t BusyBit(const SerialRig& rig) { return rig.opcode_family() ? 0x01 : 0x80; }
// The write-enable latch bit of the strap's family: 0x02 in an opcode status, 0x10 in a controller
// status.
std::uint8_t EnabledBit(const SerialRig& rig) { return rig.opcode_family() ? 0x02 : 0x10; }

// Both lists go through the same checks. The Idle calls matter, because a write issued while the
// previous one is still shifting is lost, as WriteArrivingWhileShiftingIsLost shows.
TEST(SerialFlash, WriteEnableAndDisableShowInTheStatus) {
  for (const auto& parts : {OpcodeParts, ControllerParts}) {
    for (const auto& c : parts) {
      SCOPED_TRACE(std::string(c.spec->name));
      SerialRig rig(c.strap, Serial(*c.spec));
      EXPECT_EQ(rig.Status(), 0x00);
      rig.WriteEnable();
      rig.Idle();
      EXPECT_EQ(rig.Status(), EnabledBit(rig));
      rig.WriteDisable();
      rig.Idle();
      EXPECT_EQ(rig.Status(), 0x00);
    }
  }
}

// Opcode parts only clear bits, controller parts replace the page; each takes
// its own time, counted from the end of the shifting.
TEST(SerialFlash, PageProgramTakesItsTimeAndChangesTheCellsAsThePartDoes) {
  // time is either the part's fixed page time or its per-byte time times the length, e.g. 128 × 60
  // for the per-byte parts. result traces the cell change: opcode parts only clear bits, so 0xF0 &
  // 0x3C = 0x30, while controller parts write 0x3C outright.
  struct Case {
    PartCase part;
    std::size_t length;
    Nanos time;
    std::uint8_t result;  // 0xF0 programmed with 0x3C
  };
  const std::vector<Case> cases = {
      {{&M25P10, 11}, 128, 3 * Ms, 0x30},      {{&M25P05, 12}, 128, 3 * Ms, 0x30},
      {{&AT25F1024, 9}, 128, 128 * 60 * Us, 0x30}, {{&AT25F512, 5}, 64, 64 * 60 * Us, 0x30},
      {{&AT45DB011, 10}, 256, 7 * Ms, 0x3C},  {{&NX25F011B, 15}, 256, 5 * Ms, 0x3C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part.spec->name));
    AdapterConfig cfg = SerialConfig(c.part.strap);
    cfg.contents = Filled(0x2000, 0xF0);
    SerialRig rig(cfg, Serial(*c.part.spec));
    rig.WriteEnable();
    rig.Idle();
    rig.Program(0x1000, Filled(c.length, 0x3C));
    // Waiting out the shifting first makes began the moment programming starts, which is where
    // each part's time is counted from.
    rig.Idle();
    const Nanos began = rig.clock.now();
    const std::uint8_t during = rig.Status();
    EXPECT_EQ(during & BusyBit(rig), BusyBit(rig));
    // Reads are refused while the part is busy, yet the cells still hold the old 0xF0 until the
    // time is up.
    EXPECT_EQ(rig.Data(0x1000), 0xFF) << "data reads return 0xFF while busy";
    EXPECT_EQ(rig.Cells()[0x1000], 0xF0);
    // One unit short of the time the part is still busy; at exactly the time it is done.
    rig.AdvanceTo(began + c.time - 1 * Us);
    EXPECT_EQ(rig.Status() & BusyBit(rig), BusyBit(rig));
    rig.AdvanceTo(began + c.time);
    const std::uint8_t after = rig.Status();
    EXPECT_EQ(after & BusyBit(rig), 0);
    // The opcode family's latch clears when the program ends; the controller's stays.
    EXPECT_EQ(after & EnabledBit(rig), rig.opcode_family() ? 0 : EnabledBit(rig));
    for (std::uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(rig.Data(0x1000 + i), c.result) << i;
    EXPECT_EQ(rig.part().counters().pages_programmed, 1u);
    EXPECT_EQ(rig.part().counters().bytes_programmed, c.length);
  }
}

// The 128-byte page here spans 0x1000 to 0x107F. Starting at 0x1040, the first 64 bytes fill
// 0x1040–0x107F and the next 64 wrap to 0x1000–0x103F. Cells outside the page keep the default
// 0xFF.
TEST(SerialFlash, OpcodePageWrapsWithinItsPage) {
  SerialRig rig(11, Serial(M25P10));
  std::vector<std::uint8_t> data(128);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  rig.WriteEnable();
  rig.Idle();
  rig.Program(0x1040, data);
  rig.AdvanceTo(rig.clock.now() + 10 * Ms);
  const auto& a = rig.Cells();
  EXPECT_EQ(a[0x1040], 0);
  EXPECT_EQ(a[0x107F], 63);
  EXPECT_EQ(a[0x1000], 64);  // past the page's end: back to its start
  EXPECT_EQ(a[0x103F], 127);
  EXPECT_EQ(a[0x1080], 0xFF);
  EXPECT_EQ(a[0x0FFF], 0xFF);
}

// The controller part's 256-byte page is 0x1000–0x10FF. The 16 bytes sent land at 0x1020–0x102F
// and the rest of that page reads 0xFF, while the zeros around it stay.
TEST(SerialFlash, ControllerPageReplacesTheWholePage) {
  AdapterConfig cfg = SerialConfig(10);
  cfg.contents = Filled(0x2000, 0x00);
  SerialRig rig(cfg, Serial(AT45DB011));
  rig.WriteEnable();
  rig.Idle();
  rig.Program(0x1020, Filled(16, 0xA5));  // a short page: the rest is erased
  rig.AdvanceTo(rig.clock.now() + 10 * Ms);
  const auto& a = rig.Cells();
  EXPECT_EQ(a[0x1020], 0xA5);
  EXPECT_EQ(a[0x102F], 0xA5);
  EXPECT_EQ(a[0x1000], 0xFF);
  EXPECT_EQ(a[0x10FF], 0xFF);
  EXPECT_EQ(a[0x1100], 0x00);  // the next page is untouched
  EXPECT_EQ(a[0x0FFF], 0x00);
  // The latch stays set: a second page goes through without a new enable.
  rig.Program(0x1100, Filled(256, 0x5A));
  rig.AdvanceTo(rig.clock.now() + 10 * Ms);
  EXPECT_EQ(rig.Cells()[0x1100], 0x5A);
  EXPECT_EQ(rig.part().counters().pages_programmed, 2u);
}

// Opcode parts get both a page and a chip erase, so two commands are ignored; controller parts get
// only the page, so one is. No cell or counter changes either way.
TEST(SerialFlash, ProgramAndEraseWithoutWriteEnableAreIgnored) {
  for (const auto& parts : {OpcodeParts, ControllerParts}) {
    for (const auto& c : parts) {
      SCOPED_TRACE(std::string(c.spec->name));
      AdapterConfig cfg = SerialConfig(c.strap);
      cfg.contents = Filled(0x100, 0x77);
      SerialRig rig(cfg, Serial(*c.spec));
      rig.Program(0x0, Filled(128, 0x00));
      rig.Idle();
      EXPECT_EQ(rig.Status() & BusyBit(rig), 0);
      if (rig.opcode_family()) {
        rig.Command(CommandOne, c.spec->erase_opcode);
        rig.Idle();
        EXPECT_EQ(rig.Status(), 0x00);
      }
      EXPECT_EQ(rig.Cells()[0], 0x77);
      EXPECT_EQ(rig.part().counters().commands_ignored, rig.opcode_family() ? 2u : 1u);
      EXPECT_EQ(rig.part().counters().pages_programmed, 0u);
      EXPECT_EQ(rig.part().counters().erases, 0u);
    }
  }
}

// Three commands arrive while the page is busy: the disable, the second page and the data read,
// and all are ignored. Status 0x03 is busy 0x01 with latch 0x02. Once 3 units pass, only the first
// page shows, and 0x200 still reads 0xFF.
TEST(SerialFlash, WhileBusyOnlyStatusIsAnswered) {
  SerialRig rig(11, Serial(M25P10));
  rig.WriteEnable();
  rig.Idle();
  rig.Program(0x0, Filled(128, 0x00));
  rig.Idle();
  const Nanos began = rig.clock.now();
  rig.WriteDisable();  // ignored: the latch stays until the program ends
  rig.Idle();
  rig.Program(0x200, Filled(128, 0x00));  // ignored
  rig.Idle();
  EXPECT_EQ(rig.Data(0x0), 0xFF);         // ignored, answers 0xFF
  EXPECT_EQ(rig.Status(), 0x03);
  EXPECT_EQ(rig.part().counters().commands_ignored, 3u);
  rig.AdvanceTo(began + 3 * Ms);
  EXPECT_EQ(rig.Status(), 0x00);
  EXPECT_EQ(rig.Data(0x0), 0x00);
  EXPECT_EQ(rig.Data(0x200), 0xFF);
  EXPECT_EQ(rig.part().counters().pages_programmed, 1u);
}

// Each opcode part takes only its catalogue erase opcode. The two rejected cases send the other
// family's opcode on a strap that still picks the opcode path. The accepted cases run for the
// catalogue erase time and leave every cell 0xFF.
TEST(SerialFlash, ChipEraseTakesThePartsOwnOpcodeAndTime) {
  struct Case {
    PartCase part;
    std::uint8_t opcode;
    bool accepted;
    Nanos time;
  };
  const std::vector<Case> cases = {
      {{&M25P10, 11}, 0xC7, true, 1700 * Ms},   {{&M25P05, 12}, 0xC7, true, 850 * Ms},
      {{&AT25F1024, 9}, 0x62, true, 2 * Sec},   {{&AT25F512, 5}, 0x62, true, 2 * Sec},
      {{&M25P10, 6}, 0x62, false, 0},           {{&AT25F1024, 5}, 0xC7, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part.spec->name) + " opcode " + std::to_string(c.opcode));
    AdapterConfig cfg = SerialConfig(c.part.strap);
    cfg.contents = Filled(c.part.spec->size, 0x00);
    SerialRig rig(cfg, Serial(*c.part.spec));
    rig.WriteEnable();
    rig.Idle();
    rig.Command(CommandOne, c.opcode);
    rig.Idle();
    const Nanos began = rig.clock.now();
    if (!c.accepted) {
      EXPECT_EQ(rig.Status(), 0x02) << "ignored: not busy, the latch still set";
      EXPECT_EQ(rig.part().counters().commands_ignored, 1u);
      EXPECT_EQ(rig.Cells()[0], 0x00);
      continue;
    }
    EXPECT_EQ(rig.Status(), 0x03);
    rig.AdvanceTo(began + c.time - 1 * Us);
    EXPECT_EQ(rig.Status() & 0x01, 0x01);
    EXPECT_EQ(rig.Cells()[0], 0x00);
    rig.AdvanceTo(began + c.time);
    EXPECT_EQ(rig.Status(), 0x00);
    const auto& a = rig.Cells();
    EXPECT_EQ(std::count(a.begin(), a.end(), 0xFF), static_cast<long>(a.size()));
    EXPECT_EQ(rig.part().counters().erases, 1u);
  }
}

// The third argument to Serial makes the part protected. Neither the page nor the erase starts, so
// the latch is left set, and even 3 units later the 0x77 cells are unchanged.
TEST(SerialFlash, ProtectedPartsTakeNeitherPagesNorErase) {
  for (const auto& parts : {OpcodeParts, ControllerParts}) {
    for (const auto& c : parts) {
      SCOPED_TRACE(std::string(c.spec->name));
      AdapterConfig cfg = SerialConfig(c.strap);
      cfg.contents = Filled(0x100, 0x77);
      SerialRig rig(cfg, Serial(*c.spec, {}, true));
      if (rig.opcode_family()) {
        EXPECT_EQ(rig.Status(), 0x0C) << "block-protect bits set";
      }
      rig.WriteEnable();
      rig.Idle();
      rig.Program(0x0, Filled(128, 0x00));
      rig.Idle();
      if (rig.opcode_family()) {
        rig.Command(CommandOne, c.spec->erase_opcode);
        rig.Idle();
      }
      EXPECT_EQ(rig.Status() & BusyBit(rig), 0);
      EXPECT_EQ(rig.Status() & EnabledBit(rig), EnabledBit(rig)) << "nothing consumed the latch";
      rig.AdvanceTo(rig.clock.now() + 3 * Sec);
      EXPECT_EQ(rig.Cells()[0], 0x77);
      EXPECT_EQ(rig.Cells()[0x80], 0x77);
    }
  }
}

// A hung part takes the command but is still busy after 100 units, and the cell keeps the default
// 0xFF. The page is 128 or 256 bytes to match each family's page.
TEST(SerialFlash, HungPartStaysBusyAndChangesNothing) {
  for (const auto& c : {PartCase{&M25P10, 11}, PartCase{&AT45DB011, 10}}) {
    SCOPED_TRACE(std::string(c.spec->name));
    FlashFaults faults;
    faults.hang = true;
    SerialRig rig(c.strap, Serial(*c.spec, faults));
    rig.WriteEnable();
    rig.Idle();
    rig.Program(0x0, Filled(rig.opcode_family() ? 128 : 256, 0x00));
    rig.AdvanceTo(rig.clock.now() + 100 * Sec);
    EXPECT_EQ(rig.Status() & BusyBit(rig), BusyBit(rig));
    EXPECT_EQ(rig.Cells()[0], 0xFF);
  }
}

// Stuck bits keep the value their cell held at the start. 0x0001 starts at 0xFF, so programming
// 0x00 leaves mask 0x0F, giving 0x0F. 0x2000 starts at 0x00, so the erase raises every bit except
// mask 0x81, giving 0x7E. The erase still returns 0x0001 to 0xFF.
TEST(SerialFlash, StuckCellsKeepTheirBits) {
  FlashFaults faults;
  faults.stuck = {{0x0001, 0x0F}, {0x2000, 0x81}};
  AdapterConfig cfg = SerialConfig(11);
  cfg.contents = Filled(0x2001, 0xFF);
  cfg.contents[0x2000] = 0x00;
  SerialRig rig(cfg, Serial(M25P10, faults));
  rig.WriteEnable();
  rig.Idle();
  rig.Program(0x0, Filled(128, 0x00));
  rig.Idle();
  rig.AdvanceTo(rig.clock.now() + 3 * Ms);
  EXPECT_EQ(rig.Data(0x0000), 0x00);
  EXPECT_EQ(rig.Data(0x0001), 0x0F);
  rig.WriteEnable();
  rig.Idle();
  rig.Command(CommandOne, 0xC7);
  rig.Idle();
  rig.AdvanceTo(rig.clock.now() + 1700 * Ms);
  EXPECT_EQ(rig.Data(0x2000), 0x7E);
  EXPECT_EQ(rig.Data(0x0001), 0xFF);
}

// The latch is set from power-on and survives a disable. It lets a page through without an enable
// and stays set afterwards, even on the opcode part, whose latch otherwise clears at the end of a
// program.
TEST(SerialFlash, StuckLatchNeverClears) {
  for (const auto& c : {PartCase{&M25P10, 11}, PartCase{&NX25F011B, 15}}) {
    SCOPED_TRACE(std::string(c.spec->name));
    FlashFaults faults;
    faults.wel_stuck = true;
    SerialRig rig(c.strap, Serial(*c.spec, faults));
    EXPECT_EQ(rig.Status(), EnabledBit(rig)) << "set from power-on";
    rig.WriteDisable();
    rig.Idle();
    EXPECT_EQ(rig.Status(), EnabledBit(rig));
    rig.Program(0x0, Filled(128, 0x00));  // taken: the latch is set
    rig.AdvanceTo(rig.clock.now() + 10 * Ms);
    EXPECT_EQ(rig.Status(), EnabledBit(rig));
    EXPECT_EQ(rig.Cells()[0], 0x00);
  }
}

// Pages are taken with no write enable, whether or not the part was made protected, and nothing is
// counted as ignored.
TEST(SerialFlash, UnprotectablePartTakesPagesWithoutWriteEnable) {
  for (const bool protect : {false, true}) {
    for (const auto& c : {PartCase{&M25P10, 11}, PartCase{&AT45DB011, 10}}) {
      SCOPED_TRACE(std::string(c.spec->name) + (protect ? " protected" : ""));
      FlashFaults faults;
      faults.unprotectable = true;
      SerialRig rig(c.strap, Serial(*c.spec, faults, protect));
      rig.Program(0x0, Filled(128, 0x00));
      rig.AdvanceTo(rig.clock.now() + 10 * Ms);
      EXPECT_EQ(rig.Cells()[0], 0x00);
      EXPECT_EQ(rig.part().counters().commands_ignored, 0u);
    }
  }
}

// Power going in the middle of an operation keeps what the part had done by
// then: a prefix of the page (bytes in the order sent); an erase cut short
// leaves every cell indeterminate.
TEST(SerialFlash, PowerLossKeepsWhatTheInterruptedOperationHadDone) {
  // Drives the part directly, without the adapter; the page header 0x02 0x00 0x10 0x00 addresses
  // 0x1000. 100 bytes at 60 each take 6000, so a quarter, 1500, covers 25 bytes: 0x1000–0x1018 are
  // written and 0x1019 onward keeps 0xF0.
  VirtualClock clock;
  auto part = MakeSerialFlash(AT25F1024, clock, {}, false);
  std::fill(part->array().begin(), part->array().end(), 0xF0);
  const std::vector<std::uint8_t> wren = {0x06};
  std::vector<std::uint8_t> page = {0x02, 0x00, 0x10, 0x00};
  page.insert(page.end(), 100, 0x00);
  (void)part->Transact(wren, 0, clock.now());
  (void)part->Transact(page, 0, clock.now());
  clock.Advance(100 * 60 * Us / 4);  // a quarter of the 100 bytes' time
  part->LosePower();
  const auto& a = part->array();
  EXPECT_EQ(a[0x1000], 0x00);
  EXPECT_EQ(a[0x1018], 0x00);
  EXPECT_EQ(a[0x1019], 0xF0);
  EXPECT_EQ(a[0x1063], 0xF0);
  EXPECT_EQ(part->status(), 0x00) << "not busy, latch lost";
  clock.Advance(1 * Sec);
  // Settling later leaves the cut page exactly as it was.
  part->Settle();
  EXPECT_EQ(a[0x1019], 0xF0) << "the program never resumes";

  (void)part->Transact(wren, 0, clock.now());
  (void)part->Transact(std::vector<std::uint8_t>{0x62}, 0, clock.now());
  // After the cut, a cell may only have gained bits, since a & before must equal before. The top
  // 0x400 bytes, from 0x1FC00 to the end of the 0x20000-byte part, must have more than 0x200
  // changed cells.
  clock.Advance(500 * Ms);  // a quarter of the 2 s erase
  const std::vector<std::uint8_t> before = a;
  part->LosePower();
  // A cut erase leaves the whole part a mix of erased and old bits.
  std::size_t changed_top = 0;
  for (std::size_t o = 0; o < a.size(); ++o) {
    ASSERT_EQ(a[o] & before[o], before[o]) << o;
    if (o >= 0x1FC00 && a[o] != before[o]) ++changed_top;
  }
  EXPECT_GT(changed_top, 0x200u) << "the top of the part is hit as much as the bottom";
}

// The hung erase leaves every cell at 0xFF after power goes. A cell changed by hand afterwards
// survives Settle and the part is no longer busy, so Settle does not resume the hung operation.
TEST(SerialFlash, PowerLossDuringAHungOperationChangesNothing) {
  VirtualClock clock;
  FlashFaults faults;
  faults.hang = true;
  auto part = MakeSerialFlash(M25P10, clock, faults, false);
  (void)part->Transact(std::vector<std::uint8_t>{0x06}, 0, clock.now());
  (void)part->Transact(std::vector<std::uint8_t>{0xC7}, 0, clock.now());
  clock.Advance(10 * Sec);
  part->LosePower();
  const auto& a = part->array();
  EXPECT_EQ(std::count(a.begin(), a.end(), 0xFF), static_cast<long>(a.size()));
  part->array()[5] = 0x00;
  clock.Advance(10 * Sec);
  part->Settle();
  EXPECT_EQ(part->array()[5], 0x00);
  EXPECT_FALSE(part->busy());
}

// The page's 128 bytes are charged one fixed 3-unit time, yet cutting power halfway keeps a prefix
// of half of them: 0x00–0x3F read 0xF0 & 0x0F = 0x00, while 0x40 keeps 0xF0.
TEST(SerialFlash, AdapterPowerLossStopsThePartAndTheController) {
  AdapterConfig cfg = SerialConfig(11);
  cfg.contents = Filled(0x100, 0xF0);
  SerialRig rig(cfg, Serial(M25P10));
  rig.WriteEnable();
  rig.Idle();
  rig.Program(0x0, Filled(128, 0x0F));
  rig.Idle();
  rig.clock.Advance(1500 * Us);  // half the page's 3 ms
  rig.adapter.LosePower();
  EXPECT_FALSE(rig.adapter.serial_controller()->shifting());
  EXPECT_EQ(rig.Cells()[0x00], 0x00);
  EXPECT_EQ(rig.Cells()[0x3F], 0x00);
  EXPECT_EQ(rig.Cells()[0x40], 0xF0);
}

}  // namespace
}  // namespace bbflash::sim::testing
