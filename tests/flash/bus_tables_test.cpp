/*
 * Checks the translation tables that BuildBusTables fills: flag 0 gives the identity and flag 1 a
 * permutation. PhysAddr turns a logical offset into a window offset, data_out turns a byte sent to
 * the part into its wire form, and data_in turns it back. The tests pin worked values, check that
 * the permutation is one to one inside each 64 KB block, and check that a rebuild replaces every
 * entry.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "flash/parallel/bus_tables.h"

namespace bbflash::flash {
namespace {

// Returns the tables by value, so each test starts from a fresh build made with the given flag.
BusTables Build(int permuted) {
  BusTables t;
  BuildBusTables(t, permuted);
  return t;
}

TEST(BusTables, IdentityPassesEveryOffsetAndByte) {
  const BusTables t = Build(0);
  for (std::uint32_t a : {0x0000u, 0x0001u, 0x2AAAu, 0x5555u, 0xFFFFu, 0x12345u, 0x1FFFFu}) {
    EXPECT_EQ(PhysAddr(t, a), a);
  }
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(t.data_out[b], b);
    EXPECT_EQ(t.data_in[b], b);
  }
}

TEST(BusTables, PermutedWorkedOffsets) {
  const BusTables t = Build(1);
  struct Case {
    std::uint32_t logical, physical;
  };
  const Case cases[] = {{0x5555, 0x2DAA}, {0x2AAA, 0xC255}, {0x0000, 0x0000}, {0x0001, 0x0400},
                        {0xAAAA, 0xD255}, {0xFFFF, 0xFFFF}, {0xFFFE, 0xFBFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(PhysAddr(t, c.logical), c.physical) << std::hex << c.logical;
  }
}

TEST(BusTables, PermutedWorkedBytes) {
  const BusTables t = Build(1);
  struct Case {
    std::uint8_t logical, physical;
  };
  const Case cases[] = {{0xAA, 0xD2}, {0x55, 0x2D}, {0x90, 0x48}, {0xF0, 0x78}};
  for (const Case& c : cases) {
    EXPECT_EQ(t.data_out[c.logical], c.physical) << std::hex << int{c.logical};
    // data_in is indexed by the physical byte, so each row also checks the reverse direction.
    EXPECT_EQ(t.data_in[c.physical], c.logical) << std::hex << int{c.physical};
  }
}

// data_in undoes data_out for every byte, and PhysAddr maps each 64 KB block
// onto itself one to one, with bits 16 and up passing unchanged.
TEST(BusTables, PermutedIsOneToOneAndBlockLocal) {
  const BusTables t = Build(1);
  for (unsigned b = 0; b < 256; ++b) EXPECT_EQ(t.data_in[t.data_out[b]], b);
  std::vector<bool> seen(0x10000, false);
  for (std::uint32_t a = 0; a < 0x10000; ++a) {
    const std::uint32_t p = PhysAddr(t, a);
    ASSERT_LT(p, 0x10000u);
    EXPECT_FALSE(seen[p]) << std::hex << a;
    seen[p] = true;
  }
  // Bits 16 and up carry over, so 0x12345 maps to 0x10000 plus the mapping of 0x2345. The next
  // check shows that this low offset really moves.
  EXPECT_EQ(PhysAddr(t, 0x12345), 0x10000u | PhysAddr(t, 0x2345));
  EXPECT_NE(PhysAddr(t, 0x2345), 0x2345u);
}

// A rebuild replaces every entry: identity after permuted is identity again.
TEST(BusTables, RebuildOverwritesAll) {
  BusTables t;
  // Building permuted first means any entry the identity build skipped would still differ from a
  // fresh identity build.
  BuildBusTables(t, 1);
  BuildBusTables(t, 0);
  const BusTables id = Build(0);
  EXPECT_EQ(t.addr_hi, id.addr_hi);
  EXPECT_EQ(t.addr_lo, id.addr_lo);
  EXPECT_EQ(t.data_out, id.data_out);
  EXPECT_EQ(t.data_in, id.data_in);
}

}  // namespace
}  // namespace bbflash::flash
