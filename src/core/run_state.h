#pragma once
// Everything one run of the updater owns: the machine it talks to, its console,
// its heap, the carried image and configuration text, and the process-wide
// records of every subsystem. The entry point creates one and passes it by
// reference; two runs never share one.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/config_tables.h"
#include "core/access_window.h"
#include "core/adapter_table.h"
#include "core/bus_tables.h"
#include "core/console.h"
#include "core/heap.h"
#include "core/progress.h"
#include "core/rom_access.h"
#include "core/verdict.h"
#include "hw/hardware_port.h"
#include "record/log.h"

namespace bbflash {

struct RunState;

// The adapter report and the update procedure as the main sequence calls them:
// flow::UseRealRoutines sets the real ones, tests of the main sequence set
// stand-ins. The main sequence does not run without them.
using ReportFn = std::function<std::uint16_t(RunState&)>;
using UpdateFn = std::function<int(RunState&, const char* adapter, const char* image,
                                   const char* reboot, int write_mode)>;

struct RunState {
  RunState(hw::HardwarePort& port, Console& console) : hw(port), out(console) {}

  hw::HardwarePort& hw;
  Console& out;
  Heap heap;

  std::span<const std::uint8_t> payload;  // the PayloadImage this run writes
  std::string_view config_text;           // the configuration text parsed at start

  config::ConfigTables cfg;
  AdapterTable adapters;
  std::uint32_t rom_is_parallel = 0;
  ChipRevision chip_revision;
  std::uint16_t last_dev_id = 0;
  AccessWindow access;
  BusTables bus;

  // The recovery records' state for this run (recovery/log.h).
  RecoveryState recovery;
  RecoveryTrouble recovery_trouble;

  // The name of a recovery record the user asks to apply although the board
  // cannot be shown to have come from it (empty: none).
  std::string forced_record;

  ReportFn report;
  UpdateFn update;

  // How the last update call ended (or why the main sequence declined before
  // any): set as it returns, read by the programs that run the updater.
  Verdict verdict;

  // Told how far an erase, write or verify has got (unset: no one listens).
  ProgressFn progress;
  void Progress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) const {
    if (progress) progress(phase, done, total);
  }

  // The recovery records of this run and the store they go to.
  [[nodiscard]] RecoveryLog Log() { return {hw, cfg, recovery, recovery_trouble}; }
  // What a flash routine may use of this run, with the windows of the access.
  [[nodiscard]] RomAccess Rom(hw::Window regs = {}, hw::Window crom = {}) {
    return {hw, out, heap, cfg, bus, Log(), progress, regs, crom};
  }
};

}  // namespace bbflash
