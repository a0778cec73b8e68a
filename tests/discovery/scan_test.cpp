#include "discovery/scan.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/device_ids.h"
#include "discovery_fixture.h"

namespace bbflash::discovery {
namespace {

using testing::Adapter;
using testing::MachineWith;
using testing::SimRun;

constexpr std::uint8_t StrapParallel = 4;
constexpr std::uint8_t StrapSerial = 6;  // "ST"
constexpr std::uint8_t StrapNoRom = 13;

std::string Keyword(const RunState& rs, std::uint16_t i) { return rs.cfg.asic[i].keyword.data(); }
std::string ChipType(const RunState& rs, std::uint16_t i) { return rs.cfg.asic[i].chip_type.data(); }

TEST(RomTypeTable, NamesKindsAndSerialSizes) {
  struct Row {
    const char* name;
    bool parallel_or_none;
    bool parallel;
    std::uint32_t size;
  };
  const Row rows[16] = {
      {"No ROM", true, false, 0},         {"No ROM", true, false, 0},     {"No ROM", true, false, 0},
      {"No ROM", true, false, 0},         {"Parallel", true, true, 0},    {"ATMEL", false, false, 0x20000},
      {"ST", false, false, 0x20000},      {"NEXFLASH", false, false, 0x20000},
      {"Parallel", true, true, 0},        {"AT25F1024", false, false, 0x20000},
      {"AT45DB011", false, false, 0x20000}, {"ST M25P10", false, false, 0x20000},
      {"ST M25P05", false, false, 0x10000}, {"No ROM", true, false, 0},
      {"Parallel", true, true, 0},        {"ISSI NX25F011B", false, false, 0x20000},
  };
  for (std::uint8_t id = 0; id < 16; ++id) {
    EXPECT_STREQ(RomTypeName(id), rows[id].name) << int(id);
    EXPECT_EQ(RomTypeIsParallelOrNone(id), rows[id].parallel_or_none) << int(id);
    EXPECT_EQ(RomTypeIsParallel(id), rows[id].parallel) << int(id);
    EXPECT_EQ(SerialRomSize(id), rows[id].size) << int(id);
  }
  // Equal names are one text.
  EXPECT_EQ(RomTypeName(0), RomTypeName(13));
  EXPECT_EQ(RomTypeName(4), RomTypeName(14));
}

// The strap picks the kind of entry; the first matching entry of that kind in
// table order wins, whichever kind comes first in the table.
TEST(ScanAdapters, FirstMatchAndKindMatchOverTheBuiltInTable) {
  struct Case {
    std::uint16_t device_id;
    std::uint8_t strap;
    bool recorded;
    const char* keyword;
    const char* chip_type;
    std::uint32_t rom_is_parallel;
  };
  const Case cases[] = {
      {DevC1, StrapParallel, true, "ASIC", "FamilyC", 1},
      {DevC1, StrapSerial, true, "ASIC_SF", "FamilyC", 0},
      {DevC1, StrapNoRom, true, "ASIC", "FamilyC", 1},
      {DevC1, 0, true, "ASIC", "FamilyC", 1},
      {DevC2, StrapParallel, true, "ASIC", "FamilyF", 1},   // 0524 FFFC
      {DevC2, StrapSerial, true, "ASIC_SF", "FamilyC", 0},  // 0524 before 0520 FFF0
      {DevG, StrapParallel, true, "ASIC", "FamilyG", 1},    // 0525 before 0524 FFFC
      {DevG, StrapSerial, true, "ASIC_SF", "FamilyD", 0},   // only 0520 FFF0 covers it
      {DevG, 15, true, "ASIC_SF", "FamilyD", 0},
      {DevL1, StrapParallel, true, "ASIC", "FamilyL", 1},
      {DevL1, StrapSerial, false, "", "", 0},  // no serial entry covers it: passed over
      {0x0100, StrapParallel, false, "", "", 0},
  };
  for (const Case& c : cases) {
    SimRun run(MachineWith({Adapter(1, 0, c.device_id, c.strap)}));
    const std::string what = std::to_string(c.device_id) + "/" + std::to_string(c.strap);
    const std::uint16_t na = ScanAdapters(run.rs.hw, run.rs.cfg, run.rs.discovery);
    EXPECT_EQ(na, run.rs.discovery.adapters.na) << what;
    if (!c.recorded) {
      EXPECT_EQ(na, 0) << what;
      continue;
    }
    ASSERT_EQ(na, 1) << what;
    const std::uint16_t t = run.rs.discovery.adapters.asictype[0];
    ASSERT_LT(t, run.rs.cfg.nasic) << what;
    EXPECT_EQ(Keyword(run.rs, t), c.keyword) << what;
    EXPECT_EQ(ChipType(run.rs, t), c.chip_type) << what;
    EXPECT_EQ(run.rs.cfg.asic[t].id, c.device_id & run.rs.cfg.asic[t].id_mask) << what;
    EXPECT_EQ(run.rs.discovery.rom_is_parallel, c.rom_is_parallel) << what;
    EXPECT_EQ(run.rs.discovery.adapters.bn[0], 1) << what;
    EXPECT_EQ(run.rs.discovery.adapters.dn[0], 0) << what;
  }
}

// A device passed over for want of an entry of its kind leaves no trace: not
// in the table, not in last_bn/last_dn, not in the ROM-type flag.
TEST(ScanAdapters, DevicePassedOverLeavesTheLastRecordedAdapter) {
  SimRun run(MachineWith({Adapter(1, 2, DevG, StrapParallel, 0), Adapter(1, 5, DevL1, StrapSerial, 1)}));
  ASSERT_EQ(ScanAdapters(run.rs.hw, run.rs.cfg, run.rs.discovery), 1);
  EXPECT_EQ(run.rs.discovery.adapters.dn[0], 2 << 3);
  EXPECT_EQ(run.rs.discovery.adapters.last_bn, 1u);
  EXPECT_EQ(run.rs.discovery.adapters.last_dn, 2u << 3);
  EXPECT_EQ(run.rs.discovery.rom_is_parallel, 1u);
}

TEST(ScanAdapters, OnlyTheMakersMatchingDevicesInScanOrder) {
  sim::MachineConfig m = MachineWith({
      Adapter(3, 7, DevC1, StrapSerial, 0),
      Adapter(0, 9, DevG, StrapParallel, 1),
      Adapter(7, 31, DevL1, StrapParallel, 2),
      Adapter(2, 4, DevG, StrapParallel, 3),  // another maker's vendor ID
      Adapter(8, 0, DevG, StrapParallel, 4),  // bus 8 is never visited
  });
  m.adapters[3].vendor_id = 0x1002;
  // A function other than 0 of the maker, with a matching ID: never visited.
  sim::PlainPciConfig fn1;
  fn1.bus = 0;
  fn1.device = 9;
  fn1.function = 1;
  fn1.vendor_id = AdapterVendorId;
  fn1.device_id = DevG;
  fn1.class_code = 0x030000;
  m.pci.push_back(fn1);

  SimRun run(std::move(m));
  ASSERT_EQ(ScanAdapters(run.rs.hw, run.rs.cfg, run.rs.discovery), 3);
  const AdapterTable& t = run.rs.discovery.adapters;
  EXPECT_EQ(t.bn[0], 0);
  EXPECT_EQ(t.dn[0], 9 << 3);
  EXPECT_EQ(t.bn[1], 3);
  EXPECT_EQ(t.dn[1], 7 << 3);
  EXPECT_EQ(t.bn[2], 7);
  EXPECT_EQ(t.dn[2], 31 << 3);
  EXPECT_EQ(t.last_bn, 7u);
  EXPECT_EQ(t.last_dn, 31u << 3);
  EXPECT_EQ(run.rs.discovery.rom_is_parallel, 1u);  // the last recorded adapter's
  EXPECT_EQ(run.machine.PciAccessesOf(8, 0), 0u);
  EXPECT_EQ(run.machine.PciAccessesOf(0, 9 << 3 | 1), 0u);
  // The other maker's adapter was asked its vendor ID and nothing more.
  EXPECT_EQ(run.machine.PciAccessesOf(2, 4 << 3), 1u);
  EXPECT_TRUE(run.port.WritesTo(2, 4 << 3, 0x04).empty());
}

// More matching devices than the table holds: the first 32 in bus-then-device
// order. Plain functions of the maker stand in (their register block cannot be
// mapped, so their strap reads as "No ROM").
TEST(ScanAdapters, StopsAtThirtyTwo) {
  sim::MachineConfig m;
  for (int i = 0; i < 40; ++i) {
    sim::PlainPciConfig p;
    p.bus = static_cast<std::uint8_t>(i / 6);
    p.device = static_cast<std::uint8_t>(i % 6 * 5);
    p.vendor_id = AdapterVendorId;
    p.device_id = DevG;
    p.class_code = 0x030000;
    p.command = 0x0003;
    m.pci.push_back(p);
  }
  SimRun run(std::move(m));
  ASSERT_EQ(ScanAdapters(run.rs.hw, run.rs.cfg, run.rs.discovery), 32);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(run.rs.discovery.adapters.bn[i], i / 6) << i;
    EXPECT_EQ(run.rs.discovery.adapters.dn[i], (i % 6 * 5) << 3) << i;
    EXPECT_EQ(ChipType(run.rs, run.rs.discovery.adapters.asictype[i]), "FamilyG") << i;
  }
  EXPECT_EQ(run.rs.discovery.adapters.last_bn, 31u / 6);
  EXPECT_EQ(run.rs.discovery.adapters.last_dn, (31u % 6 * 5) << 3);
  // The scan ended at the 32nd: the rest were never asked.
  EXPECT_EQ(run.machine.PciAccessesOf(32 / 6, (32 % 6 * 5) << 3), 0u);
}

// Memory decoding is switched on for the strap read only when it was off, and
// put back; when it was on, the command word is not written at all.
TEST(ScanAdapters, MemoryDecodingOnlyForTheStrapRead) {
  struct Case {
    std::uint16_t command;
    std::vector<std::uint32_t> command_writes;
  };
  const Case cases[] = {{0x0001, {0x0003, 0x0001}}, {0x0000, {0x0002, 0x0000}}, {0x0003, {}}, {0x0002, {}}};
  for (const Case& c : cases) {
    sim::AdapterConfig a = Adapter(1, 0, DevG, StrapParallel);
    a.command = c.command;
    SimRun run(MachineWith({a}));
    ASSERT_EQ(ScanAdapters(run.rs.hw, run.rs.cfg, run.rs.discovery), 1) << c.command;
    // The strap was read with the register block decoding: a parallel entry.
    EXPECT_EQ(run.rs.discovery.rom_is_parallel, 1u) << c.command;
    EXPECT_EQ(ChipType(run.rs, run.rs.discovery.adapters.asictype[0]), "FamilyG") << c.command;
    std::vector<std::uint32_t> writes;
    for (const auto& w : run.port.WritesTo(1, 0, 0x04)) {
      EXPECT_EQ(w.width, 2);
      writes.push_back(w.value);
    }
    EXPECT_EQ(writes, c.command_writes) << c.command;
    EXPECT_EQ(run.adapter(0).config_value(0x04) & 0xFFFF, c.command) << c.command;
    EXPECT_EQ(run.machine.open_windows(), 0u) << c.command;
  }
}

TEST(ScanAdapters, ASecondScanStartsEmptyAndKeepsTheLastAdapterWhenItFindsNone) {
  SimRun run(MachineWith({Adapter(2, 3, DevC1, StrapParallel, 0), Adapter(5, 1, DevG, StrapSerial, 1)}));
  ASSERT_EQ(ScanAdapters(run.rs.hw, run.rs.cfg, run.rs.discovery), 2);
  ASSERT_EQ(ScanAdapters(run.rs.hw, run.rs.cfg, run.rs.discovery), 2);  // the same again, not appended
  EXPECT_EQ(run.rs.discovery.adapters.bn[1], 5);
  EXPECT_EQ(run.rs.discovery.adapters.last_bn, 5u);
  EXPECT_EQ(run.rs.discovery.adapters.last_dn, 1u << 3);

  run.rs.cfg.nasic = 0;  // nothing can match now
  EXPECT_EQ(ScanAdapters(run.rs.hw, run.rs.cfg, run.rs.discovery), 0);
  EXPECT_EQ(run.rs.discovery.adapters.na, 0);
  EXPECT_EQ(run.rs.discovery.adapters.last_bn, 5u);
  EXPECT_EQ(run.rs.discovery.adapters.last_dn, 1u << 3);
}

TEST(AdapterProbes, StrapReadBothWays) {
  for (std::uint8_t strap = 0; strap < 16; ++strap) {
    SimRun run(MachineWith({Adapter(1, 0, DevG, strap)}));
    EXPECT_EQ(ReadRomId(run.rs.hw, 1, 0), strap);
    EXPECT_EQ(ReadRomType(run.rs.hw, 1, 0), RomTypeIsParallelOrNone(strap) ? 1u : 0u);
    const hw::Window regs = run.machine.MapPhysical(run.adapter(0).register_base());
    EXPECT_EQ(ReadRomId(regs), strap);
    run.machine.UnmapPhysical(regs);
    EXPECT_EQ(run.machine.open_windows(), 0u);
  }
}

// A register block that cannot be mapped reads as "No ROM", and the command
// word is put back all the same.
TEST(AdapterProbes, UnmappableRegisterBlockReadsAsNoRom) {
  sim::MachineConfig m = MachineWith({Adapter(1, 0, DevG, 6)});
  m.adapters[0].command = 0x0001;
  m.map_faults = {*m.adapters[0].bar2};
  SimRun run(std::move(m));
  EXPECT_EQ(ReadRomId(run.rs.hw, 1, 0), 0);
  EXPECT_STREQ(RomTypeName(0), "No ROM");
  EXPECT_EQ(run.adapter(0).config_value(0x04) & 0xFFFF, 0x0001u);
  EXPECT_EQ(run.machine.open_windows(), 0u);
}

TEST(AdapterProbes, ActiveAdapterNeedsTheMakersVgaWithIoAndMemoryOn) {
  struct Case {
    std::uint16_t vendor;
    std::uint32_t class_code;
    std::uint16_t command;
    bool active;
  };
  const Case cases[] = {
      {AdapterVendorId, 0x030000, 0x0003, true},  {AdapterVendorId, 0x030000, 0x0007, true},
      {AdapterVendorId, 0x030000, 0x0002, false}, {AdapterVendorId, 0x030000, 0x0001, false},
      {AdapterVendorId, 0x038000, 0x0003, false}, {AdapterVendorId, 0x020000, 0x0003, false},
      {AdapterVendorId, 0x030001, 0x0003, true},  {0x1002, 0x030000, 0x0003, false},
  };
  for (const Case& c : cases) {
    sim::AdapterConfig a = Adapter(1, 0, DevC2, StrapParallel);
    a.vendor_id = c.vendor;
    a.class_code = c.class_code;
    a.command = c.command;
    SimRun run(MachineWith({a}));
    std::uint16_t last_dev_id = 0;
    EXPECT_EQ(IsActiveAdapter(run.rs.hw, 1, 0, last_dev_id), c.active) << c.class_code << " " << c.command;
    EXPECT_EQ(last_dev_id, DevC2);
  }
}

TEST(AdapterProbes, ChipRevisionFromConfigurationAndTheIoRegister) {
  sim::AdapterConfig a = Adapter(1, 0, Qv20DeviceId, StrapParallel);
  a.revision = 0xA3;
  a.prvid = 5;
  SimRun run(MachineWith({a}));
  const ChipRevision r = ReadChipRevision(run.rs.hw, 1, 0);
  EXPECT_EQ(r.device_id, Qv20DeviceId);
  EXPECT_EQ(r.major, 0xA);
  EXPECT_EQ(r.minor, 0x3);
  EXPECT_EQ(r.prvid, 5);
}

}  // namespace
}  // namespace bbflash::discovery
