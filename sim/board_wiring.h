#pragma once
// The lines between the display chip's ROM interface and the flash part's pins.
//
// Within each 64 KiB block, physical address line k (bit k of the window
// offset the chip drives) carries the part's logical address bit A[k], and
// physical data line j carries the part's logical data bit D[j]; address bits
// 16 and up pass straight. The straight board has A[k] = k and D[j] = j.

#include <array>
#include <cstdint>

#include "sim/machine_config.h"

namespace bbflash::sim {

class BoardWiring {
 public:
  using AddressLines = std::array<std::uint8_t, 16>;
  using DataLines = std::array<std::uint8_t, 8>;

  BoardWiring(const AddressLines& address_lines, const DataLines& data_lines);
  [[nodiscard]] static BoardWiring For(Wiring wiring);

  // Window offset -> the address on the part's pins.
  [[nodiscard]] std::uint32_t PartAddress(std::uint32_t offset) const {
    return (offset & ~0xFFFFu) | address_low_[offset & 0xFFu] | address_high_[(offset >> 8) & 0xFFu];
  }
  // The lines of an offset's low byte alone: PartAddress(offset) is
  // PartAddress(offset & ~0xFF) | LowLines(offset & 0xFF).
  [[nodiscard]] std::uint32_t LowLines(std::uint32_t low_byte) const { return address_low_[low_byte & 0xFFu]; }
  // Byte the chip drives -> the byte on the part's data pins.
  [[nodiscard]] std::uint8_t PartData(std::uint8_t chip) const { return part_data_[chip]; }
  // Byte on the part's data pins -> the byte the chip sees.
  [[nodiscard]] std::uint8_t LogicalData(std::uint8_t part) const { return logical_data_[part]; }

 private:
  // The line tables, worked out once for every value of a byte: where the
  // low and the high byte of a window offset's low 16 bits arrive, and each
  // data byte both ways.
  std::array<std::uint16_t, 256> address_low_{};
  std::array<std::uint16_t, 256> address_high_{};
  std::array<std::uint8_t, 256> part_data_{};
  std::array<std::uint8_t, 256> logical_data_{};
};

// The permuted board's line tables.
inline constexpr BoardWiring::AddressLines PermutedAddressLines = {1, 2,  3,  4,  5, 6,  7,  12,
                                                                  14, 13, 0, 8, 15, 10, 11, 9};
inline constexpr BoardWiring::DataLines PermutedDataLines = {0, 1, 2, 4, 5, 6, 7, 3};

}  // namespace bbflash::sim
