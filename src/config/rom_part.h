#pragma once
// One flash part of the configuration.

#include <array>
#include <cstdint>

namespace bbflash::config {

inline constexpr std::size_t MaxRomParts = 256;

struct RomPart {
  std::uint16_t id = 0;  // device code << 8 | maker code; 0 for serial parts
  std::array<char, 16> part_no{};
  std::uint32_t size = 0;
  std::int32_t seg_size = 0;  // page size; 0 = byte program after chip erase
};

}  // namespace bbflash::config
