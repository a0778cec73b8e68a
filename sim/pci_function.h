#pragma once
// A PCI function on the simulated bus: its configuration space and whatever
// memory and I/O it decodes.

#include <cstdint>
#include <string_view>

namespace bbflash::sim {

// What a memory access reached, for costs and the trace.
enum class Region { None, FrameBuffer, Registers, Rom };

class PciFunction {
 public:
  virtual ~PciFunction() = default;

  // Reads and writes of 1, 2 or 4 bytes at any offset the width allows;
  // read-only fields ignore writes and BAR bits below a region's size read 0.
  virtual std::uint32_t ConfigRead(std::uint8_t off, unsigned width) = 0;
  virtual void ConfigWrite(std::uint8_t off, unsigned width, std::uint32_t value) = 0;

  // Memory decoding: return Region::None when this function does not decode
  // the address (decoding also depends on the memory-space bit).
  virtual Region MemRead(std::uint32_t addr, unsigned width, std::uint32_t& value) {
    (void)addr, (void)width, (void)value;
    return Region::None;
  }
  virtual Region MemWrite(std::uint32_t addr, unsigned width, std::uint32_t value) {
    (void)addr, (void)width, (void)value;
    return Region::None;
  }

  // I/O decoding (32-bit reads only are used): false when not decoded here.
  virtual bool IoRead32(std::uint16_t port, std::uint32_t& value) {
    (void)port, (void)value;
    return false;
  }
};

}  // namespace bbflash::sim
