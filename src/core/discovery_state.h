#pragma once
// What the adapter scan, the per-adapter probes and SetupAccess keep for the
// run: the adapter table, the ROM-type flag, the chip revision and the last
// device ID read, the one open access and the bus tables in force. It lies
// here, below discovery/, because the run state (core) joins it.

#include <cstdint>

#include "core/access_window.h"
#include "core/adapter_table.h"
#include "core/bus_tables.h"

namespace bbflash {

struct DiscoveryState {
  AdapterTable adapters;
  std::uint32_t rom_is_parallel = 0;
  ChipRevision chip_revision;
  std::uint16_t last_dev_id = 0;
  AccessWindow access;
  BusTables bus;
};

}  // namespace bbflash
