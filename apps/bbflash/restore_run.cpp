#include "bbflash/restore_run.h"

#include <algorithm>
#include <string>
#include <vector>


#include "bbflash/progress_meter.h"
#include "bbflash/question.h"
#include "common/sha256.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "discovery/scan.h"
#include "platform/linux/backup.h"
#include "platform/linux/record_store.h"
#include "platform/linux/sysfs.h"
#include "recovery/replay/replay.h"
#include "rollback/restore_rule.h"

namespace bbflash::linuxapp {

using namespace linuxport;

std::optional<rollback::BoardBackup> ReadBackupFile(Os& os, const std::string& rom, std::string* why) {
  // The file named first: a missing backup is named as the user wrote it.
  std::vector<std::uint8_t> bytes;
  if (auto e = ReadWholeFile(os, rom, 16u << 20, bytes)) return *why = *e, std::nullopt;
  std::string stem = rom;
  if (stem.size() > 4 && stem.ends_with(".rom")) stem.resize(stem.size() - 4);
  const std::string txt = stem + ".txt";
  std::vector<std::uint8_t> text;
  if (auto e = ReadWholeFile(os, txt, 1u << 20, text)) return *why = "its description " + *e, std::nullopt;
  std::string bad;
  auto b = rollback::ParseBackupDescription(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                            &bad);
  if (!b) return *why = "its description " + txt + ": " + bad, std::nullopt;
  if (bytes.size() != b->contents.size()) {
    return *why = "it holds " + std::to_string(bytes.size()) + " bytes, its description says " +
                  std::to_string(b->contents.size()),
           std::nullopt;
  }
  if (common::Sha256Hex(bytes) != b->sha256) {
    return *why = "its SHA-256 is not the one its description records (the file was changed or damaged)",
           std::nullopt;
  }
  b->contents = std::move(bytes);
  return b;
}

void ReplayLeftRecords(RunState& rs, LinuxPort& port, std::vector<TakenBackup>& taken, const Tell& tell) {
  StringConsole replayed;
  RunState replay(port, replayed);
  replay.config_text = config::BuiltinConfigText();
  if (!LoadTables(replay)) return;
  (void)discovery::ScanAdapters(replay);
  const std::vector<recovery::ReplayedRecord> replays = recovery::ReplayRecoveryRecords(replay);
  for (std::size_t at = 0; at < replayed.text().size();) {
    const std::size_t nl = replayed.text().find('\n', at);
    tell("bbflash: " + replayed.text().substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? replayed.text().size() : nl + 1;
  }
  // A board a replay wrote to is identified again: what was read of it before
  // is no longer what it holds.
  if (std::none_of(replays.begin(), replays.end(), [](const recovery::ReplayedRecord& r) { return r.wrote(); })) {
    return;
  }
  (void)discovery::ScanAdapters(rs);
  for (const recovery::ReplayedRecord& done : replays) {
    if (!done.wrote()) continue;
    for (TakenBackup& t : taken) {
      if (t.bn != done.bus || t.dn != done.devfn) continue;
      t.board.reset();
      for (std::uint16_t i = 0; i < rs.adapters.na && !t.board; ++i) {
        if (rs.adapters.bn[i] != t.bn || rs.adapters.dn[i] != t.dn) continue;
        std::string ignored;
        t.board = rollback::TakeBoardBackup(rs, i, static_cast<std::uint32_t>(t.backup.contents.size()), &ignored);
        if (t.board) t.board->sha256 = common::Sha256Hex(t.board->contents);
      }
    }
  }
}

namespace {

// The backup's adapter among those backed up; the refusal sentence when it is
// not there or its part is not known.
const TakenBackup* Target(const std::string& file, const rollback::BoardBackup& backup,
                          const std::vector<TakenBackup>& taken, std::string* refusal) {
  const std::string name = FunctionName(backup.bus, backup.devfn);
  const TakenBackup* target = nullptr;
  for (const TakenBackup& t : taken) {
    if (t.bn == backup.bus && t.dn == backup.devfn) target = &t;
  }
  if (target == nullptr) {
    *refusal = "the backup " + file + " is of the adapter at " + name +
               ", and no adapter of the maker there could be backed up: nothing was written.";
  } else if (!target->board) {
    *refusal = "the part of the adapter at " + name + " could not be identified, so the backup " + file +
               " cannot be checked against it: nothing was written.";
    target = nullptr;
  }
  return target;
}

// What the restore did, in the lines the user reads; the run's status.
int TellRestored(WriteSession& session, const rollback::RestoreResult& res, const std::string& file,
                 const std::string& name) {
  const Tell& tell = session.tell();
  switch (res.status) {
    case rollback::RestoreResult::Status::AlreadyHeld:
      tell("bbflash: the flash ROM of the adapter at " + name + " already holds the backup " + file +
           ": nothing was written.");
      return 0;
    case rollback::RestoreResult::Status::Restored:
      tell("bbflash: the backup " + file + " is back in the flash ROM of the adapter at " + name + ": " +
           std::to_string(res.length) + " of " + std::to_string(res.length) + " bytes verified.");
      return 0;
    case rollback::RestoreResult::Status::Refused:
      return session.Refuse("the adapter at " + name + " cannot be restored: " + res.why + ". Nothing was written.");
    case rollback::RestoreResult::Status::Failed:
      tell("bbflash: the backup " + file + " could not be written back into the flash ROM of the adapter at " + name +
           (res.why.empty() ? std::string() : " (" + res.why + ")") + ": " + std::to_string(res.differing) + " of " +
           std::to_string(res.length) + " bytes differ. Do not restart the computer: run the restore again.");
      return 1;
  }
  return 1;
}

}  // namespace

std::vector<std::string> RestoreQuestion(const std::string& file, const rollback::BoardBackup& backup,
                                         const std::string& backup_dir) {
  return {"bbflash: about to write the backup " + file + " back into the whole flash ROM of the adapter at " +
          FunctionName(backup.bus, backup.devfn) + " (" + backup.part + "), once its part is identified and found " +
          "to be the backup's; what it holds now is backed up first, into " + backup_dir + "."};
}

int RestoreFromBackup(const AppOptions& o, WriteSession& session, Os& os, std::FILE* err,
                      const rollback::BoardBackup& backup, const std::vector<TakenBackup>& taken) {
  const Tell& tell = session.tell();
  const std::string file = *o.restore;
  const std::string name = FunctionName(backup.bus, backup.devfn);
  std::string refusal;
  const TakenBackup* target = Target(file, backup, taken, &refusal);
  if (target == nullptr) return session.Refuse(refusal);
  const rollback::RestorePlan plan = rollback::PlanRestore(backup, *target->board, o.other_board);
  if (plan.verdict == rollback::RestorePlan::Verdict::Refused) {
    tell("bbflash: the backup " + file + " is not of the board at " + name + ": nothing was written.");
    for (const std::string& d : plan.differences) tell("bbflash:   " + d);
    if (plan.other_board_helps) {
      tell("bbflash: --other-board writes its image range all the same and keeps the board's own bytes (a "
           "replacement board of the same kind).");
    }
    return 1;
  }
  // The question was asked before any command went to a part; what the
  // board's identification adds is told here.
  if (!plan.note.empty()) tell("bbflash: " + plan.note + ".");
  if (const std::string note = rollback::OtherPcNote(backup, MachineName(os)); !note.empty()) {
    tell("bbflash: " + note + ".");
  }
  const SleepHold hold(os, tell, "writing a backup back into a graphics board's flash ROM");
  RunState& rs = session.scratch();
  std::uint16_t index = 0;
  while (index < rs.adapters.na && (rs.adapters.bn[index] != backup.bus || rs.adapters.dn[index] != backup.devfn)) {
    ++index;
  }
  // The write at real-time priority, as the update's, with its progress line.
  ProgressMeter meter(os, err, os.IsTerminal(2));
  rs.progress = [&meter](ProgressPhase phase, std::uint32_t done, std::uint32_t total) {
    meter.Report(phase, done, total);
  };
  const rollback::RestoreResult res = rollback::RestoreBoard(rs, index, plan.source, *target->board);
  rs.progress = nullptr;
  meter.Finish();
  if (plan.verdict == rollback::RestorePlan::Verdict::Replacement &&
      res.status == rollback::RestoreResult::Status::Restored) {
    tell("bbflash: the board at " + name + " keeps its own bytes (those the update never writes): the backup's were "
         "not written there.");
  }
  return TellRestored(session, res, file, name);
}

}  // namespace bbflash::linuxapp
