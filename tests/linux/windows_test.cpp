// Windows onto the adapters' memory and their I/O ports: translation to the
// kernel's resource files and /dev/mem, the guard past a short BAR, and every
// rule that refuses a mapping or a port access.

#include <gtest/gtest.h>

#include <csignal>

#include "common/trace.h"
#include "linux/rig.h"

namespace bbflash::linuxtest {
namespace {

using linuxport::Mode;

constexpr const char* Dir = "/sys/bus/pci/devices/0000:01:00.0";

// Deterministic bytes. The (i >> 8) term makes each 256-byte block differ, so a window that starts
// a block off is caught. Example: seed 3, i 0x100 gives 3 + 0x700 + 1, truncated to 0x04.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// BAR 2 sits at 0xE0000000 in this fake adapter, as the trace test shows ("map 0xE0000000
// 0x20000").
TEST(LinuxWindows, ARegisterBarIsMappedSharedThroughItsResourceFileNeverTheWriteCombiningOne) {
  Rig rig;
  rig.root.Add(Fn(1));
  const auto regs = Pattern(0x20000, 3);
  rig.root.WriteBytes(std::string(Dir) + "/resource2", 0, regs);
  auto& port = rig.Start(Mode::Update);
  // Update mode maps nothing until the adapter is marked backed up; the refusal table below has a
  // "no backup yet" case.
  port.MarkBackedUp(1, Dev0);
  const hw::Window w = port.MapPhysical(0xE0000000);
  ASSERT_TRUE(w.valid()) << rig.Last();
  EXPECT_EQ(w.Read8(0x1234), regs[0x1234]);
  // The top byte is cast to 32 bits before the shift, since a promoted int shifted by 24 can
  // overflow.
  EXPECT_EQ(w.Read32(0xE4), regs[0xE4] | regs[0xE5] << 8 | regs[0xE6] << 16 | static_cast<std::uint32_t>(regs[0xE7]) << 24);
  w.Write32(0x100, 0xCAFEF00D);
  // The write reaches the resource file little-endian: 0xCAFEF00D becomes 0D F0 FE CA.
  EXPECT_EQ(rig.root.ReadBytes(std::string(Dir) + "/resource2", 0x100, 4), (std::vector<std::uint8_t>{0x0D, 0xF0, 0xFE, 0xCA}));
  EXPECT_EQ(port.MappedLength(w), 0x20000u);
  port.UnmapPhysical(w);

  // Exactly two maps: first a PROT_NONE reservation, then the resource file mapped shared over it.
  ASSERT_EQ(rig.os.mmaps.size(), 2u);
  EXPECT_EQ(rig.os.mmaps[0].prot, PROT_NONE);  // the reservation: a guard until the device covers it
  EXPECT_EQ(rig.os.mmaps[1].path, std::string(Dir) + "/resource2");
  EXPECT_EQ(rig.os.mmaps[1].prot, PROT_READ | PROT_WRITE);
  EXPECT_NE(rig.os.mmaps[1].flags & MAP_SHARED, 0);
  // No file with "_wc" in its name may have been opened.
  for (const OpenCall& o : rig.os.opens) EXPECT_EQ(o.path.find("_wc"), std::string::npos) << o.path;
  EXPECT_TRUE(rig.told.empty()) << rig.Last();
}

// BAR 0 is at 0xD0000000. Examples: 0xD0010008 gives offset 0x10008, its low four bits cleared
// give 0x10000. 0xD000080F and 0xD0000800 both give 0x800.
TEST(LinuxWindows, AnAddressIsTranslatedToItsOffsetInTheBarWithTheLowFourBitsIgnored) {
  Rig rig;
  rig.root.Add(Fn(1));
  const auto fb = Pattern(0x40000, 9);
  rig.root.WriteBytes(std::string(Dir) + "/resource0", 0, fb);
  auto& port = rig.Start(Mode::Update);
  port.MarkBackedUp(1, Dev0);
  struct Case {
    std::uint32_t phys;
    std::size_t first;  // file offset shown at window offset 0
  };
  for (const Case& c : {Case{0xD0010008, 0x10000}, Case{0xD0000800, 0x800}, Case{0xD000080F, 0x800}}) {
    const hw::Window w = port.MapPhysical(c.phys);
    ASSERT_TRUE(w.valid()) << std::hex << c.phys << " " << rig.Last();
    EXPECT_EQ(w.Read8(0), fb[c.first]) << std::hex << c.phys;
    // The byte at 0x1FFFF checks that the window spans 128 KiB from the translated start.
    EXPECT_EQ(w.Read8(0x1FFFF), fb[c.first + 0x1FFFF]) << std::hex << c.phys;
    // mmap gets the page-aligned offset: 0x800 maps from 0, and the window begins 0x800 into that
    // page.
    EXPECT_EQ(rig.os.mmaps.back().offset, static_cast<std::int64_t>(c.first & ~std::size_t{0xFFF}));
    port.UnmapPhysical(w);
  }
}

// A 0x8000-byte BAR 2: only that much is mapped, and the rest of the reservation stays a guard.
TEST(LinuxWindows, PastAShortBarTheWindowIsAGuardThatFaults) {
  Rig rig;
  FakeFunction f = Fn(1);
  f.bar2_size = 0x8000;
  rig.root.Add(f);
  auto& port = rig.Start(Mode::Update);
  port.MarkBackedUp(1, Dev0);
  const hw::Window w = port.MapPhysical(0xE0000000);
  ASSERT_TRUE(w.valid()) << rig.Last();
  EXPECT_EQ(port.MappedLength(w), 0x8000u);
  EXPECT_EQ(rig.os.mmaps.back().length, 0x8000u);  // the kernel would refuse a map past the BAR
  // The last byte inside the BAR still reads; the fake file holds zero there.
  EXPECT_EQ(w.Read8(0x7FFF), 0);
  // EXPECT_EXIT runs the read in a child process, so the fault kills only the child.
  EXPECT_EXIT(
      {
        std::signal(SIGSEGV, SIG_DFL);  // no sanitizer's report: the plain fault
        static_cast<void>(w.Read8(0x8000));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

// Bit 0 of the ROM BAR set means its decoder is on. The ROM goes through /dev/mem at its physical
// address, opened with O_SYNC.
TEST(LinuxWindows, TheRomAtItsOwnBarIsMappedUncachedThroughDevMem) {
  Rig rig;
  FakeFunction f = Fn(1);
  f.rom_bar = 0xE8000001;
  f.rom_res = 0xE8000000;
  f.rom_res_size = 0x10000;
  rig.root.Add(f);
  // The ROM's range sits under the adapter with nothing nested in it, so it is not in use.
  rig.root.Write("/proc/iomem", "00100000-3fffffff : System RAM\nc0000000-febfffff : PCI Bus 0000:00\n"
                                "  d0000000-d0ffffff : 0000:01:00.0\n  e8000000-e800ffff : 0000:01:00.0\n");
  const auto rom = Pattern(0x10000, 0x55);
  rig.root.WriteBytes("/dev/mem", 0xE8000000, rom);
  auto& port = rig.Start(Mode::Update);
  port.MarkBackedUp(1, Dev0);
  const hw::Window w = port.MapPhysical(0xE8000000);
  ASSERT_TRUE(w.valid()) << rig.Last();
  EXPECT_EQ(w.Read8(0), rom[0]);
  EXPECT_EQ(w.Read8(0xFFFF), rom[0xFFFF]);
  EXPECT_EQ(port.MappedLength(w), 0x10000u);
  const OpenCall& open = rig.os.opens.back();
  EXPECT_EQ(open.path, "/dev/mem");
  EXPECT_EQ(open.flags & O_SYNC, O_SYNC);
  EXPECT_EQ(rig.os.mmaps.back().offset, 0xE8000000);
}

// Command 3 has I/O and memory decoding on, while 0 has both off.
TEST(LinuxWindows, EveryRefusedMappingNamesItsRule) {
  struct Case {
    const char* what;
    Mode mode;
    std::uint32_t rom_bar;
    std::uint16_t command;
    std::uint64_t bar2;
    bool backed_up;
    std::string iomem_extra;
    std::uint32_t phys;
    const char* told;
  };
  const std::string rom_record = "  e8000000-e800ffff : 0000:01:00.0\n";
  const Case cases[] = {
      {"outside every BAR", Mode::Update, 0, 3, 0xE0000000, true, "", 0xF0000000,
       "bbflash: refused the mapping of 0xF0000000: it lies in no BAR of an adapter found at start, nor in an "
       "enabled ROM BAR of one."},
      {"a BAR above 4 GiB cannot be named", Mode::Update, 0, 3, 0x4000000000, true, "", 0x00000000,
       "bbflash: refused the mapping of 0x00000000: it lies in no BAR of an adapter found at start, nor in an "
       "enabled ROM BAR of one."},
      {"ROM decoder off", Mode::Update, 0xE8000000, 3, 0xE0000000, true, rom_record, 0xE8000000,
       "bbflash: refused the mapping of 0xE8000000: it lies in no BAR of an adapter found at start, nor in an "
       "enabled ROM BAR of one."},
      {"ROM in the first MiB", Mode::Update, 0x000C0001, 3, 0xE0000000, true, "", 0x000C0000,
       "bbflash: refused the mapping of 0x000C0000: the ROM would decode at 0x000C0000-0x000DFFFF, in the first "
       "MiB, where RAM and the legacy areas are."},
      {"ROM range claimed", Mode::Update, 0xE8000001, 3, 0xE0000000, true,
       rom_record + "    e8000000-e8007fff : vesafb\n", 0xE8000000,
       "bbflash: refused the mapping of 0xE8000000: 0xE8000000-0xE800FFFF is in use (/proc/iomem: "
       "0xE8000000-0xE8007FFF vesafb)."},
      {"no backup yet", Mode::Update, 0, 3, 0xE0000000, false, "", 0xE0000000,
       "bbflash: refused the mapping of 0xE0000000: no backup of the ROM of 0000:01:00.0 has been written."},
      {"listing with decoding off", Mode::ReadOnly, 0, 0, 0xE0000000, false, "", 0xE0000000,
       "bbflash: refused the mapping of 0xE0000000: memory decoding of 0000:01:00.0 is off, and the listing "
       "switches nothing on."},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeFunction f = Fn(1);
    f.rom_bar = c.rom_bar;
    f.command = c.command;
    f.bar2 = c.bar2;
    // The ROM resource is the BAR with its low 11 bits cleared, e.g. 0xE8000001 gives 0xE8000000.
    // Below 1 MiB the size is 0x20000, so the message reads 0x000C0000-0x000DFFFF.
    if (c.rom_bar != 0) {
      f.rom_res = c.rom_bar & 0xFFFFF800u;
      f.rom_res_size = c.rom_bar < 0x100000 ? 0x20000 : 0x10000;
    }
    rig.root.Add(f);
    rig.root.Write("/proc/iomem", "00100000-3fffffff : System RAM\nc0000000-febfffff : PCI Bus 0000:00\n" +
                                      c.iomem_extra);
    auto& port = rig.Start(c.mode);
    if (c.backed_up) port.MarkBackedUp(1, Dev0);
    EXPECT_FALSE(port.MapPhysical(c.phys).valid()) << c.what;
    EXPECT_EQ(rig.Last(), c.told) << c.what;
    // No map at all, not even the reservation: each rule refuses before mmap.
    EXPECT_EQ(rig.os.mmaps.size(), 0u) << c.what;
  }
}

// Each errno gets its own hint: EPERM suggests lockdown, EINVAL a driver's claim. The trace
// records the attempt with "fail".
TEST(LinuxWindows, AKernelRefusalOfTheMapIsToldWithItsLikelyCause) {
  struct Case {
    int err;
    const char* told;
  };
  const Case cases[] = {
      {EPERM,
       "bbflash: refused the mapping of 0xE0000000: the kernel refused to map "
       "/sys/bus/pci/devices/0000:01:00.0/resource2 (Operation not permitted; the kernel may be locked down)."},
      {EINVAL,
       "bbflash: refused the mapping of 0xE0000000: the kernel refused to map "
       "/sys/bus/pci/devices/0000:01:00.0/resource2 (Invalid argument; a driver may have claimed it)."},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.root.Add(Fn(1));
    rig.os.Fail(Call::Mmap, "resource2", c.err);
    rig.os.clock_ns = 0;
    common::StringTrace trace;
    auto& port = rig.Start(Mode::Update, &trace);
    port.MarkBackedUp(1, Dev0);
    EXPECT_FALSE(port.MapPhysical(0xE0000000).valid());
    EXPECT_EQ(rig.Last(), c.told);
    EXPECT_EQ(trace.text(), "0 map 0xE0000000 0x20000 fail\n");
  }
}

// With the resource files unopenable, a mapping is refused and a port read answers all ones. Each
// refusal names the file and the error text.
TEST(LinuxWindows, AResourceFileThatCannotBeOpenedGivesNoWindowAndNoPortValue) {
  Rig rig;
  rig.root.Add(Fn(1));
  rig.os.Fail(Call::Open, "resource2", EACCES);
  rig.os.Fail(Call::Open, "resource1", EACCES);
  auto& port = rig.Start(Mode::Update);
  port.MarkBackedUp(1, Dev0);
  EXPECT_FALSE(port.MapPhysical(0xE0000000).valid());
  EXPECT_EQ(rig.Last(), "bbflash: refused the mapping of 0xE0000000: opening "
                        "/sys/bus/pci/devices/0000:01:00.0/resource2 failed (Permission denied).");
  EXPECT_EQ(port.PortRead32(0xC0E0), 0xFFFFFFFFu);
  EXPECT_EQ(rig.Last(), "bbflash: refused the port read at 0xC0E0: opening "
                        "/sys/bus/pci/devices/0000:01:00.0/resource1 failed (Permission denied).");
}

// With RAM at 0x80000000, the park address is taken and the ROM cannot be moved. 0xD0000000 then
// still shows BAR 0's frame buffer, so the mapping is refused.
TEST(LinuxWindows, TheRelocatedRomIsReachedThroughBarZerosFileAndOnlyIfTheMoveWasAllowed) {
  for (const bool ram_at_park : {false, true}) {
    Rig rig;
    rig.root.Add(Fn(1));
    if (ram_at_park) {
      rig.root.Write("/proc/iomem", "00100000-bfffffff : System RAM\nc0000000-febfffff : PCI Bus 0000:00\n"
                                    "  d0000000-d0ffffff : 0000:01:00.0\n");
    }
    common::StringTrace trace;
    auto& port = rig.Start(Mode::Update, &trace);
    port.MarkBackedUp(1, Dev0);
    // The updater's relocation: BAR 0 parked, the ROM onto BAR 0's old address, decoder on.
    port.PciWriteDword(1, Dev0, 0x10, 0x80000000);
    port.PciWriteDword(1, Dev0, 0x30, 0xD0000000);
    port.PciWriteByte(1, Dev0, 0x30, 0x01);
    const hw::Window crom = port.MapPhysical(0xD0000000);
    if (!ram_at_park) {
      ASSERT_TRUE(crom.valid()) << rig.Last();
      EXPECT_EQ(rig.os.mmaps.back().path, std::string(Dir) + "/resource0");
      (void)crom.Read8(0);
      // The trace labels the access "rom:" even though the map went through resource0.
      EXPECT_NE(trace.text().find(" mem-read rom:0xD0000000 1 0x00\n"), std::string::npos) << trace.text();
    } else {
      EXPECT_FALSE(crom.valid());
      EXPECT_EQ(rig.Last(),
                "bbflash: refused the mapping of 0xD0000000: the ROM of 0000:01:00.0 could not be moved onto BAR 0, "
                "so that address still shows the frame buffer.");
    }
  }
}

// A listing maps nothing writable and opens nothing for writing.
TEST(LinuxWindows, TheListingMapsReadOnly) {
  Rig rig;
  rig.root.Add(Fn(1));
  auto& port = rig.Start(Mode::ReadOnly);
  const hw::Window w = port.MapPhysical(0xE0000000);
  ASSERT_TRUE(w.valid()) << rig.Last();
  EXPECT_FALSE(rig.os.MappedWritable());
  EXPECT_FALSE(rig.os.OpenedForWriting());
}

TEST(LinuxWindows, TheTraceHasTheSimulatorsFormat) {
  Rig rig;
  rig.root.Add(Fn(1));
  rig.root.WriteBytes(std::string(Dir) + "/resource2", 0xE4, {0x00, 0x04, 0x40, 0x00});
  // Trace times count from Start: the clock stands at 5000 at Start and 70000 later, which shows
  // as 65000.
  rig.os.clock_ns = 5'000;
  common::StringTrace trace;
  auto& port = rig.Start(Mode::Update, &trace);
  port.MarkBackedUp(1, Dev0);
  *rig.os.clock_ns += 65'000;
  (void)port.PciReadWord(1, Dev0, 0x00);
  const hw::Window w = port.MapPhysical(0xE0000000);
  (void)w.Read32(0xE4);
  port.UnmapPhysical(w);
  // A second unmap of the same window is traced as not-mapped, not treated as a fault.
  port.UnmapPhysical(w);
  EXPECT_EQ(trace.text(),
            "65000 pci-read 01:00.0+0x00 2 0x5A56\n"
            "65000 map 0xE0000000 0x20000 0xE0000000\n"
            "65000 mem-read regs:0xE00000E4 4 0x00400400\n"
            "65000 unmap 0xE0000000 - ok\n"
            "65000 unmap 0xE0000000 - not-mapped\n");
}

// Port minus 0xC000 is the offset in resource1: 0xC0E0 reads four bytes at 0xE0, giving
// 0x00050000. 0xC0FE and the legacy port 0x0CF8 are refused without touching the file.
TEST(LinuxPorts, APortIsReadAsOneFourByteTransferInsideTheAdaptersIoBarOnly) {
  struct Case {
    std::uint16_t port;
    std::uint32_t value;
    const char* told;  // "" when nothing is
  };
  const Case cases[] = {
      {0xC0E0, 0x00050000, ""},
      {0xC0FE, 0xFFFFFFFFu,
       "bbflash: refused the port read at 0xC0FE: the port lies outside the I/O BAR of every adapter found at "
       "start."},
      {0x0CF8, 0xFFFFFFFFu,
       "bbflash: refused the port read at 0x0CF8: the port lies outside the I/O BAR of every adapter found at "
       "start."},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.root.Add(Fn(1));
    rig.root.WriteBytes(std::string(Dir) + "/resource1", 0xE0, {0x00, 0x00, 0x05, 0x00});
    auto& port = rig.Start(Mode::ReadOnly);
    // The I/O log is cleared after Start, so only the read under test is counted.
    rig.os.io.clear();
    EXPECT_EQ(port.PortRead32(c.port), c.value) << std::hex << c.port;
    EXPECT_EQ(rig.Last(), c.told);
    const auto io = rig.os.IoOn("resource1");
    if (c.told[0] == '\0') {
      ASSERT_EQ(io.size(), 1u);
      EXPECT_EQ(io[0].n, 4u);
      EXPECT_EQ(io[0].offset, 0xE0);
    } else {
      EXPECT_TRUE(io.empty());
    }
  }
}

TEST(LinuxPorts, AShortTransferAnswersAllOnesAndPortWritesStayInsideTheIoBar) {
  Rig rig;
  rig.root.Add(Fn(1));
  // resource1 is only 0xE2 bytes, so a four-byte read at 0xE0 returns two.
  rig.root.Write(std::string(Dir) + "/resource1", std::string(0xE2, '\0'));  // the kernel clips at the file end
  auto& port = rig.Start(Mode::Update);
  EXPECT_EQ(port.PortRead32(0xC0E0), 0xFFFFFFFFu);
  EXPECT_EQ(rig.Last(), "bbflash: refused the port read at 0xC0E0: the kernel read 2 of 4 bytes.");
  // Port 0x64 lies outside the I/O BAR, so the write is refused and the file stays untouched.
  port.PortWrite8(0x64, 0xFE);
  EXPECT_EQ(rig.Last(),
            "bbflash: refused the port write of 0xFE to 0x0064: the port lies outside the I/O BAR of every adapter "
            "found at start.");
  EXPECT_EQ(rig.os.WritesTo("resource1"), 0);
  // 0xC010 lands at offset 0x10 as one byte written.
  port.PortWrite8(0xC010, 0x5A);
  EXPECT_EQ(rig.os.WritesTo("resource1"), 1);
  EXPECT_EQ(rig.root.ReadBytes(std::string(Dir) + "/resource1", 0x10, 1), std::vector<std::uint8_t>{0x5A});

  Rig listing;
  listing.root.Add(Fn(1));
  auto& lport = listing.Start(Mode::ReadOnly);
  // In a listing every port write is refused, whatever the port, and nothing is opened for
  // writing.
  lport.PortWrite8(0xC010, 0x5A);
  EXPECT_EQ(listing.Last(), "bbflash: refused the port write of 0x5A to 0xC010: the listing writes nothing.");
  EXPECT_FALSE(listing.os.OpenedForWriting());
}

}  // namespace
}  // namespace bbflash::linuxtest
