/*
 * Keeps a 256-byte little-endian configuration space, filled once from a PlainPciConfig; reads
 * assemble its bytes, and writes change only the writable bits of the command word, byte by byte.
 */
#include "sim/plain_pci_function.h"

namespace bbflash::sim {
namespace {

// Stores the low `width` bytes of v little-endian from off, so class_code fills 0x09-0x0B.
void Put(std::array<std::uint8_t, 256>& s, unsigned off, unsigned width, std::uint32_t v) {
  for (unsigned i = 0; i < width; ++i) s[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

PlainPciFunction::PlainPciFunction(const PlainPciConfig& cfg) {
  Put(space_, 0x00, 2, cfg.vendor_id);
  Put(space_, 0x02, 2, cfg.device_id);
  Put(space_, 0x04, 2, cfg.command);
  Put(space_, 0x08, 1, cfg.revision);
  Put(space_, 0x09, 3, cfg.class_code);
  Put(space_, 0x2C, 4, cfg.subsystem);
}

std::uint32_t PlainPciFunction::ConfigRead(std::uint8_t off, unsigned width) {
  std::uint32_t v = 0;
  // Bytes past 0xFF read as 0: a 4-byte read at 0xFE returns only two bytes.
  for (unsigned i = 0; i < width && off + i < space_.size(); ++i) v |= std::uint32_t{space_[off + i]} << (8 * i);
  return v;
}

void PlainPciFunction::ConfigWrite(std::uint8_t off, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned at = off + i;
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (at == 0x04 || at == 0x05) {
      // This byte's slice of CommandWritable (0xFF at 0x04, 0x07 at 0x05); bits outside it keep
      // their old value.
      const auto mask = static_cast<std::uint8_t>(CommandWritable >> (8 * (at - 0x04)));
      space_[at] = static_cast<std::uint8_t>((space_[at] & ~mask) | (byte & mask));
    }
    // Everything else of this function is read-only.
  }
}

}  // namespace bbflash::sim
