#pragma once
// Which backup may be written back onto which board, and what of it: the rule
// of record/own_bytes.h ("a board's own bytes decide") applied to a
// restore. A backup goes back whole onto the board it was taken from, also
// once a failed update has damaged that board's own bytes (an erase sets
// bits, programming only clears them: each present own byte must fit the
// backup's). A backup whose own bytes the board's could not have come from
// is another board's and is refused, with the differences. A board whose own
// bytes are all erased takes it after a line saying the backup cannot be
// shown to be its own.
//
// --other-board (a replacement board) is for a board of the backup's device
// ID, ROM kind, part and size only: it writes the backup's image range and
// keeps the board's own bytes (a replacement board keeps its own keys). It is
// never offered for a difference it cannot override.

#include <string>
#include <vector>

#include "backup/board_backup.h"

namespace bbflash::backup {

struct RestorePlan {
  enum class Verdict {
    Own,         // the board's own backup (its own bytes fit): written whole
    Unprovable,  // the board's own bytes are all erased: written whole after `note`
    Replacement, // --other-board: the image range written, the board's own bytes kept
    Refused,     // nothing written: `differences`
  } verdict = Verdict::Refused;
  // One "what: backup X, board Y" each.
  std::vector<std::string> differences;
  // True when --other-board would write it (every difference is one it
  // overrides); false when no option can.
  bool other_board_helps = false;
  // A line to tell before writing (Unprovable), without the program's name.
  std::string note;
  // What is written (Own, Unprovable, Replacement): the backup, with the
  // board's own bytes in place for a replacement.
  BoardBackup source;
};

// The plan for writing `backup` onto the board `board` (TakeBoardBackup) describes.
[[nodiscard]] RestorePlan PlanRestore(const BoardBackup& backup, const BoardBackup& board, bool other_board);

// The line a restore on another PC tells (not a refusal: boards move between
// PCs); empty when the backup names no PC, or this one.
[[nodiscard]] std::string OtherPcNote(const BoardBackup& backup, const std::string& this_pc);

}  // namespace bbflash::backup
