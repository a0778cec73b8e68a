#pragma once
// The backup taken before the first write: the ROM of every adapter the
// updater's scan records (the start-up listing probes each of them, the update
// writes adapter 0), read twice through the same access the update opens and
// compared, then written with its IDs and SHA-256 (platform/linux/backup.h).
// Only an adapter backed up here gets windows from the platform afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_state.h"
#include "platform/linux/backup.h"
#include "platform/linux/linux_port.h"

namespace bbflash::linuxapp {

// The first `length` bytes of `window`, read twice; nullopt when the two reads
// differ, with the first offset that differed in *differs_at.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ReadTwice(hw::Window window, std::size_t length,
                                                                 std::size_t* differs_at);

// Gives `rs` its configuration tables, filled from its configuration text.
[[nodiscard]] bool LoadTables(RunState& rs);

// Backs up every adapter; nullopt when adapter 0 (the one the update writes)
// and every other one that can be opened are backed up, else the sentence
// saying why nothing may be written. An adapter other than 0 that cannot be
// opened is told about and gets no window afterwards. `tell` gets one line
// per backup written. `rs` must have its tables (LoadTables).
[[nodiscard]] std::optional<std::string> BackUpAdapterRoms(RunState& rs, linuxport::LinuxPort& port,
                                                           const linuxport::BackupDir& dir, const std::string& stamp,
                                                           const std::function<void(std::string_view)>& tell);

}  // namespace bbflash::linuxapp
