/*
 * Runs one restore from start to finish. It asks PlanRestore whether the backup fits the board,
 * then tells either the refusal with its differences or the plan's notes. It hands the plan to the
 * caller's write step and turns that step's result into a report line and a RestoreEnd. All output
 * goes through steps.tell, and steps.write is called at most once, only when the plan is not
 * refused.
 */
#include "backup/restore_steps.h"

namespace bbflash::backup {
namespace {

// Each difference is told on its own line, indented by two spaces, and the --other-board hint is
// added only when the plan says that option would help.
void TellNotThisBoard(const RestorePlan& plan, const RestoreAsked& asked, const RestoreSteps& steps) {
  steps.tell("the backup " + asked.file + " is not of the board at " + asked.function + ": nothing was written.");
  for (const std::string& d : plan.differences) steps.tell("  " + d);
  if (plan.other_board_helps) {
    steps.tell("--other-board writes its image range all the same and keeps the board's own bytes (a replacement "
               "board of the same kind).");
  }
}

// AlreadyHeld and Restored end as Done, and Refused ends as Refused with res.why. Failed breaks
// out of the switch to the closing message, which is therefore also the outcome for any status the
// switch does not return on.
RestoreEnd TellWritten(const RestoreResult& res, const RestoreAsked& asked, const RestoreSteps& steps) {
  const std::string& name = asked.function;
  switch (res.status) {
    case RestoreResult::Status::AlreadyHeld:
      steps.tell("the flash ROM of the adapter at " + name + " already holds the backup " + asked.file +
                 ": nothing was written.");
      return RestoreEnd::Done;
    case RestoreResult::Status::Restored:
      steps.tell("the backup " + asked.file + " is back in the flash ROM of the adapter at " + name + ": " +
                 std::to_string(res.length) + " of " + std::to_string(res.length) + " bytes verified.");
      return RestoreEnd::Done;
    case RestoreResult::Status::Refused:
      steps.tell("the adapter at " + name + " cannot be restored: " + res.why + ". Nothing was written.");
      return RestoreEnd::Refused;
    case RestoreResult::Status::Failed:
      break;
  }
  // The reason in parentheses is added only when why is non-empty; the counts read, for example,
  // "12 of 65536 bytes differ".
  steps.tell("the backup " + asked.file + " could not be written back into the flash ROM of the adapter at " + name +
             (res.why.empty() ? std::string() : " (" + res.why + ")") + ": " + std::to_string(res.differing) +
             " of " + std::to_string(res.length) + " bytes differ. Do not restart the computer: run the restore again.");
  return RestoreEnd::Failed;
}

}  // namespace

RestoreEnd RestoreOnto(const BoardBackup& backup, const BoardBackup& board, const RestoreAsked& asked,
                       const RestoreSteps& steps) {
  // The other_board request goes to the rule, so the verdict can be Replacement instead of
  // Refused.
  const RestorePlan plan = PlanRestore(backup, board, asked.other_board);
  if (plan.verdict == RestorePlan::Verdict::Refused) {
    TellNotThisBoard(plan, asked, steps);
    return RestoreEnd::NotThisBoard;
  }
  // Notes are told before writing, so they are shown even when the write step stops.
  if (!plan.note.empty()) steps.tell(plan.note + ".");
  // The note is told only when OtherPcNote returns a non-empty text.
  if (const std::string note = OtherPcNote(backup, asked.this_pc); !note.empty()) steps.tell(note + ".");
  const std::optional<RestoreResult> res = steps.write(plan);
  // A nullopt means the program stopped and has already told why, so nothing more is told here.
  if (!res) return RestoreEnd::Stopped;
  // The replacement line is told only after a verified restore, and it comes before TellWritten's
  // final line.
  if (plan.verdict == RestorePlan::Verdict::Replacement && res->status == RestoreResult::Status::Restored) {
    steps.tell("the board at " + asked.function + " keeps its own bytes (those the update never writes): the "
               "backup's were not written there.");
  }
  return TellWritten(*res, asked, steps);
}

}  // namespace bbflash::backup
