#pragma once
// What each operation on the simulated PC costs in virtual time. One table, so
// that a better figure can replace a guess in one place.

#include "sim/virtual_clock.h"

namespace bbflash::sim {

struct OperationCosts {
  Nanos pci_config = 10 * Us;   // PCI BIOS configuration read or write
  Nanos window_access = 1 * Us; // one read or write through a window, any width
  Nanos io_port = 1 * Us;       // one I/O port access
  Nanos time_call = 15 * Us;    // DOS time-of-day or date call (also a fine-clock read)
  Nanos keyboard = 10 * Us;     // DOS keyboard status call
  Nanos mapping = 50 * Us;      // physical mapping or its release
  // A recovery record written and made durable (a small file written, flushed
  // and its directory flushed), or removed: assumed.
  Nanos record_write = 20 * Ms;
  Nanos record_remove = 5 * Ms;
  Nanos record_read = 1 * Ms;
};

inline constexpr OperationCosts Costs{};

}  // namespace bbflash::sim
