#pragma once
// The twin of a board as its backup describes it (sim/board_twin.h makes the
// machine file): both programs write one beside each backup.

#include "backup/board_backup.h"
#include "sim/board_twin.h"

namespace bbflash::sim {

[[nodiscard]] inline BoardAsFound AsFound(const backup::BoardBackup& b) {
  BoardAsFound f;
  f.bus = b.bus;
  f.device = static_cast<std::uint8_t>(b.devfn >> 3);
  f.vendor_id = b.vendor_id;
  f.device_id = b.device_id;
  f.revision = b.revision;
  f.subsystem = b.subsystem;
  f.command = b.command;
  f.bars = {b.bars[0], b.bars[1], b.bars[2]};
  f.rom_base = b.rom_bar;
  f.strap = b.strap;
  f.serial = b.serial;
  f.part_id = b.part_id;
  f.part_size = b.part_size;
  f.permuted = b.permuted;
  f.window = b.contents;
  return f;
}

}  // namespace bbflash::sim
