#include "discovery/setup_access.h"
#include "hw/pci_config.h"

#include <algorithm>
#include <cstdint>

namespace bbflash::discovery {
namespace {

using namespace hw::pci;  // configuration offsets and command bits
constexpr std::uint8_t RomDecoderOn = 0x01;
constexpr std::uint32_t RelocatedFrameBar = 0x80000000;
constexpr std::uint32_t SerialRomGateByte = 0x31;  // bit 4: bit 12 of register 0x30
constexpr std::uint8_t SerialRomGateBit = 0x10;
constexpr std::uint32_t SettleMs = 30;

constexpr std::uint32_t RegisterOf(std::uint16_t reg_offset) { return reg_offset & ~3u; }

// The row rule: reg_and 0 writes reg_or; otherwise read, mask and or.
void ApplyRow(hw::Window regs, std::uint16_t reg_offset, std::uint32_t reg_and, std::uint32_t reg_or) {
  const std::uint32_t reg = RegisterOf(reg_offset);
  if (reg_and == 0) {
    regs.Write32(reg, reg_or);
  } else {
    regs.Write32(reg, (regs.Read32(reg) & reg_and) | reg_or);
  }
}

template <std::size_t N>
int ApplyRows(hw::Window regs, const config::RegRows<N>& rows, std::uint16_t n) {
  const std::size_t count = std::min<std::size_t>(n, N);
  for (std::size_t i = 0; i < count; ++i) ApplyRow(regs, rows.reg_offset[i], rows.reg_and[i], rows.reg_or[i]);
  return static_cast<int>(count);
}

bool ShowsRomSignature(hw::Window crom) { return crom.Read8(0) == 0x55 || crom.Read8(1) == 0xAA; }

// Opens the access to bn/dn into `a`; null, or the error with everything it
// did undone.
const char* Open(hw::HardwarePort& hw, AccessWindow& a, bool serial_rom, std::uint8_t bn, std::uint8_t dn,
                 config::AsicEntry& entry) {
  // step 1-3: remember the adapter and its configuration, memory decoding on
  a.bus = bn;
  a.devfn = dn;
  a.raddr = hw.PciReadDword(bn, dn, RomBase);
  a.maddr = hw.PciReadDword(bn, dn, FrameBar);
  a.regbar = hw.PciReadDword(bn, dn, RegBar);
  a.cmd = hw.PciReadWord(bn, dn, Command);
  hw.PciWriteWord(bn, dn, Command, static_cast<std::uint16_t>(a.cmd | MemorySpace));

  // step 4: the register block
  const hw::Window regs = hw.MapPhysical(a.regbar & ~0xFu);
  if (!regs) {
    hw.PciWriteWord(bn, dn, Command, a.cmd);
    return "Reg mapping error";
  }

  // step 5: flash presence, where the entry says how to tell
  if (entry.flash_bit_reg != 0xFFFF) {
    const std::uint32_t v = regs.Read32(RegisterOf(entry.flash_bit_reg));
    if ((v & entry.flash_bit_mask) != entry.flash_bit_val) {
      hw.UnmapPhysical(regs);
      hw.PciWriteWord(bn, dn, Command, a.cmd);
      return "Flash not detected";
    }
  }

  // step 6-7: ROM decoder on at its base
  hw.PciWriteByte(bn, dn, RomBase, RomDecoderOn);
  hw::Window crom = hw.MapPhysical(a.raddr & ~0xFFu);

  // step 8: no signature there: move the ROM to where the frame buffer BAR was
  if (!crom || !ShowsRomSignature(crom)) {
    if (crom) hw.UnmapPhysical(crom);
    hw.PciWriteDword(bn, dn, FrameBar, RelocatedFrameBar);
    hw.PciWriteDword(bn, dn, RomBase, a.maddr & ~0xFFu);
    hw.PciWriteByte(bn, dn, RomBase, RomDecoderOn);
    crom = hw.MapPhysical(a.maddr & ~0xFFu);
  }

  // step 9
  if (!crom) {
    hw.PciWriteDword(bn, dn, RomBase, a.raddr);
    hw.PciWriteDword(bn, dn, FrameBar, a.maddr);
    hw.PciWriteWord(bn, dn, Command, a.cmd);
    hw.UnmapPhysical(regs);
    return "Rom mapping error";
  }

  // step 10: a serial ROM: clear bit 12 of register 0x30, byte-wide
  if (serial_rom) {
    regs.Write8(SerialRomGateByte, static_cast<std::uint8_t>(regs.Read8(SerialRomGateByte) & ~SerialRomGateBit));
  }

  // step 11: init_reg rows, remembering what each register held
  config::InitRows& init = entry.init_reg;
  const std::size_t n_init = std::min<std::size_t>(entry.n_init_reg, config::MaxInitRows);
  for (std::size_t i = 0; i < n_init; ++i) {
    const std::uint32_t reg = RegisterOf(init.reg_offset[i]);
    init.saved[i] = regs.Read32(reg);
    regs.Write32(reg, init.reg_and[i] == 0 ? init.reg_or[i] : (init.saved[i] & init.reg_and[i]) | init.reg_or[i]);
  }

  // step 12-13
  hw.WaitMs(SettleMs);
  a.open_mode = 1;
  a.entry = &entry;
  a.regs = regs;
  a.crom = crom;
  return nullptr;
}

void CloseAccess(hw::HardwarePort& hw, AccessWindow& a) {
  const config::AsicEntry& entry = *a.entry;

  // step 1: the closing half of each init_reg row
  const config::InitRows& init = entry.init_reg;
  const std::size_t n_init = std::min<std::size_t>(entry.n_init_reg, config::MaxInitRows);
  for (std::size_t i = 0; i < n_init; ++i) {
    if (init.reg_and2[i] != 0) {
      a.regs.Write32(RegisterOf(init.reg_offset[i]), (init.saved[i] & init.reg_and2[i]) | init.reg_or2[i]);
    }
  }
  // step 2-3: end_reg rows
  ApplyRows(a.regs, entry.end_reg, entry.n_end_reg);
  hw.WaitMs(SettleMs);

  // step 4-5: release both windows, configuration back as found
  hw.UnmapPhysical(a.crom);
  hw.UnmapPhysical(a.regs);
  hw.PciWriteDword(a.bus, a.devfn, RomBase, a.raddr);
  hw.PciWriteDword(a.bus, a.devfn, FrameBar, a.maddr);
  hw.PciWriteWord(a.bus, a.devfn, Command, a.cmd);

  a.open_mode = 0;
  a.regs = {};
  a.crom = {};
  a.entry = nullptr;
}

}  // namespace

OpenAccess SetupAccess(RunState& rs, std::uint8_t bn, std::uint8_t dn, config::AsicEntry* entry) {
  if (rs.discovery.access.open_mode != 0 || entry == nullptr) return {rs.Rom(), nullptr, "SetupAccess() fail"};
  if (const char* error = Open(rs.hw, rs.discovery.access, rs.discovery.rom_is_parallel == 0, bn, dn, *entry)) {
    return {rs.Rom(), nullptr, error};
  }
  return {rs.Rom(rs.discovery.access.regs, rs.discovery.access.crom), &rs.discovery.access, nullptr};
}

void OpenAccess::Close() {
  if (open_ == nullptr) return;
  AccessWindow& a = *open_;
  open_ = nullptr;
  if (a.open_mode != 0 && a.entry != nullptr) CloseAccess(rom_.hw, a);
  rom_.regs = {};
  rom_.crom = {};
}

int ApplyWrEnRows(hw::Window regs, const config::AsicEntry& entry) {
  return ApplyRows(regs, entry.wr_en, entry.n_wr_en);
}

int ApplyWrDisRows(hw::Window regs, const config::AsicEntry& entry) {
  return ApplyRows(regs, entry.wr_dis, entry.n_wr_dis);
}

}  // namespace bbflash::discovery
