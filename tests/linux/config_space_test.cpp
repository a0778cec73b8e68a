// PCI configuration space through sysfs: which functions are found, exact
// access widths, all ones for absent functions and short transfers, and every
// rule that refuses a configuration write.

#include <gtest/gtest.h>

#include "linux/rig.h"

namespace bbflash::linuxtest {
namespace {

using linuxport::Mode;

// Of the five functions added, only two are found. Bus 8 lies beyond buses 0 to 7, domain 1 is not
// scanned, and OtherFn(2) belongs to another maker. The remaining checks rely on Fn's defaults:
// BAR 2 at 0xE0000000 and BAR 1 an I/O BAR.
TEST(LinuxConfigSpace, FindsOnlyTheMakersFunctionsOnDomainZeroBusesZeroToSeven) {
  Rig rig;
  rig.root.Add(Fn(1));  // 0000:01:00.0
  rig.root.Add(Fn(7, 3, 1));  // 0000:07:03.1
  rig.root.Add(Fn(8));  // bus 8: not scanned
  FakeFunction other_domain = Fn(1);
  other_domain.domain = 1;
  rig.root.Add(other_domain);
  rig.root.Add(OtherFn(2));  // another maker
  auto& port = rig.Start(Mode::ReadOnly);
  ASSERT_EQ(port.adapters().size(), 2u);
  EXPECT_EQ(port.adapters()[0].name, "0000:01:00.0");
  EXPECT_EQ(port.adapters()[1].name, "0000:07:03.1");
  // The device goes in the upper five bits and the function in the lower three: device 3, function
  // 1 gives 3<<3|1 = 25.
  EXPECT_EQ(port.adapters()[1].devfn, 3 << 3 | 1);
  EXPECT_EQ(port.adapters()[0].res[2].start, 0xE0000000u);
  EXPECT_TRUE(port.adapters()[0].res[1].is_io());
}

// Each read must be exactly one pread of its own width. The offset is rounded down to a multiple
// of that width, and the value found there is returned whole.
TEST(LinuxConfigSpace, EachReadIsOneTransferOfItsWidthAtTheAlignedOffset) {
  Rig rig;
  FakeFunction f = Fn(1);
  f.subsystem = 0x12344244;
  rig.root.Add(f);
  auto& port = rig.Start(Mode::ReadOnly);
  struct Case {
    int width;
    std::uint8_t off;
    std::int64_t aligned;
    std::uint32_t value;
  };
  // Worked cases: a word at 0x03 reads at 0x02 and returns the device ID 0x0501, and a dword at
  // 0x2F reads at 0x2C. The word at 0x2E returns 0x1234, the upper half of subsystem 0x12344244,
  // since configuration space is little-endian.
  const Case cases[] = {
      {1, 0x0B, 0x0B, 0x03},       {2, 0x00, 0x00, 0x5A56},     {2, 0x03, 0x02, 0x0501},
      {4, 0x2C, 0x2C, 0x12344244}, {4, 0x2F, 0x2C, 0x12344244}, {2, 0x2E, 0x2E, 0x1234},
  };
  for (const Case& c : cases) {
    // Cleared each pass, so the size check counts only this read's transfers.
    rig.os.io.clear();
    std::uint32_t v = 0;
    if (c.width == 1) v = port.PciReadByte(1, Dev0, c.off);
    if (c.width == 2) v = port.PciReadWord(1, Dev0, c.off);
    if (c.width == 4) v = port.PciReadDword(1, Dev0, c.off);
    EXPECT_EQ(v, c.value) << "width " << c.width << " at " << int{c.off};
    ASSERT_EQ(rig.os.io.size(), 1u);
    EXPECT_EQ(rig.os.io[0].n, static_cast<std::size_t>(c.width));
    EXPECT_EQ(rig.os.io[0].offset, c.aligned);
    EXPECT_FALSE(rig.os.io[0].write);
  }
}

TEST(LinuxConfigSpace, AbsentFunctionsShortTransfersAndFailedReadsAnswerAllOnes) {
  Rig rig;
  FakeFunction short_file = Fn(1);
  // With the file ending at 0x2E, a dword at 0x2C gets only two of its four bytes and answers all
  // ones. A word at 0x2C is complete and returns the low half, 0x4244.
  short_file.config_size = 0x2E;  // the file ends inside the subsystem word
  rig.root.Add(short_file);
  rig.root.Add(Fn(2));
  // The 5 is EIO, failing every read of function 2's configuration file.
  rig.os.Fail(Call::Pread, "0000:02:00.0/config", 5);  // EIO
  auto& port = rig.Start(Mode::ReadOnly);
  EXPECT_EQ(port.PciReadWord(3, Dev0, 0x00), 0xFFFF);        // no such function
  EXPECT_EQ(port.PciReadByte(3, Dev0, 0x0B), 0xFF);
  EXPECT_EQ(port.PciReadDword(1, Dev0, 0x2C), 0xFFFFFFFFu);  // 2 of 4 bytes
  EXPECT_EQ(port.PciReadWord(1, Dev0, 0x2C), 0x4244);        // the first two bytes are there
  EXPECT_EQ(port.PciReadDword(2, Dev0, 0x00), 0xFFFFFFFFu);  // the read failed
  // None of these reads, failed or short, may open a file for writing.
  EXPECT_FALSE(rig.os.OpenedForWriting());
}

TEST(LinuxConfigSpace, AllowedWritesAreOneTransferOfTheirWidthAndRestoredAtTheEnd) {
  Rig rig;
  FakeFunction f = Fn(1);
  // The command starts at 0x0001, so writing 0x0003 changes only bit 1, memory decoding. That is
  // the one bit the refusal cases allow to change.
  f.command = 0x0001;
  rig.root.Add(f);
  const std::vector<std::uint8_t> before = rig.root.Config(f);
  {
    auto& port = rig.Start(Mode::Update);
    // Cleared after Start, so only the four writes below are compared.
    rig.os.io.clear();
    port.PciWriteWord(1, Dev0, 0x04, 0x0003);                // memory decoding on
    port.PciWriteDword(1, Dev0, 0x10, 0x80000000);           // BAR 0 parked where nothing is
    port.PciWriteDword(1, Dev0, 0x30, 0xD0000000);           // the ROM onto BAR 0's old address
    port.PciWriteByte(1, Dev0, 0x30, 0x01);                  // and its decoder on
    // This also returns reads on the same file, and the loop below keeps only the writes.
    const auto writes = rig.os.IoOn("0000:01:00.0/config");
    std::vector<std::pair<std::size_t, std::int64_t>> seen;
    for (const IoCall& c : writes) {
      if (c.write) seen.emplace_back(c.n, c.offset);
    }
    const std::vector<std::pair<std::size_t, std::int64_t>> expected = {{2, 0x04}, {4, 0x10}, {4, 0x30}, {1, 0x30}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(rig.told.empty()) << rig.Last();
    // The byte write of 0x01 at 0x30 changed only the low byte of the earlier 0xD0000000, which
    // gives 0xD0000001.
    EXPECT_EQ(port.PciReadDword(1, Dev0, 0x30), 0xD0000001u);
    EXPECT_EQ(port.PciReadDword(1, Dev0, 0x10), 0x80000000u);
    // Ending the port is what restores the function's configuration space. The comparison below is
    // therefore made after the reset, not while the port is live.
    rig.port.reset();
  }
  EXPECT_EQ(rig.root.Config(f), before);  // the port put everything back when it ended
}

// Each case makes one write. It must be refused with the exact message, put no bytes into any
// configuration file, leave the function's space unchanged, and add exactly one refusal.
TEST(LinuxConfigSpace, EveryRefusedWriteNamesItsRuleAndLeavesTheFunctionAsItWas) {
  struct Case {
    const char* what;
    Mode mode;
    std::string iomem_extra;
    int width;
    std::uint8_t bus;
    std::uint8_t off;
    std::uint32_t value;
    const char* told;
  };
  // Worked cases: parking BAR 0 (16 MiB) at 0x80000000 covers 0x80000000-0x80FFFFFF, which
  // overlaps the added RAM line at 0x40000000-0xBFFFFFFF. A dword at 0x04 is told the offset rule,
  // not a width rule. The value 0x0007 also sets bit 2, beyond memory decoding. Enabling the ROM
  // with base 0 would put its 128 KiB at 0x00000000-0x0001FFFF.
  const Case cases[] = {
      {"listing", Mode::ReadOnly, "", 2, 1, 0x04, 0x0003,
       "bbflash: refused the configuration write of 0x0003 to 0x04 of 0000:01:00.0: the listing writes nothing."},
      {"other function", Mode::Update, "", 2, 2, 0x04, 0x0003,
       "bbflash: refused the configuration write of 0x0003 to 0x04 of 0000:02:00.0: only functions of the adapter "
       "maker found at start are written."},
      {"other offset", Mode::Update, "", 1, 1, 0x3C, 0x0B,
       "bbflash: refused the configuration write of 0x0B to 0x3C of 0000:01:00.0: only the command word (0x04), "
       "BAR 0 (0x10) and the ROM BAR (0x30) are written."},
      {"wrong width", Mode::Update, "", 4, 1, 0x04, 0x00000003,
       "bbflash: refused the configuration write of 0x00000003 to 0x04 of 0000:01:00.0: only the command word "
       "(0x04), BAR 0 (0x10) and the ROM BAR (0x30) are written."},
      {"bus master", Mode::Update, "", 2, 1, 0x04, 0x0007,
       "bbflash: refused the configuration write of 0x0007 to 0x04 of 0000:01:00.0: only the memory-decoding bit "
       "of the command word may change."},
      {"park on RAM", Mode::Update, "40000000-bfffffff : System RAM\n", 4, 1, 0x10, 0x80000000,
       "bbflash: refused the configuration write of 0x80000000 to 0x10 of 0000:01:00.0: "
       "0x80000000-0x80FFFFFF is not free (/proc/iomem: 0x40000000-0xBFFFFFFF System RAM)."},
      {"park on another BAR", Mode::Update, "", 4, 1, 0x10, 0xE0000000,
       "bbflash: refused the configuration write of 0xE0000000 to 0x10 of 0000:01:00.0: "
       "0xE0000000-0xE0FFFFFF is not free: BAR 2 of 0000:01:00.0 decodes at 0xE0000000-0xE001FFFF."},
      {"ROM enable at 0", Mode::Update, "", 1, 1, 0x30, 0x01,
       "bbflash: refused the configuration write of 0x01 to 0x30 of 0000:01:00.0: the ROM would decode at "
       "0x00000000-0x0001FFFF, in the first MiB, where RAM and the legacy areas are."},
      {"ROM onto the frame buffer still there", Mode::Update, "", 4, 1, 0x30, 0xD0000001,
       "bbflash: refused the configuration write of 0xD0000001 to 0x30 of 0000:01:00.0: "
       "0xD0000000-0xD001FFFF is in use: BAR 0 of 0000:01:00.0 decodes at 0xD0000000-0xD0FFFFFF."},
      {"ROM onto a claimed range", Mode::Update, "  f0000000-f0ffffff : vesafb\n", 4, 1, 0x30, 0xF0000001,
       "bbflash: refused the configuration write of 0xF0000001 to 0x30 of 0000:01:00.0: "
       "0xF0000000-0xF001FFFF is in use (/proc/iomem: 0xF0000000-0xF0FFFFFF vesafb)."},
  };
  for (const Case& c : cases) {
    Rig rig;
    const FakeFunction f = Fn(1);
    rig.root.Add(f);
    rig.root.Add(OtherFn(2));
    // Only cases with an extra line rewrite /proc/iomem. The base map holds RAM up to 0x3FFFFFFF,
    // the bus window, and BAR 0 of 0000:01:00.0 at 0xD0000000-0xD0FFFFFF.
    if (!c.iomem_extra.empty()) {
      rig.root.Write("/proc/iomem", std::string("00100000-3fffffff : System RAM\n") +
                                        "c0000000-febfffff : PCI Bus 0000:00\n" +
                                        "  d0000000-d0ffffff : 0000:01:00.0\n" + c.iomem_extra);
    }
    const std::vector<std::uint8_t> before = rig.root.Config(f);
    auto& port = rig.Start(c.mode);
    if (c.width == 1) port.PciWriteByte(c.bus, Dev0, c.off, static_cast<std::uint8_t>(c.value));
    if (c.width == 2) port.PciWriteWord(c.bus, Dev0, c.off, static_cast<std::uint16_t>(c.value));
    if (c.width == 4) port.PciWriteDword(c.bus, Dev0, c.off, c.value);
    EXPECT_EQ(rig.Last(), c.told) << c.what;
    // Matches any path containing /config, so a write to function 2 would count as well.
    EXPECT_EQ(rig.os.WritesTo("/config"), 0) << c.what;
    EXPECT_EQ(rig.root.Config(f), before) << c.what;
    EXPECT_EQ(port.refusals().size(), 1u) << c.what;
  }
}

TEST(LinuxConfigSpace, AKernelRefusalIsToldWithItsLikelyCause) {
  Rig rig;
  rig.root.Add(Fn(1));
  // Error code 1 is EPERM, and the refusal message names both its text and kernel lockdown.
  rig.os.Fail(Call::Pwrite, "0000:01:00.0/config", 1);  // EPERM, as under lockdown
  auto& port = rig.Start(Mode::Update);
  port.PciWriteWord(1, Dev0, 0x04, 0x0003);
  EXPECT_EQ(rig.Last(),
            "bbflash: refused the configuration write of 0x0003 to 0x04 of 0000:01:00.0: the kernel refused it "
            "(Operation not permitted; the kernel may be locked down).");
}

// In read-only mode, reading from both functions must open nothing for writing.
TEST(LinuxConfigSpace, TheListingOpensConfigurationFilesReadOnly) {
  Rig rig;
  rig.root.Add(Fn(1));
  rig.root.Add(OtherFn(2));
  auto& port = rig.Start(Mode::ReadOnly);
  (void)port.PciReadWord(2, Dev0, 0x00);
  (void)port.PciReadWord(1, Dev0, 0x00);
  EXPECT_FALSE(rig.os.OpenedForWriting());
  Rig update;
  update.root.Add(Fn(1));
  update.root.Add(OtherFn(2));
  auto& uport = update.Start(Mode::Update);
  (void)uport.PciReadWord(2, Dev0, 0x00);
  // Only the maker's function is opened for writing, even in update mode.
  for (const OpenCall& o : update.os.opens) {
    // Any open that is not read-only must be function 1's configuration file. Reading OtherFn(2)
    // in update mode therefore still opens it read-only.
    if ((o.flags & O_ACCMODE) != O_RDONLY) {
      EXPECT_NE(o.path.find("0000:01:00.0/config"), std::string::npos) << o.path;
    }
  }
}

}  // namespace
}  // namespace bbflash::linuxtest
