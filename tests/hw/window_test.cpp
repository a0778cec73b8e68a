#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "hw/window.h"

namespace bbflash::hw {
namespace {

// The hardware form of a window is a plain volatile pointer: reads and writes
// land in memory at the given offset and width.
TEST(MmioWindow, ReadsAndWritesMemoryAtItsWidth) {
  alignas(4) std::array<std::uint8_t, 16> mem{};
  BasicWindow<MmioAccess> w(MmioAccess(mem.data()));
  ASSERT_TRUE(w.valid());
  w.Write32(4, 0x11223344u);
  w.Write8(9, 0xAB);
  EXPECT_EQ(mem[4], 0x44);
  EXPECT_EQ(mem[7], 0x11);
  EXPECT_EQ(w.Read8(9), 0xAB);
  EXPECT_EQ(w.Read32(4), 0x11223344u);
  EXPECT_FALSE(BasicWindow<MmioAccess>().valid());
}

}  // namespace
}  // namespace bbflash::hw
