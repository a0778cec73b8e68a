#include "report/report.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/device_ids.h"
#include "discovery_fixture.h"

namespace bbflash::discovery {
namespace {

using report::NoActiveAdapter;
using report::ReportAdapters;
using testing::Adapter;
using testing::MachineWith;
using testing::SimRun;

constexpr const char* Found = "\nAdapter found : \n";
constexpr const char* Legend = "\nNote: * - Active/boot-up device.\n";
constexpr const char* Qv20Note = "QV20 Parallel ROM: TVO/DVO inverted.\n";

// A parallel adapter with an SST39SF010 whose ROM is placed and signed.
sim::AdapterConfig Parallel(std::uint8_t bus, std::uint8_t device, std::uint16_t device_id, std::size_t index,
                            std::uint8_t strap = 4) {
  sim::AdapterConfig a = Adapter(bus, device, device_id, strap, index);
  a.rom_base = 0xF0000000 + static_cast<std::uint32_t>(index) * 0x20000;
  a.flash = "SST39SF010";
  a.contents = {0x55, 0xAA, 0x40};
  return a;
}

sim::AdapterConfig NotActive(sim::AdapterConfig a) {
  a.class_code = 0x038000;  // a display controller, not the VGA one
  return a;
}

TEST(ReportAdapters, OneParallelActiveAdapterLine) {
  SimRun run(MachineWith({Parallel(1, 0, DevG, 0)}));
  EXPECT_EQ(ReportAdapters(run.rs), 0);
  EXPECT_EQ(run.out.text(), std::string(Found) +
                                "   0*   01 00 0525 FamilyG           -   B5BF SST39SF010       no  yes  0x20000\n" +
                                Legend);
  EXPECT_EQ(run.rs.discovery.access.open_mode, 0u);
  EXPECT_EQ(run.machine.open_windows(), 0u);
  // The part identification and the lock probe leave the ROM as it was.
  EXPECT_EQ(run.adapter(0).flash()->array()[2], 0x40);
}

TEST(ReportAdapters, NothingFound) {
  SimRun run(MachineWith({Parallel(1, 0, 0x0100, 0)}));
  EXPECT_EQ(ReportAdapters(run.rs), 1);
  EXPECT_EQ(run.out.text(), "Zarvo video adapter not found.\n");
}

// The result is the number of the last active adapter in scan order.
TEST(ReportAdapters, ActiveNumber) {
  struct Case {
    const char* what;
    int adapters;
    std::vector<int> active;
    std::uint16_t result;
  };
  const Case cases[] = {
      {"two active", 3, {0, 1}, 1},
      {"only the tenth of ten", 10, {9}, 9},
      {"only the first of ten", 10, {0}, 0},
      {"none active", 2, {}, NoActiveAdapter},
  };
  for (const Case& c : cases) {
    std::vector<sim::AdapterConfig> adapters;
    for (int i = 0; i < c.adapters; ++i) {
      sim::AdapterConfig a = Parallel(1, static_cast<std::uint8_t>(i), DevG, static_cast<std::size_t>(i));
      bool active = false;
      for (int k : c.active) active = active || k == i;
      adapters.push_back(active ? a : NotActive(a));
    }
    SimRun run(MachineWith(adapters));
    EXPECT_EQ(ReportAdapters(run.rs), c.result) << c.what;
    // One line per adapter, marked where active.
    for (int i = 0; i < c.adapters; ++i) {
      bool active = false;
      for (int k : c.active) active = active || k == i;
      char head[64];
      std::snprintf(head, sizeof head, "   %d%c   01 %02X 0525 FamilyG", i, active ? '*' : ' ', i << 3);
      EXPECT_NE(run.out.text().find(head), std::string::npos) << c.what << " " << head;
    }
  }
}

// A strap that says "No ROM" is probed like a parallel ROM.
TEST(ReportAdapters, NoRomStrapGetsParallelProbing) {
  for (const std::uint8_t strap : {0, 1, 3, 13}) {
    SimRun run(MachineWith({Parallel(1, 0, DevG, 0, strap)}));
    EXPECT_EQ(ReportAdapters(run.rs), 0);
    EXPECT_EQ(run.out.text(), std::string(Found) +
                                  "   0*   01 00 0525 FamilyG           -   B5BF SST39SF010       no  yes  0x20000\n" +
                                  Legend)
        << int(strap);
  }
}

TEST(ReportAdapters, PresenceColumn) {
  sim::AdapterConfig without_test = Parallel(1, 0, DevG, 0);
  sim::AdapterConfig with_test = Parallel(1, 1, DevH, 1);  // an entry with a presence test
  SimRun run(MachineWith({without_test, NotActive(with_test)}));
  EXPECT_EQ(ReportAdapters(run.rs), 0);
  EXPECT_EQ(run.out.text(), std::string(Found) +
                                "   0*   01 00 0525 FamilyG           -   B5BF SST39SF010       no  yes  0x20000\n" +
                                "   1    01 08 0600 FamilyH          yes  B5BF SST39SF010       no  yes  0x20000\n" +
                                Legend);
}

// A board whose part answers only through the permuted wiring.
TEST(ReportAdapters, PermutedColumn) {
  sim::AdapterConfig permuted = Parallel(1, 0, DevG, 0);
  permuted.wiring = sim::Wiring::Permuted;
  SimRun run(MachineWith({permuted, NotActive(Parallel(1, 1, DevG, 1))}));
  EXPECT_EQ(ReportAdapters(run.rs), 0);
  // The tables stay permuted for the next adapter until its identification
  // rebuilds them: the straight board after it is still found without them.
  EXPECT_EQ(run.out.text(), std::string(Found) +
                                "   0*   01 00 0525 FamilyG           -   B5BF SST39SF010      yes  yes  0x20000\n" +
                                "   1    01 08 0525 FamilyG           -   B5BF SST39SF010       no  yes  0x20000\n" +
                                Legend);
}

TEST(ReportAdapters, AccessFailureTail) {
  sim::AdapterConfig absent = Parallel(1, 0, DevH, 0);
  absent.flash_present = false;  // "Flash not detected"
  sim::AdapterConfig ok = Parallel(1, 1, DevG, 1);
  SimRun run(MachineWith({absent, NotActive(ok)}));
  EXPECT_EQ(ReportAdapters(run.rs), 0);
  EXPECT_EQ(run.out.text(), std::string(Found) +
                                "   0*   01 00 0600 FamilyH           no    -         -         -     -    -\n" +
                                "   1    01 08 0525 FamilyG           -   B5BF SST39SF010       no  yes  0x20000\n" +
                                Legend);
  EXPECT_EQ(run.machine.open_windows(), 0u);
}

TEST(ReportAdapters, UnknownPart) {
  sim::AdapterConfig a = Parallel(1, 0, DevG, 0);
  a.flash = "none";
  SimRun run(MachineWith({a}));
  EXPECT_EQ(ReportAdapters(run.rs), 0);
  EXPECT_EQ(run.out.text(), std::string(Found) + "   0*   01 00 0525 FamilyG           -   FFFF unknown          -     -    -\n" +
                                Legend);
}

// The note is printed once, after the lines, however many adapters needed it;
// only a QV20 with prvid 0 and a "Parallel" strap needs it.
TEST(ReportAdapters, InvertedReadNoteOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> strap_prvid;
    bool note;
  };
  const Case cases[] = {
      {"two parallel QV20", {{4, 0}, {8, 0}}, true},
      {"one of three", {{0, 0}, {14, 0}, {4, 1}}, true},
      {"no-ROM strap", {{0, 0}}, false},
      {"prvid 1", {{4, 1}}, false},
  };
  for (const Case& c : cases) {
    std::vector<sim::AdapterConfig> adapters;
    for (std::size_t i = 0; i < c.strap_prvid.size(); ++i) {
      sim::AdapterConfig a = Parallel(1, static_cast<std::uint8_t>(i), Qv20DeviceId, i, c.strap_prvid[i].first);
      a.prvid = c.strap_prvid[i].second;
      adapters.push_back(a);
    }
    SimRun run(MachineWith(adapters));
    (void)ReportAdapters(run.rs);
    const std::string& text = run.out.text();
    const std::string tail = (c.note ? std::string(Qv20Note) : std::string()) + Legend;
    ASSERT_GE(text.size(), tail.size()) << c.what;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << c.what;
    EXPECT_EQ(text.find(Qv20Note), c.note ? text.size() - tail.size() : std::string::npos) << c.what;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      EXPECT_NE(text.find("0515 FamilyB"), std::string::npos) << c.what;
    }
  }
}

