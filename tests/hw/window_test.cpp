#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// A traced hardware window: each access is made, then told to the observer
// with its physical address, width and value.
TEST(MmioWindow, AnObserverIsToldEveryAccessAfterItIsMade) {
  struct Seen : WindowObserver {
    std::vector<std::string> lines;
    std::array<std::uint8_t, 16>* mem = nullptr;
    void WindowRead(std::uint32_t phys, unsigned width, std::uint32_t value) override {
      lines.push_back("r " + std::to_string(phys) + " " + std::to_string(width) + " " + std::to_string(value));
    }
    void WindowWrite(std::uint32_t phys, unsigned width, std::uint32_t value) override {
      // The store has already landed when the observer hears of it.
      lines.push_back("w " + std::to_string(phys) + " " + std::to_string(width) + " " + std::to_string(value) +
                      " " + std::to_string((*mem)[phys - 1000]));
    }
  };
  alignas(4) std::array<std::uint8_t, 16> mem{};
  Seen seen;
  seen.mem = &mem;
  BasicWindow<MmioAccess> w(MmioAccess(mem.data(), &seen, 1000));
  w.Write8(3, 0x7F);
  EXPECT_EQ(w.Read8(3), 0x7F);
  w.Write32(8, 0x01020304u);
  EXPECT_EQ(w.Read32(8), 0x01020304u);
  const std::vector<std::string> expected = {"w 1003 1 127 127", "r 1003 1 127", "w 1008 4 16909060 4",
                                             "r 1008 4 16909060"};
  EXPECT_EQ(seen.lines, expected);
}

}  // namespace
}  // namespace bbflash::hw
