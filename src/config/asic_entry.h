#pragma once
// One display-chip definition of the configuration: how to recognise the chip
// by its PCI device ID and how to open and close its ROM for writing.

#include <array>
#include <cstdint>

namespace bbflash::config {

inline constexpr std::size_t MaxAsicEntries = 32;
inline constexpr std::size_t MaxInitRows = 16;
inline constexpr std::size_t MaxEndRows = 16;
inline constexpr std::size_t MaxWriteRows = 8;

// Register rows held column by column: row n is element n of each array.
template <std::size_t N>
struct RegRows {
  std::array<std::uint16_t, N> reg_offset{};
  std::array<std::uint32_t, N> reg_and{};
  std::array<std::uint32_t, N> reg_or{};
};

struct InitRows : RegRows<MaxInitRows> {
  std::array<std::uint32_t, MaxInitRows> saved{};  // value found at open; SetupAccess only
  std::array<std::uint32_t, MaxInitRows> reg_and2{};
  std::array<std::uint32_t, MaxInitRows> reg_or2{};
};

struct AsicEntry {
  std::array<char, 9> keyword{};  // as written, at most 8 characters, NUL-terminated
  std::uint16_t id = 0;           // already ANDed with id_mask
  std::uint16_t id_mask = 0;
  std::array<char, 16> chip_type{};
  std::uint16_t flash_bit_reg = 0;  // 0xFFFF: no presence test
  std::uint32_t flash_bit_mask = 0;
  std::uint32_t flash_bit_val = 0;
  std::uint16_t n_init_reg = 0;
  std::uint16_t n_end_reg = 0;
  std::uint16_t n_wr_en = 0;
  std::uint16_t n_wr_dis = 0;
  InitRows init_reg;
  RegRows<MaxEndRows> end_reg;
  RegRows<MaxWriteRows> wr_en;
  RegRows<MaxWriteRows> wr_dis;
};

}  // namespace bbflash::config
