#pragma once
// Everything one run of the updater owns: the machine it talks to, its console,
// its heap, the carried image and configuration text with the tables parsed
// from it, and each layer's state in a struct of its own (discovery's, the
// recovery records', the main sequence's). The run state only joins them; a
// routine that needs one of them takes that one. The entry point creates one
// and passes it by reference; two runs never share one.

#include <cstdint>
#include <span>
#include <string_view>

#include "config/config_tables.h"
#include "core/console.h"
#include "core/discovery_state.h"
#include "core/flow_state.h"
#include "core/heap.h"
#include "core/rom_access.h"
#include "hw/hardware_port.h"
#include "record/log.h"

namespace bbflash {

struct RunState {
  RunState(hw::HardwarePort& port, Console& console) : hw(port), out(console) {}

  hw::HardwarePort& hw;
  Console& out;
  Heap heap;

  std::span<const std::uint8_t> payload;  // the PayloadImage this run writes
  std::string_view config_text;           // the configuration text parsed at start
  config::ConfigTables cfg;

  DiscoveryState discovery;
  RecordState records;
  FlowState flow;

  // The recovery records of this run and the store they go to.
  [[nodiscard]] RecoveryLog Log() { return {hw, cfg, records.recovery, records.trouble}; }
  // What a flash routine may use of this run, with the windows of the access.
  [[nodiscard]] RomAccess Rom(hw::Window regs = {}, hw::Window crom = {}) {
    return {hw, out, heap, cfg, discovery.bus, Log(), flow.progress, regs, crom};
  }
};

}  // namespace bbflash
