#pragma once
// The one open register-and-ROM access (at most one at any time).

#include <cstdint>

#include "config/asic_entry.h"
#include "hw/window.h"

namespace bbflash {

struct AccessWindow {
  std::uint32_t open_mode = 0;  // 0 closed, 1 open
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  std::uint32_t raddr = 0;   // expansion-ROM base (0x30) as found
  std::uint32_t maddr = 0;   // BAR 0x10 as found
  std::uint32_t regbar = 0;  // BAR 0x18
  std::uint16_t cmd = 0;     // command word as found
  hw::Window regs;
  hw::Window crom;
  config::AsicEntry* entry = nullptr;
};

}  // namespace bbflash
