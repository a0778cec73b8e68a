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
#include "core/console.h"
#include "core/heap.h"
#include "core/progress.h"
#include "core/verdict.h"
#include "recovery/record.h"
#include "discovery/access_window.h"
#include "discovery/adapter_table.h"
#include "flash/parallel/bus_tables.h"
#include "hw/hardware_port.h"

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
  discovery::AdapterTable adapters;
  std::uint32_t rom_is_parallel = 0;
  discovery::ChipRevision chip_revision;
  std::uint16_t last_dev_id = 0;
  discovery::AccessWindow access;
  flash::BusTables bus;

  // The board recovery records are about, and the record open for it.
  struct Recovery {
    bool board_known = false;
    BoardIdentity board;
    int depth = 0;         // nested steps: only the outermost writes a record
    bool written = false;  // the outermost step's record is in the store
    RecoveryRecord open;   // that record, as written
    std::vector<std::uint8_t> listed;  // a listing's copy of the window: what its record widens from
    bool left = false;     // a record for the board stays (not replayed, or not
                           // confirmed): no later step may replace it
  } recovery;

  // What the record store did to this run, whatever board: once a record could
  // not be written or removed no further step puts bytes at risk, and the run
  // ends saying why; a record this run leaves behind is said too.
  struct RecoveryTrouble {
    bool refused = false;           // a step did not start: its record could not be made
    bool store_failed = false;      // a write or removal failed: the store is not to be trusted
    std::array<char, 160> why{};    // the line that says so
    bool left_by_run = false;       // a record this run wrote stays for the next one
    std::array<char, 160> left{};   // the line that says so
  } recovery_trouble;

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
};

}  // namespace bbflash
