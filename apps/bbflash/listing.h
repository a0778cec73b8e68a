#pragma once
// bbflash --list: the adapter listing, read only. The platform runs in its
// read-only mode (every file O_RDONLY, no writable mapping, every write
// refused); on top of that this listing sends no identification command and
// runs no lock probe, so the part and locked columns show "-". After the table:
// what the kernel records of each adapter, who uses it, and whether an update
// could run on this system.

#include <cstdio>

#include "core/run_state.h"
#include "platform/linux/linux_port.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

// `rs` must have its tables (LoadTables) and run on `port`. Returns 0.
int PrintListing(RunState& rs, linuxport::LinuxPort& port, linuxport::Os& os, std::FILE* out);

}  // namespace bbflash::linuxapp
