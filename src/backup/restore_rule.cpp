/*
 * Decides how a backup may go back onto a board by comparing the backup with a fresh reading of
 * the board. Hard differences (device ID, ROM kind, part, part size, image size) always refuse.
 * Soft differences (vendor ID, subsystem word, window order, or own bytes the board could not have
 * come from) refuse unless other_board is set, and then the backup is written with the board's own
 * bytes kept. With no differences the verdict is Own, or Unprovable when the board's own bytes
 * read all erased. OtherPcNote only informs and never refuses.
 */
#include "backup/restore_rule.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "record/own_bytes.h"

namespace bbflash::backup {
namespace {

std::string Hex(std::uint32_t v, int digits) {
  char t[16];
  // The width is a minimum, so Hex(0x40000, 1) gives "0x40000"; 16 chars holds "0x" plus eight
  // digits.
  std::snprintf(t, sizeof t, "0x%0*" PRIX32, digits, v);
  return t;
}

// True (and listed in `plan`) when the backup's and the board's differ.
bool Differ(RestorePlan& plan, const char* what, const std::string& a, const std::string& b) {
  if (a == b) return false;
  plan.differences.push_back(std::string(what) + ": backup " + a + ", board " + b);
  return true;
}

// Serial parts carry part_id 0, so only parallel names get the JEDEC ID appended.
std::string PartName(const BoardBackup& b) { return b.part + (b.serial ? "" : " (" + Hex(b.part_id, 4) + ")"); }

// What no option overrides: another chip, another kind of ROM, another part
// or size would take bytes that mean nothing there.
bool HardDifferences(RestorePlan& plan, const BoardBackup& backup, const BoardBackup& board) {
  bool hard = false;
  // The results are ORed with |= rather than ||, so every difference is listed, not just the
  // first.
  hard |= Differ(plan, "device ID", Hex(backup.device_id, 4), Hex(board.device_id, 4));
  hard |= Differ(plan, "ROM kind", backup.serial ? "serial" : "parallel", board.serial ? "serial" : "parallel");
  hard |= Differ(plan, "flash part", PartName(backup), PartName(board));
  hard |= Differ(plan, "part size", Hex(backup.part_size, 1), Hex(board.part_size, 1));
  hard |= Differ(plan, "backup size", std::to_string(backup.contents.size()), std::to_string(board.contents.size()));
  return hard;
}

// What a replacement board of the same kind may differ in.
bool SoftDifferences(RestorePlan& plan, const BoardBackup& backup, const BoardBackup& board) {
  bool soft = false;
  soft |= Differ(plan, "vendor ID", Hex(backup.vendor_id, 4), Hex(board.vendor_id, 4));
  soft |= Differ(plan, "subsystem word", Hex(backup.subsystem, 8), Hex(board.subsystem, 8));
  soft |= Differ(plan, "window order", backup.permuted ? "permuted" : "straight",
                 board.permuted ? "permuted" : "straight");
  return soft;
}

// The board's own bytes against the backup's.
struct OwnBytesFit {
  recovery::WindowSpan own;
  bool comparable = false;
  recovery::OwnBytesComparison mine;
  std::string name;  // of the own bytes, for the lines
};

OwnBytesFit FitOfOwnBytes(const BoardBackup& backup, const BoardBackup& board) {
  OwnBytesFit f;
  f.own = recovery::OwnBytesOf(board.serial, board.device_id, board.part_size);
  const recovery::WindowSpan hdcp = recovery::HdcpAreaOf(board.device_id, board.part_size);
  // Comparable only when the own span is nonempty and lies inside both images; otherwise `mine`
  // and `name` stay default and the own-bytes steps are skipped.
  f.comparable = !f.own.empty() && f.own.offset + f.own.length <= board.contents.size() &&
                 f.own.offset + f.own.length <= backup.contents.size();
  if (!f.comparable) return f;
  f.mine = recovery::CompareOwnBytes(board.contents.data(), backup.contents.data(), f.own);
  f.name = recovery::OwnBytesName(f.own, hdcp);
  return f;
}

// A replacement board's plan: the backup, with the board's own bytes kept.
void PlanReplacement(RestorePlan& plan, const BoardBackup& board, const OwnBytesFit& fit) {
  plan.verdict = RestorePlan::Verdict::Replacement;
  if (!fit.comparable) return;
  // plan.source already holds the backup, so only the own span is overwritten with the board's
  // bytes; equal sizes are guaranteed because size differences were refused as hard.
  std::copy(board.contents.begin() + fit.own.offset, board.contents.begin() + fit.own.offset + fit.own.length,
            plan.source.contents.begin() + fit.own.offset);
}

}  // namespace

RestorePlan PlanRestore(const BoardBackup& backup, const BoardBackup& board, bool other_board) {
  RestorePlan plan;
  // Soft differences are gathered before the hard return, so a refusal lists them all while the
  // verdict stays Refused.
  const bool hard = HardDifferences(plan, backup, board);
  bool soft = SoftDifferences(plan, backup, board);
  if (hard) return plan;
  const OwnBytesFit fit = FitOfOwnBytes(backup, board);
  if (fit.comparable && fit.mine.unfit != 0) {
    plan.differences.push_back(fit.name + ": " + std::to_string(fit.mine.unfit) + " of " +
                               std::to_string(fit.mine.compared) +
                               " bytes of the board could not have come from the backup's, first at " +
                               Hex(fit.mine.first_unfit, 5));
    soft = true;
  }
  // Hard differences never reach here, so other_board_helps means every listed difference is one
  // --other-board overrides.
  if (soft && !other_board) {
    plan.other_board_helps = true;
    return plan;
  }
  plan.source = backup;
  if (soft) {
    PlanReplacement(plan, board, fit);
    return plan;
  }
  plan.differences.clear();
  // An erase can reach any backup's bytes, so all-erased own bytes prove nothing when they differ;
  // all-erased and identical counts as Own.
  if (fit.comparable && fit.mine.all_erased && fit.mine.differing != 0) {
    plan.verdict = RestorePlan::Verdict::Unprovable;
    plan.note = "the board's " + fit.name + " read erased, so the backup cannot be shown to be this board's: it is "
                "written as a backup of its own";
    return plan;
  }
  plan.verdict = RestorePlan::Verdict::Own;
  return plan;
}

std::string OtherPcNote(const BoardBackup& backup, const std::string& this_pc) {
  // An empty machine name or an unknown PC name gives no note.
  if (backup.machine.empty() || this_pc.empty() || backup.machine == this_pc) return {};
  return "the backup was taken on another PC (machine " + backup.machine + ", this one " + this_pc +
         "): going on, as boards move between PCs";
}

}  // namespace bbflash::backup
