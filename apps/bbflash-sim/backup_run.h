#pragma once
// bbflash-sim --backup and --restore: the way back that bbflash offers on a
// live system, on the simulated PC, with the same files (BACKUP.rom, its
// description BACKUP.txt and the board's twin BACKUP.toml) and the same lines.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_files.h"
#include "backup/board_backup.h"
#include "sim/machine.h"

namespace bbflash::simrun {

struct BackupRequest {
  bool backup = false;                 // --backup
  std::optional<std::string> restore;  // --restore FILE
  bool other_board = false;            // --other-board: restore onto a board the backup does not name
  std::string backup_dir = ".";        // --backup-dir
  std::string machine_name;            // the PC backups name (the state directory's identity), empty if none
};

// Backs up every adapter of `machine`, or restores one backup; each line told
// goes to `err` with the program's name before it. Returns the exit status: 0
// done, 1 refused or failed, 2 an input that cannot be used.
[[nodiscard]] int RunBackupOrRestore(sim::Machine& machine, const BackupRequest& request, std::FILE* err);

// The files of a backup, named as bbflash names them.
using backup::BackupFiles;
using backup::BackupFilesOf;

// A backup read back and checked against its description (size and SHA-256);
// nullopt with *error otherwise.
[[nodiscard]] std::optional<backup::BoardBackup> ReadBackup(const std::string& rom, std::string* error);

}  // namespace bbflash::simrun