TEST(ReportAdapters, SerialLine) {
  struct Case {
    std::uint8_t strap;
    const char* part;
    bool unprotectable;
    const char* line;
    bool hang = false;  // the part takes the probe and then never finishes a write
  };
  const Case cases[] = {
      {6, "M25P10", false, "   0*   01 00 0525 FamilyD           -    -   ST               -   yes  0x20000\n"},
      {12, "M25P05", false, "   0*   01 00 0525 FamilyD           -    -   ST M25P05        -   yes  0x10000\n"},
      {10, "AT45DB011", false, "   0*   01 00 0525 FamilyD           -    -   AT45DB011        -   yes  0x20000\n"},
      {11, "M25P10", true, "   0*   01 00 0525 FamilyD           -    -   ST M25P10        -    no  0x20000\n"},
      // The probe's restore fails too: the line shows "no", and one more line
      // says how many bytes the listing could not put back (the three bytes
      // the part holds, which the hung part now reads as 0xFF).
      {11, "M25P10", true,
       "   0*   01 00 0525 FamilyD           -    -   ST M25P10        -    no  0x20000\n"
       "Error: adapter 0: 3 bytes of its flash ROM not restored\n",
       true},
  };
  for (const Case& c : cases) {
    sim::AdapterConfig a = Adapter(1, 0, DevG, c.strap);
    a.flash = c.part;
    a.faults.flash.unprotectable = c.unprotectable;
    a.faults.flash.hang = c.hang;
    if (c.hang) a.contents = {0x55, 0xAA, 0x40};  // a busy part reads 0xFF: the probe sees a change
    SimRun run(MachineWith({a}));
    EXPECT_EQ(ReportAdapters(run.rs), 0);
    EXPECT_EQ(run.out.text(), std::string(Found) + c.line + Legend) << c.part;
    EXPECT_EQ(run.rs.discovery.access.open_mode, 0u);
  }
}

// A serial lock test without its copy buffer shows "-" in the locked column.
TEST(ReportAdapters, SerialLockTestWithoutItsBuffer) {
  sim::AdapterConfig a = Adapter(1, 0, DevG, 6);
  a.flash = "M25P10";
  SimRun run(MachineWith({a}));
  run.rs.heap.FailRequest(1);
  EXPECT_EQ(ReportAdapters(run.rs), 0);
  EXPECT_EQ(run.out.text(), std::string(Found) + "Memory allocation error\n" +
                                "   0*   01 00 0525 FamilyD           -    -   ST               -     -  0x20000\n" +
                                Legend);
}

}  // namespace
}  // namespace bbflash::discovery
