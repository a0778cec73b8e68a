#pragma once
// A restore from the board's identification to its last line, as both
// programs run it: the restore rule (restore_rule.h) asked, its refusal or its
// notes told, the write (RestoreBoard, wrapped in what the program holds
// around it), and what the part holds afterwards told. Finding the board and
// reading the backup file are the program's.

#include <functional>
#include <optional>
#include <string>

#include "backup/board_backup.h"
#include "backup/restore_rule.h"

namespace bbflash::backup {

struct RestoreAsked {
  std::string file;          // the backup's ROM file, as the user named it
  std::string function;      // the board's PCI function, "0000:01:00.0"
  bool other_board = false;  // --other-board
  std::string this_pc;       // this PC's name, as backups record it
};

struct RestoreSteps {
  // One line, without the program's name.
  std::function<void(const std::string&)> tell;
  // Writes `plan.source` into the part (RestoreBoard); nullopt when the
  // program stopped before writing, having told why.
  std::function<std::optional<RestoreResult>(const RestorePlan& plan)> write;
};

enum class RestoreEnd {
  Done,          // the part holds the backup (written and verified, or held already)
  NotThisBoard,  // the rule refused the backup: nothing written, the differences told
  Stopped,       // the program stopped before writing
  Refused,       // RestoreBoard refused: nothing written
  Failed,        // written, and bytes differ: "do not restart" told
};

// Restores `backup` onto the board `board` (TakeBoardBackup) describes.
[[nodiscard]] RestoreEnd RestoreOnto(const BoardBackup& backup, const BoardBackup& board, const RestoreAsked& asked,
                                     const RestoreSteps& steps);

}  // namespace bbflash::backup
