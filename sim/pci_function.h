#pragma once
// A PCI function on the simulated bus: its configuration space and whatever
// memory and I/O it decodes.

#include <cstdint>
#include <vector>

namespace bbflash::sim {

// What a memory access reached, for costs and the trace.
enum class Region { None, FrameBuffer, Registers, Rom };

// A span of memory a function decodes, and what it reaches there.
struct MemRange {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  Region region = Region::None;
};

class PciFunction {
 public:
  virtual ~PciFunction() = default;

  // Reads and writes of 1, 2 or 4 bytes at any offset the width allows;
  // read-only fields ignore writes and BAR bits below a region's size read 0.
  virtual std::uint32_t ConfigRead(std::uint8_t off, unsigned width) = 0;
  virtual void ConfigWrite(std::uint8_t off, unsigned width, std::uint32_t value) = 0;

  // Memory decoding. MemRanges appends the spans the function decodes now, in
  // the order it claims an address (a span listed first wins where two
  // overlap); what it decodes changes only through ConfigWrite, so the bus
  // may keep the list until the next configuration write. RangeRead and
  // RangeWrite are an access `offset` bytes into a span of that region.
  virtual void MemRanges(std::vector<MemRange>& out) const { (void)out; }
  virtual std::uint32_t RangeRead(Region region, std::uint32_t offset, unsigned width) {
    (void)region, (void)offset, (void)width;
    return 0xFFFFFFFFu;
  }
  virtual void RangeWrite(Region region, std::uint32_t offset, unsigned width, std::uint32_t value) {
    (void)region, (void)offset, (void)width, (void)value;
  }

  // One access at `addr`, decoded by this function alone: the region it
  // reached (Region::None when it does not decode the address).
  Region MemRead(std::uint32_t addr, unsigned width, std::uint32_t& value);
  Region MemWrite(std::uint32_t addr, unsigned width, std::uint32_t value);

  // I/O decoding (32-bit reads only are used): false when not decoded here.
  virtual bool IoRead32(std::uint16_t port, std::uint32_t& value) {
    (void)port, (void)value;
    return false;
  }

 private:
  const MemRange* RangeAt(std::uint32_t addr, std::vector<MemRange>& ranges) const;
};

}  // namespace bbflash::sim
