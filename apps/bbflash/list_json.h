#pragma once
// bbflash --list --json: what the listing shows, as one JSON document on
// standard output (docs/schemas/list.schema.json): per adapter its slot, IDs,
// chip family, ROM kind, part, lock and size, whether the boot display, the
// kernel's view of it (BARs, driver bound, who uses it); whether an update
// could run on this system, and why not. Read only, as the listing: no
// command is sent to a part, so a parallel part's name and every lock are null
// (not probed), never guessed.

#include <cstdio>

#include "core/run_state.h"
#include "platform/linux/linux_port.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

// `rs` must have its tables (LoadTables) and run on `port`. Returns 0.
int PrintListingJson(RunState& rs, linuxport::LinuxPort& port, linuxport::Os& os, std::FILE* out);

}  // namespace bbflash::linuxapp
