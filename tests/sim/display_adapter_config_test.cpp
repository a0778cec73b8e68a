// The adapter's configuration space and which addresses it decodes.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_rig.h"

namespace bbflash::sim::testing {
namespace {

// Each field is read, written with all ones and then with zero, and read again, and must read the
// same value every time. The widths overlap: the dword at 0x00 reads 0x4C595A56, which is the word
// at 0x00 (0x5A56) in the low half and the word at 0x02 (0x4C59) in the high half. Likewise the
// dword at 0x08 (0x03000003) is byte 0x08 (0x03), byte 0x09 (0x00) and the word at 0x0A (0x0300).
// A field that latched either write pattern would fail the second check.
TEST(AdapterConfigSpace, IdentityFieldsReadAsConfiguredAndIgnoreWrites) {
  AdapterRig rig(BaseConfig());
  auto& a = rig.adapter;
  struct Field {
    std::uint8_t off;
    unsigned width;
    std::uint32_t expected;
  };
  const std::vector<Field> fields = {
      {0x00, 2, 0x5A56},      {0x02, 2, 0x4C59},     {0x00, 4, 0x4C595A56},
      {0x08, 1, 0x03},        {0x09, 1, 0x00},       {0x0A, 2, 0x0300},
      {0x08, 4, 0x03000003},  {0x2C, 4, 0x12345A56}, {0x2E, 2, 0x1234},
      {0x06, 2, 0x0000},  // status
  };
  for (const auto& f : fields) {
    // int{} makes the uint8_t offset stream as a number rather than as a character.
    EXPECT_EQ(a.ConfigRead(f.off, f.width), f.expected) << "offset " << int{f.off};
    a.ConfigWrite(f.off, f.width, 0xFFFFFFFF);
    a.ConfigWrite(f.off, f.width, 0);
    EXPECT_EQ(a.ConfigRead(f.off, f.width), f.expected) << "after writes, offset " << int{f.off};
  }
}

// Each case builds a fresh rig, so a BAR starts from its configured value and earlier cases leave
// nothing behind. The read keeps only the bits at or above the region's size and then forces the
// fixed low bits. With 16 MiB, 0x12345678 reads 0x12000000. For the I/O BAR, 0x0000D0FF loses its
// low 8 bits and gains bit 0, giving 0x0000D001. For the ROM BAR, 0x12345679 keeps bits 17 and up
// plus enable bit 0, giving 0x12340001. Writing all ones therefore reads back the size mask.
TEST(AdapterConfigSpace, BarsReadBackZeroBelowTheirSize) {
  struct Case {
    std::uint8_t off;
    std::uint32_t written;
    std::uint32_t read;
  };
  const std::vector<Case> cases = {
      {0x10, 0xFFFFFFFF, 0xFF000000},  // 16 MiB frame buffer
      {0x10, 0x12345678, 0x12000000},
      {0x14, 0xFFFFFFFF, 0xFFFFFF01},  // 256 I/O ports, bit 0 reads 1
      {0x14, 0x0000D0FF, 0x0000D001},
      {0x14, 0x00000000, 0x00000001},
      {0x18, 0xFFFFFFFF, 0xFFFE0000},  // 128 KiB register block
      {0x18, 0xE0031234, 0xE0020000},
      {0x30, 0xFFFFFFFF, 0xFFFE0001},  // ROM: enable bit and a 128 KiB decoder
      {0x30, 0x000DFFFE, 0x000C0000},
      {0x30, 0x12345679, 0x12340001},
      {0x1C, 0xFFFFFFFF, 0x00000000},  // unused BARs
      {0x20, 0xFFFFFFFF, 0x00000000},
  };
  for (const auto& c : cases) {
    AdapterRig rig(BaseConfig());
    rig.adapter.ConfigWrite(c.off, 4, c.written);
    EXPECT_EQ(rig.adapter.ConfigRead(c.off, 4), c.read)
        << std::hex << "offset 0x" << int{c.off} << " written 0x" << c.written;
  }
}

// Only bits 0 and 1 of the command word follow writes; every other bit keeps the configured value.
// Starting from 0x0106, writing 0 leaves 0x0104 and writing 0xFFFF gives 0x0107. A dword write
// with zero in its low half clears both bits, and the status half still reads 0. The byte write of
// 0x02 then sets only bit 1, giving 0x0106.
TEST(AdapterConfigSpace, CommandWordKeepsItsOtherBitsAndTakesOnlyIoAndMemory) {
  AdapterConfig cfg = BaseConfig();
  cfg.command = 0x0106;
  AdapterRig rig(cfg);
  auto& a = rig.adapter;
  EXPECT_EQ(a.ConfigRead(0x04, 2), 0x0106u);
  a.ConfigWrite(0x04, 2, 0x0000);
  EXPECT_EQ(a.ConfigRead(0x04, 2), 0x0104u);
  a.ConfigWrite(0x04, 2, 0xFFFF);
  EXPECT_EQ(a.ConfigRead(0x04, 2), 0x0107u);
  a.ConfigWrite(0x04, 4, 0xFFFF0000);  // status half is read-only, command bits cleared
  EXPECT_EQ(a.ConfigRead(0x04, 4), 0x00000104u);
  a.ConfigWrite(0x04, 1, 0x02);
  EXPECT_EQ(a.ConfigRead(0x04, 2), 0x0106u);
}

// Byte and word writes merge into the 32-bit register like real byte enables.
TEST(AdapterConfigSpace, NarrowWritesMergeIntoTheirWord) {
  // One write of a case, at any offset and width inside the word under test.
  struct Write {
    std::uint8_t off;
    unsigned width;
    std::uint32_t value;
  };
  struct Case {
    std::uint8_t word;
    std::vector<Write> writes;
    std::uint32_t expected;
  };
  // The case results show the merge. A word of 0xE123 at 0x1A lands in bits 16-31, and the 128 KiB
  // mask of the BAR at 0x18 clears bit 16, so it reads 0xE1220000. A later byte 0x44 at 0x1B
  // replaces only bits 24-31, giving 0x44220000. The byte at 0x31 covers only bits 8-15, all below
  // the ROM decoder's size, so the ROM word keeps the value BaseConfig gave it.
  const std::vector<Case> cases = {
      {0x18, {{0x1A, 2, 0xE123}}, 0xE1220000},
      {0x18, {{0x1A, 2, 0xE123}, {0x1B, 1, 0x44}}, 0x44220000},
      {0x18, {{0x18, 4, 0xA0000000}, {0x1A, 1, 0x07}}, 0xA0060000},
      {0x30, {{0x30, 4, 0xF0000000}, {0x30, 1, 0x01}}, 0xF0000001},
      {0x30, {{0x30, 4, 0xF0000001}, {0x32, 2, 0x1234}}, 0x12340001},
      {0x30, {{0x31, 1, 0xFF}}, 0xE0100001},
      {0x10, {{0x13, 1, 0xC8}}, 0xC8000000},
  };
  for (const auto& c : cases) {
    // A fresh rig per case, so only that case's writes have touched the word.
    AdapterRig rig(BaseConfig());
    for (const auto& w : c.writes) rig.adapter.ConfigWrite(w.off, w.width, w.value);
    EXPECT_EQ(rig.adapter.ConfigRead(c.word, 4), c.expected) << std::hex << "word 0x" << int{c.word};
  }
  // Narrow reads pick their bytes out of the stored word: from 0xA1220000 at 0x18, the word at
  // 0x1A is 0xA122, byte 0x1B is 0xA1 and byte 0x1A is 0x22.
  AdapterRig rig(BaseConfig());
  rig.adapter.ConfigWrite(0x18, 4, 0xA1220000);
  EXPECT_EQ(rig.adapter.ConfigRead(0x1A, 2), 0xA122u);
  EXPECT_EQ(rig.adapter.ConfigRead(0x1B, 1), 0xA1u);
  EXPECT_EQ(rig.adapter.ConfigRead(0x1A, 1), 0x22u);
}

// With pci_read_fails set, every read answers all ones cut to its width: 0xFF, 0xFFFF or
// 0xFFFFFFFF.
TEST(AdapterConfigSpace, FailingReadsAnswerAllOnesOfTheirWidth) {
  AdapterConfig cfg = BaseConfig();
  cfg.faults.pci_read_fails = true;
  AdapterRig rig(cfg);
  EXPECT_EQ(rig.adapter.ConfigRead(0x00, 1), 0xFFu);
  EXPECT_EQ(rig.adapter.ConfigRead(0x02, 2), 0xFFFFu);
  EXPECT_EQ(rig.adapter.ConfigRead(0x00, 4), 0xFFFFFFFFu);
}

// The ends of each span are checked on both sides. The last register dword is at RegBase+0x1FFFC
// and the last ROM byte at RomBase+0x1FFFF. The frame buffer spans 16 MiB, so FbBase+0x1000000 is
// past it.
TEST(AdapterDecoding, MemoryRegionsAnswerOnlyWithTheMemoryBit) {
  struct Case {
    std::uint32_t addr;
    Region region;
  };
  const std::vector<Case> cases = {
      {RegBase, Region::Registers},         {RegBase + 0x1FFFC, Region::Registers},
      {RomBase, Region::Rom},               {RomBase + 0x1FFFF, Region::Rom},
      {RomBase + 0x20000, Region::None},    {FbBase, Region::FrameBuffer},
      {FbBase + 0xFFFFFC, Region::FrameBuffer}, {FbBase + 0x1000000, Region::None},
      {RegBase - 4, Region::None},          {0x000C0000, Region::None},
  };
  // 0x0003 has the memory bit (bit 1) set and 0x0001 does not. With it clear, every case, in span
  // or not, must answer Region::None for both reads and writes.
  for (const std::uint16_t command : {0x0003, 0x0001}) {
    AdapterConfig cfg = BaseConfig();
    cfg.command = command;
    AdapterRig rig(cfg);
    for (const auto& c : cases) {
      std::uint32_t v = 0;
      const Region expected = (command & 2) ? c.region : Region::None;
      EXPECT_EQ(rig.adapter.MemRead(c.addr, 1, v), expected) << std::hex << c.addr;
      EXPECT_EQ(rig.adapter.MemWrite(c.addr, 1, 0), expected) << std::hex << c.addr;
    }
  }
}

// The memory bit is changed by config writes after construction; the very next MemRead must follow
// it, and the enabled read returns the stored register value.
TEST(AdapterDecoding, SwitchingTheMemoryBitOnAndOffTakesEffectAtOnce) {
  AdapterConfig cfg = BaseConfig();
  cfg.registers[0x100] = 0xCAFEF00D;
  AdapterRig rig(cfg);
  std::uint32_t v = 0;
  rig.adapter.ConfigWrite(0x04, 2, 0x0001);
  EXPECT_EQ(rig.adapter.MemRead(RegBase + 0x100, 4, v), Region::None);
  rig.adapter.ConfigWrite(0x04, 2, 0x0003);
  EXPECT_EQ(rig.adapter.MemRead(RegBase + 0x100, 4, v), Region::Registers);
  EXPECT_EQ(v, 0xCAFEF00Du);
}

TEST(AdapterDecoding, FrameBufferReadsZeroAndDropsWrites) {
  AdapterRig rig(BaseConfig());
  EXPECT_EQ(rig.adapter.MemWrite(FbBase + 0x40, 4, 0x12345678), Region::FrameBuffer);
  // v is preset to all ones so a read that left v untouched cannot pass as a read of zero.
  std::uint32_t v = 0xFFFFFFFF;
  EXPECT_EQ(rig.adapter.MemRead(FbBase + 0x40, 4, v), Region::FrameBuffer);
  EXPECT_EQ(v, 0u);
}

// Moving BAR2 (offset 0x18) takes the whole register block along. The old address stops decoding,
// and the same register offset 0x10 answers at the new base.
TEST(AdapterDecoding, MovingABarMovesWhatItDecodes) {
  AdapterConfig cfg = BaseConfig();
  cfg.registers[0x10] = 0x600DF00D;
  AdapterRig rig(cfg);
  rig.adapter.ConfigWrite(0x18, 4, 0xF1000000);
  std::uint32_t v = 0;
  EXPECT_EQ(rig.adapter.MemRead(RegBase + 0x10, 4, v), Region::None);
  EXPECT_EQ(rig.adapter.MemRead(0xF1000010, 4, v), Region::Registers);
  EXPECT_EQ(v, 0x600DF00Du);
}

// IoRead32 returns whether the port was decoded and, if so, the dword read from that port. The
// register at IoBase+0xE0 holds prvid at bits 16-19, so prvid 5 reads 0x00050000. Reading from
// 0xE2 shifts that byte down to bits 0-7, giving 0x0000000A. The port is not decoded without the
// I/O bit (command 0x0002) or at offset 0x1E0, past the 256 ports.
TEST(AdapterDecoding, IoRegisterCarriesPrvidOnlyWithTheIoBit) {
  struct Case {
    std::uint16_t command;
    std::uint8_t prvid;
    std::uint16_t port;
    bool decoded;
    std::uint32_t value;
  };
  const std::vector<Case> cases = {
      {0x0003, 0x5, IoBase + 0xE0, true, 0x00050000},
      {0x0003, 0xF, IoBase + 0xE0, true, 0x000F0000},
      {0x0003, 0x0, IoBase + 0xE0, true, 0x00000000},
      {0x0003, 0xA, IoBase + 0xE2, true, 0x0000000A},  // the byte at 0xE2 is bits 16-23
      {0x0003, 0xA, IoBase + 0x00, true, 0x00000000},
      {0x0002, 0x5, IoBase + 0xE0, false, 0},
      {0x0003, 0x5, IoBase + 0x1E0, false, 0},
  };
  for (const auto& c : cases) {
    AdapterConfig cfg = BaseConfig();
    cfg.command = c.command;
    cfg.prvid = c.prvid;
    AdapterRig rig(cfg);
    std::uint32_t v = 0xDEADBEEF;
    // ASSERT stops the test here, since a value check after a wrong decode result would say
    // nothing.
    ASSERT_EQ(rig.adapter.IoRead32(c.port, v), c.decoded) << std::hex << c.port;
    if (c.decoded) {
      EXPECT_EQ(v, c.value) << std::hex << c.port;
    }
  }
  // A config write of 0xB800 to the I/O BAR moves every port: offset 0xE0 now answers at 0xB8E0,
  // and the old port does not.
  AdapterRig rig(BaseConfig());
  rig.adapter.ConfigWrite(0x14, 4, 0xB800);
  std::uint32_t v = 0;
  EXPECT_FALSE(rig.adapter.IoRead32(IoBase + 0xE0, v));
  EXPECT_TRUE(rig.adapter.IoRead32(0xB8E0, v));
}

}  // namespace
}  // namespace bbflash::sim::testing
