#pragma once
// What the updater knows about each serial ROM type, by strap value (romid):
// its command family, page size and chip erase. One row per romid.

#include <array>
#include <cstdint>

#include "flash/serial/serial_controller.h"

namespace bbflash::flash {

struct SerialRomType {
  SerialFamily family = SerialFamily::ControllerFamily;
  std::uint16_t page_size = 256;
  std::uint8_t erase_opcode = 0;         // chip erase opcode; 0 = no erase step
  std::uint32_t erase_ready_ms = 0;      // limit of the flash-ready wait after the erase
  // How long a healthy part may take at most (its data sheets' maximum): an
  // erase still running at the limit is polled on until then before the
  // timeout message, since a slow part blank at the limit would be lost.
  std::uint32_t erase_ready_max_ms = 0;
  const char* erase_ready_message = "";  // its timeout message
};

// The row of romid (only its low four bits count).
[[nodiscard]] const SerialRomType& SerialRomTypeOf(std::uint8_t romid);
// The first row whose chip erase uses erase_opcode; null when none does.
[[nodiscard]] const SerialRomType* SerialRomTypeByErase(std::uint8_t erase_opcode);
// The row every controller-family type shares.
[[nodiscard]] const SerialRomType& ControllerRomType();

}  // namespace bbflash::flash
