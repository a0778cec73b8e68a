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

// Chip line k (window offset bit k) arrives at the part as address bit A[k].
std::uint32_t BoardWiring::PartAddress(std::uint32_t offset) const {
  std::uint32_t addr = offset & ~0xFFFFu;
  for (unsigned k = 0; k < address_lines_.size(); ++k) {
    if ((offset >> k) & 1u) addr |= 1u << address_lines_[k];
  }
  return addr;
}

// Chip data line j arrives at the part as data bit D[j].
std::uint8_t BoardWiring::PartData(std::uint8_t chip) const {
  unsigned out = 0;
  for (unsigned j = 0; j < data_lines_.size(); ++j) {
    if ((chip >> j) & 1u) out |= 1u << data_lines_[j];
  }
  return static_cast<std::uint8_t>(out);
}

std::uint8_t BoardWiring::LogicalData(std::uint8_t part) const {
  unsigned out = 0;
  for (unsigned j = 0; j < data_lines_.size(); ++j) {
    if ((part >> data_lines_[j]) & 1u) out |= 1u << j;
  }
  return static_cast<std::uint8_t>(out);
}

}  // namespace bbflash::sim
