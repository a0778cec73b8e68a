#pragma once
// A PCI function that only has a configuration space: IDs, class, revision and
// subsystem read-only, the command word writable, nothing decoded.

#include <array>
#include <cstdint>

#include "sim/machine_config.h"
#include "sim/pci_function.h"

namespace bbflash::sim {

class PlainPciFunction final : public PciFunction {
 public:
  explicit PlainPciFunction(const PlainPciConfig& cfg);

  std::uint32_t ConfigRead(std::uint8_t off, unsigned width) override;
  void ConfigWrite(std::uint8_t off, unsigned width, std::uint32_t value) override;

  // Bits of the command word that writes change (I/O, memory, bus master and
  // the other standard control bits).
  static constexpr std::uint16_t CommandWritable = 0x07FF;

 private:
  std::array<std::uint8_t, 256> space_{};
};

}  // namespace bbflash::sim
