/*
 * Restores a ROM backup file onto the adapter it was taken from, and replays recovery records left
 * by earlier runs. ReadBackupFile joins a ROM image with its description into one BoardBackup.
 * ReplayLeftRecords replays the records through a separate run state, then reads again each board
 * a replay wrote. RestoreFromBackup picks the target among this run's backups and finds its place
 * in the discovery table. It hands RestoreOnto a write step that runs RestoreBoard under a sleep
 * hold and a progress meter, then maps how the restore ended to an exit status.
 */
#include "bbflash/restore_run.h"

#include <algorithm>
#include <string>
#include <vector>

#include "bbflash/app.h"
#include "bbflash/progress_meter.h"
#include "bbflash/question.h"
#include "common/sha256.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "discovery/scan.h"
#include "platform/linux/backup.h"
#include "platform/linux/record_store.h"
#include "platform/linux/sysfs.h"
#include "replay/replay.h"
#include "backup/backup_files.h"
#include "backup/restore_steps.h"

namespace bbflash::linuxapp {

using namespace linuxport;

// The ROM is read with a 16 MiB limit and its description with a 1 MiB limit. WithContents
// attaches the bytes and their SHA-256 and may still fail with `why`.
std::optional<backup::BoardBackup> ReadBackupFile(Os& os, const std::string& rom, std::string* why) {
  // The file named first: a missing backup is named as the user wrote it.
  std::vector<std::uint8_t> bytes;
  // The comma expression stores the reason in `why` and returns nullopt.
  if (auto e = ReadWholeFile(os, rom, 16u << 20, bytes)) return *why = *e, std::nullopt;
  const std::string txt = backup::BackupFilesOf(rom).description;
  std::vector<std::uint8_t> text;
  if (auto e = ReadWholeFile(os, txt, 1u << 20, text)) return *why = "its description " + *e, std::nullopt;
  auto b = backup::BackupOfDescription(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                       txt, why);
  if (!b) return std::nullopt;
  const std::string sha256 = common::Sha256Hex(bytes);
  return backup::WithContents(std::move(*b), std::move(bytes), sha256, why);
}

// The replay runs with its own RunState over the same port, with the built-in config, and its
// console lines are told with a "bbflash: " prefix. If the tables cannot be loaded, nothing is
// replayed.
void ReplayLeftRecords(RunState& rs, LinuxPort& port, std::vector<TakenBackup>& taken, const Tell& tell) {
  StringConsole replayed;
  RunState replay(port, replayed);
  replay.config_text = config::BuiltinConfigText();
  if (!LoadTables(replay)) return;
  (void)discovery::ScanAdapters(replay.hw, replay.cfg, replay.discovery);
  const std::vector<recovery::ReplayedRecord> replays = recovery::ReplayRecoveryRecords(replay);
  for (const std::string& line : replayed.Lines()) tell("bbflash: " + line);
  // A board a replay wrote to is identified again: what was read of it before
  // is no longer what it holds.
  if (std::none_of(replays.begin(), replays.end(), [](const recovery::ReplayedRecord& r) { return r.wrote(); })) {
    return;
  }
  (void)discovery::ScanAdapters(rs.hw, rs.cfg, rs.discovery);
  for (const recovery::ReplayedRecord& done : replays) {
    if (!done.wrote()) continue;
    for (TakenBackup& t : taken) {
      if (t.bn != done.bus || t.dn != done.devfn) continue;
      t.board.reset();
      for (std::uint16_t i = 0; i < rs.discovery.adapters.na && !t.board; ++i) {
        if (rs.discovery.adapters.bn[i] != t.bn || rs.discovery.adapters.dn[i] != t.dn) continue;
        std::string ignored;
        // The fresh read has the size of the earlier backup's contents. On failure `board` stays
        // empty and the reason is dropped. A successful read also ends the index loop through its
        // `!t.board` condition.
        t.board = backup::TakeBoardBackup(rs, i, static_cast<std::uint32_t>(t.backup.contents.size()), &ignored);
        if (t.board) t.board->sha256 = common::Sha256Hex(t.board->contents);
      }
    }
  }
}

namespace {

// The backup's adapter among those backed up; the refusal sentence when it is
// not there or its part is not known.
const TakenBackup* Target(const std::string& file, const backup::BoardBackup& backup,
                          const std::vector<TakenBackup>& taken, std::string* refusal) {
  const std::string name = FunctionName(backup.bus, backup.devfn);
  const TakenBackup* target = nullptr;
  for (const TakenBackup& t : taken) {
    // When more than one backup has this bus and devfn, the last one wins.
    if (t.bn == backup.bus && t.dn == backup.devfn) target = &t;
  }
  if (target == nullptr) {
    *refusal = "the backup " + file + " is of the adapter at " + name +
               ", and no adapter of the maker there could be backed up: nothing was written.";
  } else if (!target->board) {
    *refusal = "the part of the adapter at " + name + " could not be identified, so the backup " + file +
               " cannot be checked against it: nothing was written.";
    // A backup whose part is unknown counts as no target, so the caller refuses.
    target = nullptr;
  }
  return target;
}

}  // namespace

std::vector<std::string> RestoreQuestion(const std::string& file, const backup::BoardBackup& backup,
                                         const std::string& backup_dir) {
  return {"bbflash: about to write the backup " + file + " back into the whole flash ROM of the adapter at " +
          FunctionName(backup.bus, backup.devfn) + " (" + backup.part + "), once its part is identified and found " +
          "to be the backup's; what it holds now is backed up first, into " + backup_dir + "."};
}

int RestoreFromBackup(const AppOptions& o, WriteSession& session, Os& os, std::FILE* err,
                      const backup::BoardBackup& kept, const std::vector<TakenBackup>& taken) {
  std::string refusal;
  const TakenBackup* target = Target(*o.restore, kept, taken, &refusal);
  if (target == nullptr) return session.Refuse(refusal);
  RunState& rs = session.scratch();
  const AdapterTable& t = rs.discovery.adapters;
  std::uint16_t index = 0;
  while (index < t.na && (t.bn[index] != kept.bus || t.dn[index] != kept.devfn)) ++index;
  backup::RestoreSteps steps;
  steps.tell = [&session](const std::string& line) { session.tell()("bbflash: " + line); };
  steps.write = [&](const backup::RestorePlan& plan) -> std::optional<backup::RestoreResult> {
    // The question was asked before any command went to a part. The write at
    // real-time priority, as the update's, with its progress line.
    const SleepHold hold(os, session.tell(), "writing a backup back into a graphics board's flash ROM");
    ProgressMeter meter(os, err, os.IsTerminal(2));
    // The hook holds `meter` by reference, so it is cleared before `meter` goes out of scope.
    // Finish also gives up real-time priority.
    rs.flow.progress = [&meter](ProgressPhase phase, std::uint32_t done, std::uint32_t total) {
      meter.Report(phase, done, total);
    };
    const backup::RestoreResult res = backup::RestoreBoard(rs, index, plan.source, *target->board);
    rs.flow.progress = nullptr;
    meter.Finish();
    return res;
  };
  const backup::RestoreAsked asked{*o.restore, FunctionName(kept.bus, kept.devfn), o.other_board, MachineName(os)};
  // Done gives 0 and Refused gives RefusedStatus. Every other end gives 1, as does the fallback
  // after the switch.
  switch (backup::RestoreOnto(kept, *target->board, asked, steps)) {
    case backup::RestoreEnd::Done: return 0;
    case backup::RestoreEnd::Refused: return RefusedStatus;
    case backup::RestoreEnd::NotThisBoard:
    case backup::RestoreEnd::Stopped:
    case backup::RestoreEnd::Failed: return 1;
  }
  return 1;
}

}  // namespace bbflash::linuxapp
