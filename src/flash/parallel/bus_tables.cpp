/*
 * Fills the lookup tables that turn logical address and data bytes into the board's physical line
 * patterns and back, either unchanged or through the bit permutation that the two mask arrays
 * give.
 */
#include "flash/parallel/bus_tables.h"

namespace bbflash::flash {
namespace {

// Logical bit carried by each physical line of the permuted wiring, as one-bit
// masks: element k belongs to physical address line k (data line k).
constexpr std::array<std::uint16_t, 16> AddrMasks = {
    0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080, 0x1000,
    0x4000, 0x2000, 0x0001, 0x0100, 0x8000, 0x0400, 0x0800, 0x0200};
constexpr std::array<std::uint8_t, 8> DataMasks = {0x01, 0x02, 0x04, 0x10, 0x20, 0x40, 0x80, 0x08};

// Sets physical bit k for each mask k that the logical value contains; logical 0x0001 matches
// AddrMasks[10], so it becomes 0x0400.
std::uint16_t PhysicalLines(std::uint32_t logical) {
  std::uint32_t phys = 0;
  for (std::size_t k = 0; k < AddrMasks.size(); ++k) {
    if ((AddrMasks[k] & logical) != 0) phys |= 1u << k;
  }
  return static_cast<std::uint16_t>(phys);
}

}  // namespace

void BuildBusTables(BusTables& tables, int permuted) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    if (permuted == 0) {
      tables.addr_hi[i] = static_cast<std::uint16_t>(i << 8);
      tables.addr_lo[i] = static_cast<std::uint16_t>(i);
      tables.data_out[i] = static_cast<std::uint8_t>(i);
      tables.data_in[i] = static_cast<std::uint8_t>(i);
      continue;
    }
    tables.addr_lo[i] = PhysicalLines(i);
    tables.addr_hi[i] = PhysicalLines(i << 8);
    std::uint32_t out = 0;
    std::uint32_t in = 0;
    // data_out maps logical bits to physical lines and data_in maps them back, so the two tables
    // undo each other: 0x08 goes out as 0x80, and 0x80 reads in as 0x08.
    for (std::size_t j = 0; j < DataMasks.size(); ++j) {
      if ((DataMasks[j] & i) != 0) out |= 1u << j;
      if ((i & (1u << j)) != 0) in |= DataMasks[j];
    }
    tables.data_out[i] = static_cast<std::uint8_t>(out);
    tables.data_in[i] = static_cast<std::uint8_t>(in);
  }
}

}  // namespace bbflash::flash
