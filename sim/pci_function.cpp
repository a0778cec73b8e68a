/*
 * Decodes one memory access for this function alone: RangeAt fetches the function's current spans
 * and takes the first that holds the address, and MemRead and MemWrite hand the offset into that
 * span to RangeRead or RangeWrite.
 */
#include "sim/pci_function.h"

namespace bbflash::sim {

// The returned pointer points into `ranges`, so the caller's vector must outlive its use.
const MemRange* PciFunction::RangeAt(std::uint32_t addr, std::vector<MemRange>& ranges) const {
  MemRanges(ranges);
  for (const MemRange& r : ranges) {
    // Subtracting first keeps a span that ends at the top of the 32-bit space from wrapping.
    if (addr >= r.base && addr - r.base < r.size) return &r;
  }
  return nullptr;
}

Region PciFunction::MemRead(std::uint32_t addr, unsigned width, std::uint32_t& value) {
  std::vector<MemRange> ranges;
  const MemRange* r = RangeAt(addr, ranges);
  if (r == nullptr) return Region::None;
  value = RangeRead(r->region, addr - r->base, width);
  return r->region;
}

Region PciFunction::MemWrite(std::uint32_t addr, unsigned width, std::uint32_t value) {
  std::vector<MemRange> ranges;
  const MemRange* r = RangeAt(addr, ranges);
  if (r == nullptr) return Region::None;
  RangeWrite(r->region, addr - r->base, width, value);
  return r->region;
}

}  // namespace bbflash::sim
