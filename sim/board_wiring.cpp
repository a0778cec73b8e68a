#include "sim/board_wiring.h"

namespace bbflash::sim {

BoardWiring BoardWiring::For(Wiring wiring) {
  if (wiring == Wiring::Permuted) return BoardWiring(PermutedAddressLines, PermutedDataLines);
  AddressLines address{};
  DataLines data{};
  for (std::uint8_t k = 0; k < address.size(); ++k) address[k] = k;
  for (std::uint8_t j = 0; j < data.size(); ++j) data[j] = j;
  return BoardWiring(address, data);
}

// Chip line k (window offset bit k) arrives at the part as address bit A[k];
// chip data line j arrives at the part as data bit D[j].
BoardWiring::BoardWiring(const AddressLines& address_lines, const DataLines& data_lines) {
  for (unsigned v = 0; v < 256; ++v) {
    unsigned low = 0;
    unsigned high = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if ((v >> k) & 1u) {
        low |= 1u << address_lines[k];
        high |= 1u << address_lines[k + 8];
      }
    }
    address_low_[v] = static_cast<std::uint16_t>(low);
    address_high_[v] = static_cast<std::uint16_t>(high);
    unsigned to_part = 0;
    unsigned to_chip = 0;
    for (unsigned j = 0; j < data_lines.size(); ++j) {
      if ((v >> j) & 1u) to_part |= 1u << data_lines[j];
      if ((v >> data_lines[j]) & 1u) to_chip |= 1u << j;
    }
    part_data_[v] = static_cast<std::uint8_t>(to_part);
    logical_data_[v] = static_cast<std::uint8_t>(to_chip);
  }
}

}  // namespace bbflash::sim
