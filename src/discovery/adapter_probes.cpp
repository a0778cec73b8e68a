// The small per-adapter probes: ROM-type strap, active adapter, chip revision.

#include <cstdint>

#include "config/device_ids.h"
#include "discovery/scan.h"
#include "hw/pci_config.h"

namespace bbflash::discovery {
namespace {

using namespace hw::pci;  // configuration offsets and command bits
constexpr std::uint32_t StrapByte = 0xE6;      // high nibble: romid
constexpr std::uint32_t StrapRegister = 0xE4;  // bits 20-23: romid
constexpr std::uint16_t RevisionPort = 0xE0;

}  // namespace

// Reads the strap through the register block, switching memory decoding on just for the read when
// it was off, and putting the command word back afterwards.
std::uint8_t ReadRomId(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn) {
  const std::uint16_t cmd = hw.PciReadWord(bn, dn, Command);
  const bool switched_on = (cmd & MemorySpace) == 0;
  if (switched_on) hw.PciWriteWord(bn, dn, Command, static_cast<std::uint16_t>(cmd | MemorySpace));

  // The low four bits of a memory BAR are flag bits, not address bits, so they are masked off.
  const std::uint32_t regbar = hw.PciReadDword(bn, dn, RegBar) & ~0xFu;
  // A register block that cannot be mapped reads as strap 0 ("No ROM").
  std::uint8_t romid = 0;
  const hw::Window regs = hw.MapPhysical(regbar);
  if (regs) {
    romid = static_cast<std::uint8_t>(regs.Read8(StrapByte) >> 4);
    hw.UnmapPhysical(regs);
  }

  if (switched_on) hw.PciWriteWord(bn, dn, Command, cmd);
  return romid;
}

// The same romid from a register block that is already mapped, taken from bits 20-23 of a 32-bit
// register rather than from the strap byte.
std::uint8_t ReadRomId(hw::Window regs) {
  return static_cast<std::uint8_t>((regs.Read32(StrapRegister) >> 20) & 0x0F);
}

// 1 for a parallel ROM or none, 0 for a serial one.
std::uint32_t ReadRomType(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn) {
  return RomTypeIsParallelOrNone(ReadRomId(hw, bn, dn)) ? 1 : 0;
}

// Active means the adapter vendor, base class 0x03 with subclass 0x00, and both I/O and memory
// decoding on; last_dev_id is set even when the answer is false.
bool IsActiveAdapter(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn, std::uint16_t& last_dev_id) {
  const std::uint16_t vendor = hw.PciReadWord(bn, dn, VendorId);
  last_dev_id = hw.PciReadWord(bn, dn, DeviceId);
  const std::uint16_t cmd = hw.PciReadWord(bn, dn, Command);
  const std::uint8_t base_class = hw.PciReadByte(bn, dn, BaseClass);
  const std::uint8_t sub_class = hw.PciReadByte(bn, dn, SubClass);
  return vendor == AdapterVendorId && base_class == 0x03 && sub_class == 0x00 &&
         (cmd & (IoSpace | MemorySpace)) == (IoSpace | MemorySpace);
}

ChipRevision ReadChipRevision(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn) {
  const std::uint8_t revision = hw.PciReadByte(bn, dn, Revision);
  const std::uint16_t device = hw.PciReadWord(bn, dn, DeviceId);
  const std::uint16_t io_base = hw.PciReadWord(bn, dn, IoBar);
  // The register sits at a fixed offset in the 256-byte-aligned I/O block: an io_base of 0xD401
  // gives port 0xD400 + 0xE0 = 0xD4E0.
  const std::uint32_t value = hw.PortRead32(static_cast<std::uint16_t>((io_base & 0xFF00u) + RevisionPort));
  ChipRevision r;
  r.device_id = device;
  // The revision byte gives the major value in its high nibble and the minor in its low one: 0x21
  // gives 2 and 1.
  r.major = static_cast<std::uint16_t>(revision >> 4);
  r.minor = static_cast<std::uint16_t>(revision & 0x0F);
  r.prvid = static_cast<std::uint16_t>((value >> 16) & 0x0F);
  return r;
}

}  // namespace bbflash::discovery
