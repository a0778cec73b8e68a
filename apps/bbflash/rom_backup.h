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
#include "backup/board_backup.h"
#include "sim/board_twin.h"

namespace bbflash::linuxapp {

// The first bytes of a window, read twice (backup/board_backup.h).
using backup::ReadTwice;

// Gives `rs` its configuration tables, filled from its configuration text.
[[nodiscard]] bool LoadTables(RunState& rs);

// A backup this run wrote: which adapter, where, and what it holds.
struct TakenBackup {
  std::uint8_t bn = 0;
  std::uint8_t dn = 0;
  std::uint16_t asictype = 0;
  std::string path;  // the .rom file
  // Its configuration words as they were read before its part was sent
  // anything (IDs, subsystem word, BARs).
  backup::BoardBackup words;
  linuxport::RomBackup backup;
  // The board as a restore compares it: its part identified (none when it
  // could not be: the backup then has no part lines and no twin, and
  // `unidentified` says why).
  std::optional<backup::BoardBackup> board;
  std::string unidentified;
  std::uint16_t index = 0;  // in the scan
  // The board as its twin is made from (none: no twin).
  std::optional<sim::BoardAsFound> found;
};

// The ROM of one adapter of the scan, read twice through the access the update
// opens; the contents, or the sentence saying why they could not be read.
struct RomRead {
  enum class Failure { None, Open, Unsteady, Empty };
  Failure failure = Failure::None;
  std::string detail;  // Open: SetupAccess's text; Unsteady: the first offset that differed ("0x1F")
  std::vector<std::uint8_t> contents;
  // Why the contents are missing, as a clause ("it could not be opened (...)").
  [[nodiscard]] std::string Why() const;
};
[[nodiscard]] RomRead ReadAdapterRom(RunState& rs, linuxport::LinuxPort& port, std::uint8_t bn, std::uint8_t dn,
                                     std::uint16_t asictype);

// Between the reads of every ROM and the first command sent to a part (the
// identification): the question, given what was read (no path, no part yet);
// the refusal sentence when the answer is no.
using BeforeIdentifying = std::function<std::optional<std::string>(const std::vector<TakenBackup>& read)>;

// Backs up every adapter; nullopt when adapter 0 (the one the update writes)
// and every other one that can be opened are backed up, else the sentence
// saying why nothing may be written. Every ROM is read first, then `ask` is
// asked, then each part is identified and its files written. An adapter other
// than 0 that cannot be opened is told about and gets no window afterwards.
// `tell` gets one line per backup written. `rs` must have its tables
// (LoadTables). *identifying turns true once a part was sent a command; an
// adapter whose files could not be written is in `taken` too, without a path.
[[nodiscard]] std::optional<std::string> BackUpAdapterRoms(RunState& rs, linuxport::LinuxPort& port,
                                                           const linuxport::BackupDir& dir, const std::string& stamp,
                                                           const std::function<void(std::string_view)>& tell,
                                                           std::vector<TakenBackup>* taken = nullptr,
                                                           const BeforeIdentifying& ask = {},
                                                           bool* identifying = nullptr);

}  // namespace bbflash::linuxapp
