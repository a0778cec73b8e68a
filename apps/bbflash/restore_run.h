#pragma once
// The steps of --backup and --restore after the backups: what an interrupted
// run left at risk put back, then the backup file checked against its board
// and written back.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bbflash/options.h"
#include "bbflash/rom_backup.h"
#include "bbflash/write_session.h"
#include "platform/linux/linux_port.h"
#include "backup/board_backup.h"

namespace bbflash::linuxapp {

// --restore FILE: the backup and its description, checked against each other
// (the size and the SHA-256 its description records); nullopt with *why.
[[nodiscard]] std::optional<backup::BoardBackup> ReadBackupFile(linuxport::Os& os, const std::string& rom,
                                                                  std::string* why);

// What an interrupted run (an interrupted restore too) left at risk goes back,
// as the updater's listing does it; a board identified only after that is
// identified again in `taken`.
void ReplayLeftRecords(RunState& rs, linuxport::LinuxPort& port, std::vector<TakenBackup>& taken, const Tell& tell);

// The question before a restore, asked before any command goes to a part.
[[nodiscard]] std::vector<std::string> RestoreQuestion(const std::string& file, const backup::BoardBackup& backup,
                                                       const std::string& backup_dir);

// The backup written back into its board (the question was asked before the
// backups, unless --yes); the run's status.
[[nodiscard]] int RestoreFromBackup(const AppOptions& o, WriteSession& session, linuxport::Os& os, std::FILE* err,
                                    const backup::BoardBackup& backup, const std::vector<TakenBackup>& taken);

}  // namespace bbflash::linuxapp
