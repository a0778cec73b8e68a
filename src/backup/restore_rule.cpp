#include "backup/restore_rule.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "recovery/record/own_bytes.h"

namespace bbflash::backup {
namespace {

std::string Hex(std::uint32_t v, int digits) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%0*" PRIX32, digits, v);
  return t;
}

}  // namespace

RestorePlan PlanRestore(const BoardBackup& backup, const BoardBackup& board, bool other_board) {
  RestorePlan plan;
  // What no option overrides: another chip, another kind of ROM, another part
  // or size would take bytes that mean nothing there.
  bool hard = false;
  // True (and listed) when the backup's and the board's differ.
  const auto differ = [&plan](const char* what, const std::string& a, const std::string& b) {
    if (a == b) return false;
    plan.differences.push_back(std::string(what) + ": backup " + a + ", board " + b);
    return true;
  };
  hard |= differ("device ID", Hex(backup.device_id, 4), Hex(board.device_id, 4));
  hard |= differ("ROM kind", backup.serial ? "serial" : "parallel", board.serial ? "serial" : "parallel");
  hard |= differ("flash part", backup.part + (backup.serial ? "" : " (" + Hex(backup.part_id, 4) + ")"),
                 board.part + (board.serial ? "" : " (" + Hex(board.part_id, 4) + ")"));
  hard |= differ("part size", Hex(backup.part_size, 1), Hex(board.part_size, 1));
  hard |= differ("backup size", std::to_string(backup.contents.size()), std::to_string(board.contents.size()));
  // What a replacement board of the same kind may differ in.
  bool soft = false;
  soft |= differ("vendor ID", Hex(backup.vendor_id, 4), Hex(board.vendor_id, 4));
  soft |= differ("subsystem word", Hex(backup.subsystem, 8), Hex(board.subsystem, 8));
  soft |= differ("window order", backup.permuted ? "permuted" : "straight", board.permuted ? "permuted" : "straight");
  if (hard) return plan;

  // The board's own bytes against the backup's.
  const recovery::WindowSpan own = recovery::OwnBytesOf(board.serial, board.device_id, board.part_size);
  const recovery::WindowSpan hdcp = recovery::HdcpAreaOf(board.device_id, board.part_size);
  const bool comparable = !own.empty() && own.offset + own.length <= board.contents.size() &&
                          own.offset + own.length <= backup.contents.size();
  recovery::OwnBytesComparison mine;
  if (comparable) mine = recovery::CompareOwnBytes(board.contents.data(), backup.contents.data(), own);
  const std::string own_name = comparable ? recovery::OwnBytesName(own, hdcp) : std::string();
  if (comparable && mine.unfit != 0) {
    plan.differences.push_back(own_name + ": " + std::to_string(mine.unfit) + " of " + std::to_string(mine.compared) +
                               " bytes of the board could not have come from the backup's, first at " +
                               Hex(mine.first_unfit, 5));
    soft = true;
  }
  if (soft && !other_board) {
    plan.other_board_helps = true;
    return plan;
  }
  plan.source = backup;
  if (soft) {
    // A replacement board keeps its own bytes.
    plan.verdict = RestorePlan::Verdict::Replacement;
    if (comparable) {
      std::copy(board.contents.begin() + own.offset, board.contents.begin() + own.offset + own.length,
                plan.source.contents.begin() + own.offset);
    }
    return plan;
  }
  plan.differences.clear();
  if (comparable && mine.all_erased && mine.differing != 0) {
    plan.verdict = RestorePlan::Verdict::Unprovable;
    plan.note = "the board's " + own_name + " read erased, so the backup cannot be shown to be this board's: it is "
                "written as a backup of its own";
    return plan;
  }
  plan.verdict = RestorePlan::Verdict::Own;
  return plan;
}

std::string OtherPcNote(const BoardBackup& backup, const std::string& this_pc) {
  if (backup.machine.empty() || this_pc.empty() || backup.machine == this_pc) return {};
  return "the backup was taken on another PC (machine " + backup.machine + ", this one " + this_pc +
         "): going on, as boards move between PCs";
}

}  // namespace bbflash::backup
