#include "discovery/setup_access.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/device_ids.h"
#include "discovery_fixture.h"

namespace bbflash::discovery {
namespace {

using testing::Adapter;
using testing::MachineWith;
using testing::SimRun;

constexpr std::uint32_t PlacedRom = 0xF0000000;

struct InitRow {
  std::uint16_t off;
  std::uint32_t and1, or1, and2, or2;
};
struct Row {
  std::uint16_t off;
  std::uint32_t and1, or1;
};

config::AsicEntry Entry(const std::vector<InitRow>& init, const std::vector<Row>& end = {},
                        std::uint16_t flash_bit_reg = 0xFFFF) {
  config::AsicEntry e;
  std::strcpy(e.keyword.data(), "asic");
  std::strcpy(e.chip_type.data(), "TestChip");
  e.id = DevG;
  e.id_mask = 0xFFFF;
  e.flash_bit_reg = flash_bit_reg;
  e.flash_bit_mask = 0x400;
  e.flash_bit_val = 0x400;
  for (const InitRow& r : init) {
    const std::size_t i = e.n_init_reg++;
    e.init_reg.reg_offset[i] = r.off;
    e.init_reg.reg_and[i] = r.and1;
    e.init_reg.reg_or[i] = r.or1;
    e.init_reg.reg_and2[i] = r.and2;
    e.init_reg.reg_or2[i] = r.or2;
  }
  for (const Row& r : end) {
    const std::size_t i = e.n_end_reg++;
    e.end_reg.reg_offset[i] = r.off;
    e.end_reg.reg_and[i] = r.and1;
    e.end_reg.reg_or[i] = r.or1;
  }
  e.wr_en.reg_offset[0] = 0x30;
  e.wr_en.reg_and[0] = 0xFFFFFFFF;
  e.wr_en.reg_or[0] = 0x80;
  e.n_wr_en = 1;
  e.wr_dis.reg_offset[0] = 0x30;
  e.wr_dis.reg_and[0] = 0xFFFFFF7F;
  e.wr_dis.reg_or[0] = 0;
  e.n_wr_dis = 1;
  return e;
}

// A parallel adapter at bus 1, device 0 with a part whose first bytes are
// `sig`, its ROM placed at `rom_base`.
sim::AdapterConfig RomAdapter(std::uint32_t rom_base, std::vector<std::uint8_t> sig = {0x55, 0xAA},
                              std::size_t index = 0) {
  sim::AdapterConfig a = Adapter(1, static_cast<std::uint8_t>(index), DevG, 4, index);
  a.rom_base = rom_base;
  a.flash = "SST39SF010";
  a.contents = std::move(sig);
  a.contents.resize(16, 0x11);
  return a;
}

struct Snapshot {
  std::uint32_t cmd, bar0, bar2, rom;
  bool operator==(const Snapshot&) const = default;
};
Snapshot ConfigOf(const sim::DisplayAdapter& a) {
  return {a.config_value(0x04) & 0xFFFF, a.config_value(0x10), a.config_value(0x18), a.config_value(0x30)};
}

OpenAccess Open(SimRun& run, config::AsicEntry& e, std::uint8_t dn = 0) { return SetupAccess(run.rs, 1, dn, &e); }

TEST(SetupAccess, InitRowsAtOpenAndTheirClosingHalfAtClose) {
  sim::AdapterConfig a = RomAdapter(PlacedRom);
  a.registers = {{0x190, 0x12345678}, {0x19C, 0xAABBCCDD}, {0x1C0, 0x01234567},
                 {0xC40, 0xFFFFFFFF}, {0x1A0, 0x99999999}, {0x1B0, 0x5}, {0x1B4, 0x12345678}};
  SimRun run(MachineWith({a}));
  config::AsicEntry e = Entry(
      {
          {0x190, 0xFFE0FFFF, 0x00090000, 0xFFFFFFFF, 0},           // merge, back at close
          {0x19C, 0, 0, 0xFFFFFFFF, 0},                             // 0 at open, back at close
          {0x1C0, 0x00FFFFFF, 0x06000000, 0x00FFFFFF, 0x06000000},  // top byte 06 both times
          {0xC40, 0xFFDFFFFF, 0, 0, 0},                             // not written at close
          {0x1A3, 0, 0x11, 0xFFFFFFFF, 0x100},                      // acts on 0x1A0
      },
      {{0x1B0, 0, 0x77}, {0x1B6, 0xFFFF0000, 0x0000AAAA}});
  const sim::DisplayAdapter& ad = run.adapter(0);
  const Snapshot before = ConfigOf(ad);

  OpenAccess o = Open(run, e);
  ASSERT_EQ(o.error(), nullptr);
  EXPECT_EQ(ad.register_value(0x190), 0x12290000u | 0x5678u);
  EXPECT_EQ(ad.register_value(0x19C), 0u);
  EXPECT_EQ(ad.register_value(0x1C0), 0x06234567u);
  EXPECT_EQ(ad.register_value(0xC40), 0xFFDFFFFFu);
  EXPECT_EQ(ad.register_value(0x1A0), 0x11u);
  EXPECT_EQ(ad.register_value(0x1B0), 0x5u);  // end rows wait for the close
  // Every row access is a whole 32-bit register.
  for (std::uint32_t reg : {0x190u, 0x19Cu, 0x1C0u, 0xC40u, 0x1A0u}) {
    ASSERT_EQ(ad.register_history(reg).size(), 1u) << reg;
    EXPECT_EQ(ad.register_history(reg)[0].offset, reg);
    EXPECT_EQ(ad.register_history(reg)[0].width, 4u);
  }
  EXPECT_EQ(run.rs.discovery.access.open_mode, 1u);

  // Something else changes a register while open; end rows read it at close.
  run.machine.MemWrite32(ad.register_base() + 0x1B4, 0x12340000);
  o.Close();
  EXPECT_EQ(ad.register_value(0x190), 0x12345678u);
  EXPECT_EQ(ad.register_value(0x19C), 0xAABBCCDDu);
  EXPECT_EQ(ad.register_value(0x1C0), 0x06234567u);
  EXPECT_EQ(ad.register_history(0xC40).size(), 1u);
  EXPECT_EQ(ad.register_value(0x1A0), 0x99999999u | 0x100u);
  EXPECT_EQ(ad.register_value(0x1B0), 0x77u);
  EXPECT_EQ(ad.register_value(0x1B4), 0x1234AAAAu);
  EXPECT_EQ(ConfigOf(ad), before);
  EXPECT_EQ(run.rs.discovery.access.open_mode, 0u);
  EXPECT_EQ(run.machine.open_windows(), 0u);
  EXPECT_EQ(run.port.waits, (std::vector<std::uint32_t>{30, 30}));
}

// The ROM is used where it is placed when either signature byte shows; a ROM
// base of 0 or a window without a signature makes the access move the ROM to
// the frame-buffer address. Either way the window shows the ROM, and the
// configuration is back as found after close.
TEST(SetupAccess, RomAtItsBaseOrRelocated) {
  struct Case {
    const char* what;
    std::uint32_t rom_base;
    std::vector<std::uint8_t> sig;
    bool relocated;
  };
  const Case cases[] = {
      {"both bytes", PlacedRom, {0x55, 0xAA}, false},
      {"first byte only", PlacedRom, {0x55, 0x00}, false},
      {"second byte only", PlacedRom, {0x00, 0xAA}, false},
      {"no signature", PlacedRom, {0x00, 0x00}, true},
      {"base 0", 0, {0x55, 0xAA}, true},
      {"base 0 with the decoder bit", 1, {0x55, 0xAA}, true},
  };
  for (const Case& c : cases) {
    SimRun run(MachineWith({RomAdapter(c.rom_base, c.sig)}));
    config::AsicEntry e = Entry({});
    const sim::DisplayAdapter& ad = run.adapter(0);
    const Snapshot before = ConfigOf(ad);
    OpenAccess o = Open(run, e);
    ASSERT_EQ(o.error(), nullptr) << c.what;
    EXPECT_EQ(o.crom().Read8(0), c.sig[0]) << c.what;
    EXPECT_EQ(o.crom().Read8(1), c.sig[1]) << c.what;
    EXPECT_EQ(o.crom().Read8(2), 0x11) << c.what;
    EXPECT_TRUE(ad.memory_enabled()) << c.what;
    EXPECT_TRUE(ad.rom_enabled()) << c.what;
    if (c.relocated) {
      EXPECT_EQ(ad.config_value(0x10), 0x80000000u) << c.what;
      EXPECT_EQ(ad.rom_base(), before.bar0) << c.what;
      EXPECT_EQ(o.crom().access().phys_base(), before.bar0) << c.what;
    } else {
      EXPECT_EQ(ad.config_value(0x10), before.bar0) << c.what;
      EXPECT_EQ(ad.rom_base(), PlacedRom) << c.what;
      EXPECT_EQ(o.crom().access().phys_base(), PlacedRom) << c.what;
    }
    EXPECT_EQ(o.regs().access().phys_base(), ad.register_base()) << c.what;
    EXPECT_EQ(run.machine.open_windows(), 2u) << c.what;
    o.Close();
    EXPECT_EQ(ConfigOf(ad), before) << c.what;
    EXPECT_EQ(run.machine.open_windows(), 0u) << c.what;
  }
}

// Each failure leaves the access closed, the windows released and the
// configuration as found; the chip registers are not touched.
TEST(SetupAccess, FailuresUndoWhatWasDone) {
  struct Case {
    const char* what;
    std::uint32_t rom_base;
    bool fault_regs, fault_first_rom, fault_moved_rom;
    bool flash_present;
    const char* error;
    std::vector<int> config_writes;  // offsets written, in order
  };
  const Case cases[] = {
      {"register block", PlacedRom, true, false, false, true, "Reg mapping error", {0x04, 0x04}},
      {"no flash", PlacedRom, false, false, false, false, "Flash not detected", {0x04, 0x04}},
      {"moved ROM", 0, false, false, true, true, "Rom mapping error",
       {0x04, 0x30, 0x10, 0x30, 0x30, 0x30, 0x10, 0x04}},
      {"both ROM windows", PlacedRom, false, true, true, true, "Rom mapping error",
       {0x04, 0x30, 0x10, 0x30, 0x30, 0x30, 0x10, 0x04}},
  };
  for (const Case& c : cases) {
    sim::MachineConfig m = MachineWith({RomAdapter(c.rom_base)});
    m.adapters[0].flash_present = c.flash_present;
    m.adapters[0].registers = {{0x190, 0x12345678}};
    if (c.fault_regs) m.map_faults.push_back(*m.adapters[0].bar2);
    if (c.fault_first_rom) m.map_faults.push_back(c.rom_base);
    if (c.fault_moved_rom) m.map_faults.push_back(*m.adapters[0].bar0);
    SimRun run(std::move(m));
    config::AsicEntry e = Entry({{0x190, 0, 0, 0xFFFFFFFF, 0}}, {}, 0xE4);
    const sim::DisplayAdapter& ad = run.adapter(0);
    const Snapshot before = ConfigOf(ad);

    OpenAccess o = Open(run, e);
    ASSERT_NE(o.error(), nullptr) << c.what;
    EXPECT_STREQ(o.error(), c.error) << c.what;
    EXPECT_EQ(ConfigOf(ad), before) << c.what;
    EXPECT_EQ(run.machine.open_windows(), 0u) << c.what;
    EXPECT_EQ(run.machine.stats().bad_unmaps, 0u) << c.what;
    EXPECT_EQ(run.rs.discovery.access.open_mode, 0u) << c.what;
    EXPECT_TRUE(ad.register_history(0x190).empty()) << c.what;
    EXPECT_TRUE(run.port.waits.empty()) << c.what;
    std::vector<int> offsets;
    for (const auto& w : run.port.writes) offsets.push_back(w.off);
    EXPECT_EQ(offsets, c.config_writes) << c.what;

    // Closed means a close does nothing.
    const std::size_t writes = run.port.writes.size();
    o.Close();
    EXPECT_EQ(run.port.writes.size(), writes) << c.what;
  }
}

TEST(SetupAccess, PresenceTestPassesWithAFittedPart) {
  SimRun run(MachineWith({RomAdapter(PlacedRom)}));
  config::AsicEntry e = Entry({}, {}, 0xE6);  // inside register 0xE4
  OpenAccess o = Open(run, e);
  EXPECT_EQ(o.error(), nullptr);
  o.Close();
}

TEST(SetupAccess, SecondOpenFailsAndLeavesTheFirstOpen) {
  SimRun run(MachineWith({RomAdapter(PlacedRom, {0x55, 0xAA}, 0), RomAdapter(0, {0x55, 0xAA}, 1)}));
  config::AsicEntry e = Entry({{0x190, 0, 0x1, 0xFFFFFFFF, 0}});
  const Snapshot first_before = ConfigOf(run.adapter(0));
  const Snapshot second_before = ConfigOf(run.adapter(1));
  OpenAccess first = Open(run, e, 0);
  ASSERT_EQ(first.error(), nullptr);
  const Snapshot first_open = ConfigOf(run.adapter(0));
  const std::size_t accesses = run.machine.stats().pci_accesses;

  {
    OpenAccess second = Open(run, e, 1 << 3);
    EXPECT_STREQ(second.error(), "SetupAccess() fail");
    EXPECT_FALSE(second.is_open());
    EXPECT_FALSE(second.regs().valid());
    EXPECT_FALSE(second.crom().valid());
    second.Close();
  }  // nor does its end close the first
  EXPECT_EQ(run.machine.stats().pci_accesses, accesses);
  EXPECT_EQ(run.rs.discovery.access.devfn, 0);
  EXPECT_EQ(ConfigOf(run.adapter(0)), first_open);
  EXPECT_EQ(ConfigOf(run.adapter(1)), second_before);
  EXPECT_TRUE(first.is_open());

  first.Close();
  EXPECT_FALSE(first.is_open());
  EXPECT_FALSE(first.crom().valid());
  EXPECT_EQ(ConfigOf(run.adapter(0)), first_before);
  EXPECT_EQ(run.adapter(0).register_value(0x190), 0u);
  EXPECT_EQ(run.machine.open_windows(), 0u);
  // A close when closed touches nothing.
  const std::size_t after = run.machine.stats().pci_accesses;
  first.Close();
  EXPECT_EQ(run.machine.stats().pci_accesses, after);
  EXPECT_EQ(run.port.waits, (std::vector<std::uint32_t>{30, 30}));
}

// The access closes when its value goes, once: a value moved from closes
// nothing, the one moved to closes it; the next open then succeeds.
TEST(SetupAccess, TheValueClosesTheAccessWhenItGoes) {
  SimRun run(MachineWith({RomAdapter(PlacedRom)}));
  config::AsicEntry e = Entry({{0x190, 0, 0x1, 0xFFFFFFFF, 0}}, {{0x1B0, 0, 0x77}});
  const sim::DisplayAdapter& ad = run.adapter(0);
  const Snapshot before = ConfigOf(ad);
  {
    OpenAccess first = Open(run, e);
    ASSERT_EQ(first.error(), nullptr);
    {
      const OpenAccess moved = std::move(first);
      EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
      first.Close();
      EXPECT_TRUE(moved.is_open());
      EXPECT_EQ(run.machine.open_windows(), 2u);
      EXPECT_EQ(ad.register_value(0x1B0), 0u);
      EXPECT_EQ(moved.rom().crom.Read8(0), 0x55);
    }
    EXPECT_EQ(ConfigOf(ad), before);
    EXPECT_EQ(run.machine.open_windows(), 0u);
    EXPECT_EQ(ad.register_value(0x1B0), 0x77u);
    EXPECT_EQ(run.rs.discovery.access.open_mode, 0u);
  }  // the moved-from value ends without a second close
  EXPECT_EQ(run.port.waits, (std::vector<std::uint32_t>{30, 30}));
  EXPECT_EQ(run.machine.stats().bad_unmaps, 0u);

  OpenAccess again = Open(run, e);
  EXPECT_EQ(again.error(), nullptr);
}

// A run the machine stops under it (the simulated PC's power loss or restart
// unwinds the stack) sends it nothing more: the value's end leaves the access
// as it was.
TEST(SetupAccess, AValueEndedByAStoppedMachineSendsItNothing) {
  struct Stopped {};
  SimRun run(MachineWith({RomAdapter(PlacedRom)}));
  config::AsicEntry e = Entry({{0x190, 0, 0x1, 0xFFFFFFFF, 0}}, {{0x1B0, 0, 0x77}});
  std::size_t accesses = 0;
  try {
    OpenAccess o = Open(run, e);
    ASSERT_EQ(o.error(), nullptr);
    accesses = run.machine.stats().pci_accesses;
    throw Stopped{};
  } catch (const Stopped&) {
  }
  EXPECT_EQ(run.machine.stats().pci_accesses, accesses);
  EXPECT_EQ(run.machine.open_windows(), 2u);
  EXPECT_EQ(run.adapter(0).register_value(0x1B0), 0u);
  EXPECT_EQ(run.port.waits, (std::vector<std::uint32_t>{30}));
}

// The machine may stop during the close a value's end makes (here in the
// close's wait): the stop goes on up to whoever runs the machine, as it does
// from a close called by hand, and does not end the program.
TEST(SetupAccess, AMachineStoppingInTheValuesOwnCloseGoesOnUp) {
  struct Stopped {};
  SimRun run(MachineWith({RomAdapter(PlacedRom)}));
  config::AsicEntry e = Entry({{0x190, 0, 0x1, 0xFFFFFFFF, 0}}, {{0x1B0, 0, 0x77}});
  bool stopped = false;
  try {
    const OpenAccess o = Open(run, e);
    ASSERT_EQ(o.error(), nullptr);
    run.port.on_wait = [] { throw Stopped{}; };
  } catch (const Stopped&) {
    stopped = true;
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(run.port.waits, (std::vector<std::uint32_t>{30, 30}));
}

// Bit 12 of register 0x30 is cleared (a byte access at 0x31) for a serial ROM
// only; a parallel ROM leaves the register alone before the rows.
TEST(SetupAccess, SerialRomGateBitOnlyForASerialRom) {
  for (const std::uint32_t parallel : {0u, 1u}) {
    sim::AdapterConfig a = RomAdapter(PlacedRom);
    a.registers = {{0x30, 0x0000F0FF}};
    SimRun run(MachineWith({a}));
    run.rs.discovery.rom_is_parallel = parallel;
    config::AsicEntry e = Entry({});
    OpenAccess o = Open(run, e);
    ASSERT_EQ(o.error(), nullptr);
    const auto& history = run.adapter(0).register_history(0x30);
    if (parallel == 1) {
      EXPECT_TRUE(history.empty());
      EXPECT_EQ(run.adapter(0).register_value(0x30), 0x0000F0FFu);
    } else {
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].offset, 0x31u);
      EXPECT_EQ(history[0].width, 1u);
      EXPECT_EQ(run.adapter(0).register_value(0x30), 0x0000E0FFu);
    }
    o.Close();
  }
}

TEST(SetupAccess, WriteEnableAndDisableRows) {
  SimRun run(MachineWith({RomAdapter(PlacedRom)}));
  config::AsicEntry e = Entry({});
  OpenAccess o = Open(run, e);
  ASSERT_EQ(o.error(), nullptr);
  EXPECT_FALSE(run.adapter(0).rom_writes_open());
  EXPECT_EQ(ApplyWrEnRows(o.regs(), e), 1);
  EXPECT_TRUE(run.adapter(0).rom_writes_open());
  EXPECT_EQ(ApplyWrDisRows(o.regs(), e), 1);
  EXPECT_FALSE(run.adapter(0).rom_writes_open());
  e.n_wr_en = 0;
  EXPECT_EQ(ApplyWrEnRows(o.regs(), e), 0);
  EXPECT_FALSE(run.adapter(0).rom_writes_open());
  o.Close();
}

}  // namespace
}  // namespace bbflash::discovery
