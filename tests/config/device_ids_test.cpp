// The chosen device IDs keep the relations the built-in table relies on, and
// the first-match scan over the built-in table picks the intended entries.

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/builtin_config.h"
#include "config/device_ids.h"
#include "config_test_util.h"

namespace bbflash::config {
namespace {

// A half-open range of device IDs, from base up to but not including base + count. The sum is
// taken in 32 bits, so a block that reaches past 0xFFFF does not wrap to 0.
struct Block {
  const char* name;
  std::uint16_t base;
  std::uint32_t count;  // a power of two
  [[nodiscard]] bool Contains(std::uint32_t id) const { return id >= base && id < base + count; }
  [[nodiscard]] bool Contains(const Block& b) const {
    // True when b lies wholly inside this block, with both ends included, so a block contains
    // itself. The test uses it to check that a narrower block sits inside a wider one.
    return b.base >= base && b.base + b.count <= base + count;
  }
  [[nodiscard]] bool Overlaps(const Block& b) const {
    // Half-open overlap test: blocks that only touch do not overlap. For example, base 0x10 with
    // count 16 and base 0x20 with count 4 give 0x20 < 0x20, which is false.
    return b.base < base + count && base < b.base + b.count;
  }
};

// A base is a multiple of its count when its low log2(count) bits are zero, and only then can one
// id/mask pair, as FirstMatch tests it, cover the whole block. For example, count 16 needs the low
// four bits clear, so 0x120 passes and 0x124 fails.
TEST(DeviceIds, BlockBasesHaveTheirLowBitsClear) {
  const Block blocks[] = {
      {"DevB", DevB, 16},  {"DevD", DevD, 16},  {"DevF", DevF, 16},  {"DevN", DevN, 16},
      {"DevH", DevH, 256}, {"DevI", DevI, 256}, {"DevJ", DevJ, 256}, {"DevK", DevK, 256},
      {"DevC2", DevC2, 4}, {"DevE2", DevE2, 4}, {"DevM1", DevM1, 4}, {"DevM2", DevM2, 2},
  };
  for (const Block& b : blocks) {
    // b.count - 1 is the mask of those low bits; a nonzero result names the failing block.
    EXPECT_EQ(b.base & (b.count - 1), 0u) << b.name;
  }
}

TEST(DeviceIds, ContainmentsHoldAndNothingElseOverlaps) {
  const Block d{"DevD", DevD, 16};
  const Block c2x4{"DevC2/4", DevC2, 4};
  const Block f{"DevF", DevF, 16};
  const Block e2x4{"DevE2/4", DevE2, 4};
  const Block n{"DevN", DevN, 16};
  const Block b{"DevB", DevB, 16};

  // DevC1, DevC2 and DevG all lie in DevD's block. The 4-wide block at DevC2 holds DevG but not
  // DevC1, so a mask covering that narrower block does not catch DevC1.
  EXPECT_TRUE(d.Contains(DevC1));
  EXPECT_TRUE(d.Contains(DevC2));
  EXPECT_TRUE(d.Contains(DevG));
  EXPECT_TRUE(d.Contains(c2x4));
  EXPECT_TRUE(c2x4.Contains(DevG));
  EXPECT_FALSE(c2x4.Contains(DevC1));

  // The same holds inside DevF's block: the 4-wide block at DevE2 leaves out both DevE1 and DevL2.
  EXPECT_TRUE(f.Contains(DevE1));
  EXPECT_TRUE(f.Contains(DevE2));
  EXPECT_TRUE(f.Contains(DevL2));
  EXPECT_TRUE(f.Contains(e2x4));
  EXPECT_FALSE(e2x4.Contains(DevE1));
  EXPECT_FALSE(e2x4.Contains(DevL2));

  EXPECT_TRUE(n.Contains(DevL1));

  // The two HDCP IDs are DevC1 and DevE1, in that order. IsHdcpDevice accepts exactly those single
  // IDs and not DevC2 or DevE2.
  EXPECT_TRUE(b.Contains(Qv20DeviceId));
  EXPECT_EQ(HdcpDeviceIds[0], DevC1);
  EXPECT_EQ(HdcpDeviceIds[1], DevE1);
  EXPECT_TRUE(IsHdcpDevice(DevC1));
  EXPECT_TRUE(IsHdcpDevice(DevE1));
  EXPECT_FALSE(IsHdcpDevice(DevC2));
  EXPECT_FALSE(IsHdcpDevice(DevE2));

  // The outermost ranges: every other ID and block lies in exactly one of them
  // (checked above) or stands alone; no two of these overlap.
  const std::vector<Block> top = {
      {"DevA", DevA, 1},   {"DevB", DevB, 16},  {"DevD", DevD, 16},  {"DevF", DevF, 16},
      {"DevH", DevH, 256}, {"DevI", DevI, 256}, {"DevJ", DevJ, 256}, {"DevK", DevK, 256},
      {"DevN", DevN, 16},  {"DevM1", DevM1, 4}, {"DevM2", DevM2, 2},
  };
  // Each unordered pair is tested once because j starts past i, and a failure names both blocks.
  for (std::size_t i = 0; i < top.size(); ++i) {
    for (std::size_t j = i + 1; j < top.size(); ++j) {
      EXPECT_FALSE(top[i].Overlaps(top[j])) << top[i].name << " / " << top[j].name;
    }
  }
  // The single IDs that are not inside a block of their own family are distinct.
  const std::uint16_t singles[] = {DevC1, DevC2, DevG, DevE1, DevE2, DevL1, DevL2};
  for (std::size_t i = 0; i < std::size(singles); ++i) {
    for (std::size_t j = i + 1; j < std::size(singles); ++j) {
      EXPECT_NE(singles[i], singles[j]);
    }
  }
  // DevL2 is not in the block of DevN, DevL1 not in the block of DevF.
  EXPECT_FALSE(n.Contains(DevL2));
  EXPECT_FALSE(f.Contains(DevL1));
}

// Indices are positions in the parsed built-in table; in these cases the serial entries come
// before the parallel ones. FirstMatch returns the lowest matching index, so an entry for a single
// ID must come before any wider entry that its ID also matches, or the wider entry would be
// returned. The last two cases expect no match: no serial entry covers DevH, and no parallel entry
// covers DevD+15.
TEST(DeviceIds, FirstMatchOverTheBuiltinTableGivesSingleIdsTheirOwnEntry) {
  const ConfigTables t = testing::Parse(BuiltinConfigText());
  struct Case {
    const char* name;
    std::uint16_t id;
    bool serial;
    int entry;
  };
  const Case cases[] = {
      {"serial DevA", DevA, true, 0},       {"parallel DevA", DevA, false, 13},
      {"serial DevB+5", DevB + 5, true, 1}, {"parallel QV20", Qv20DeviceId, false, 14},
      {"serial DevC1", DevC1, true, 2},     {"parallel DevC1", DevC1, false, 9},
      {"serial DevC2", DevC2, true, 3},     {"parallel DevC2", DevC2, false, 11},
      {"serial DevG", DevG, true, 4},       {"parallel DevG", DevG, false, 8},
      {"serial DevE1", DevE1, true, 5},     {"parallel DevE1", DevE1, false, 10},
      {"serial DevE2", DevE2, true, 6},     {"parallel DevE2", DevE2, false, 12},
      {"serial DevL2", DevL2, true, 7},     {"parallel DevL2", DevL2, false, 20},
      {"parallel DevH+0x42", DevH + 0x42, false, 15},
      {"parallel DevI", DevI, false, 16},   {"parallel DevJ+0xFF", DevJ + 0xFF, false, 17},
      {"parallel DevK", DevK, false, 18},   {"parallel DevL1", DevL1, false, 19},
      {"parallel DevM1+3", DevM1 + 3, false, 21}, {"parallel DevM2+1", DevM2 + 1, false, 22},
      {"parallel DevN+15", DevN + 15, false, 23},
      {"serial DevH", DevH, true, -1},      {"parallel DevD+15", DevD + 15, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::FirstMatch(t, c.id, c.serial), c.entry) << c.name;
  }
}

}  // namespace
}  // namespace bbflash::config
