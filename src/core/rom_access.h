#pragma once
// The open ROM access as the flash routines see it: the register and ROM
// windows, and what the run lends them for their work - the machine (its clock
// and waits), the console, the heap, the configuration (part table, timing
// settings), the bus tables in force, the recovery log and the progress hook.
// Nothing else of the run is in reach.

#include <cstdint>

#include "config/config_tables.h"
#include "core/bus_tables.h"
#include "core/console.h"
#include "core/heap.h"
#include "core/progress.h"
#include "hw/hardware_port.h"
#include "hw/window.h"
#include "record/log.h"

namespace bbflash {

struct RomAccess {
  hw::HardwarePort& hw;
  Console& out;
  Heap& heap;
  const config::ConfigTables& cfg;
  BusTables& bus;
  RecoveryLog recovery;
  const ProgressFn& progress;
  hw::Window regs;
  hw::Window crom;

  // Told how far an erase, write or verify has got.
  void Progress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) const {
    if (progress) progress(phase, done, total);
  }
};

}  // namespace bbflash
