#pragma once
// Translation tables between the flash part's logical address and data lines
// and the ROM window, for boards whose ROM lines are wired in another order
// (flash/parallel/bus_tables.h builds them).

#include <array>
#include <cstdint>

namespace bbflash {

struct BusTables {
  std::array<std::uint16_t, 256> addr_hi{};
  std::array<std::uint16_t, 256> addr_lo{};
  std::array<std::uint8_t, 256> data_out{};
  std::array<std::uint8_t, 256> data_in{};
};

// Window offset that presents logical offset a to the part.
[[nodiscard]] inline std::uint32_t PhysAddr(const BusTables& t, std::uint32_t a) {
  return t.addr_hi[(a >> 8) & 0xFF] | t.addr_lo[a & 0xFF] | (a & ~0xFFFFu);
}

}  // namespace bbflash
