/*
 * Backs up or restores the flash ROM of the maker's adapters on a simulated machine. RunRollback
 * sets up a RunState with a captured console, loads the built-in configuration, scans for
 * adapters, replays any recovery records and forwards what was printed to err. It then runs
 * Restore when a restore file is given, and Backup otherwise. Backup writes the ROM, its
 * description and, when one can be made, a twin for each adapter. ReadBackup checks such files for
 * size and SHA-256, then Restore plans the write, saves the board's current contents and writes.
 * Status 0 is done, 1 failed, 2 an unusable backup file.
 */
#include "bbflash-sim/rollback_run.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "bbflash-sim/output_file.h"
#include "rollback/restore_rule.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "core/load_config.h"
#include "core/run_state.h"
#include "recovery/replay/replay.h"
#include "discovery/scan.h"
#include "sim/file_read.h"
#include "common/sha256.h"

namespace bbflash::simrun {
namespace {

namespace fs = std::filesystem;

std::string FunctionName(std::uint8_t bus, std::uint8_t devfn) {
  char t[16];
  // devfn holds the device in its upper five bits and the function in the low three, so bus 3 with
  // devfn 0x11 gives 0000:03:02.1.
  std::snprintf(t, sizeof t, "0000:%02x:%02x.%u", bus, devfn >> 3, devfn & 7u);
  return t;
}

void Tell(std::FILE* err, const std::string& line) { std::fprintf(err, "bbflash-sim: %s\n", line.c_str()); }

std::string Stamp(const sim::MachineConfig& c) {
  char t[32];
  // Year, month, day, hours, minutes and seconds of the machine's start, zero-padded as
  // YYYYMMDD-HHMMSS, so every backup taken in one run shares the same stamp.
  std::snprintf(t, sizeof t, "%04u%02u%02u-%02u%02u%02u", c.start.year, c.start.month, c.start.day, c.start.hours,
                c.start.minutes, c.start.seconds);
  return t;
}

// A backup file: never over a file already there.
std::optional<std::string> WriteNew(const std::string& path, std::string_view text) {
  return WriteOutputFile(path, text, /*replace=*/false);
}
std::optional<std::string> WriteNew(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return WriteNew(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One adapter's backup files; the .rom path, or the sentence saying why not.
std::optional<std::string> WriteBackupFiles(const RollbackRequest& r, const std::string& stamp,
                                            rollback::BoardBackup& b, std::string* error) {
  // The hash is set before the description is written, so the description records it and
  // ReadBackup can check the .rom against it.
  b.sha256 = common::Sha256Hex(b.contents);
  std::string function = FunctionName(b.bus, b.devfn);
  // Colons become dashes in the file name, so 0000:03:02.1 gives bbflash-0000-03-02.1-STAMP.
  for (char& c : function) {
    if (c == ':') c = '-';
  }
  std::string stem = (fs::path(r.backup_dir) / ("bbflash-" + function + "-" + stamp)).string();
  // A backup already there is never replaced: it may be the only copy.
  for (int n = 2; fs::exists(stem + ".rom") || fs::exists(stem + ".txt"); ++n) {
    stem = (fs::path(r.backup_dir) / ("bbflash-" + function + "-" + stamp + "-" + std::to_string(n))).string();
  }
  const BackupFiles files = BackupFilesOf(stem + ".rom");
  // Each failure stores its message and returns nullopt through the comma operator. The ROM and
  // its description are required, while the twin is not.
  if (auto e = WriteNew(files.rom, b.contents)) return *error = *e, std::nullopt;
  if (auto e = WriteNew(files.description, rollback::DescribeBackup(b))) return *error = *e, std::nullopt;
  std::string why;
  if (const auto twin = sim::MakeTwin(AsFound(b), fs::path(files.part).filename().string(), &why)) {
    if (auto e = WriteNew(files.part, twin->contents)) return *error = *e, std::nullopt;
    if (auto e = WriteNew(files.twin, twin->machine)) return *error = *e, std::nullopt;
  } else {
    *error = "no twin: " + why;  // told by the caller; the backup itself stands
  }
  return files.rom;
}

std::optional<std::uint16_t> AdapterAt(const RunState& rs, std::uint8_t bus, std::uint8_t devfn) {
  for (std::uint16_t i = 0; i < rs.adapters.na; ++i) {
    // The first adapter found at that bus and devfn is returned, as its position in the run
    // state's adapter arrays.
    if (rs.adapters.bn[i] == bus && rs.adapters.dn[i] == devfn) return i;
  }
  return std::nullopt;
}

int Backup(RunState& rs, const RollbackRequest& r, const std::string& stamp, std::FILE* err) {
  if (rs.adapters.na == 0) {
    Tell(err, "no adapter of the maker was found: nothing to back up.");
    return 1;
  }
  int status = 0;
  // A failure on one adapter does not stop the others: the status becomes 1 and the loop goes on.
  for (std::uint16_t i = 0; i < rs.adapters.na; ++i) {
    const std::string name = FunctionName(rs.adapters.bn[i], rs.adapters.dn[i]);
    std::string why;
    std::optional<rollback::BoardBackup> b = rollback::TakeBoardBackup(rs, i, hw::WindowSize, &why);
    if (!b) {
      Tell(err, "the ROM of the adapter at " + name + " could not be backed up: " + why + ".");
      status = 1;
      continue;
    }
    // why is reused, so it is cleared first; any text left afterwards can only be
    // WriteBackupFiles' note that no twin was made.
    why.clear();
    b->machine = r.machine_name;
    const auto path = WriteBackupFiles(r, stamp, *b, &why);
    if (!path) {
      Tell(err, why);
      status = 1;
      continue;
    }
    Tell(err, "the ROM of the adapter at " + name + " (" + std::to_string(b->contents.size()) + " bytes, SHA-256 " +
                  b->sha256 + ") is backed up in " + *path + ".");
    // A path together with a note means the backup stands but no twin was made.
    if (!why.empty()) {
      Tell(err, "the board at " + name + " has " + why + ".");
    } else {
      Tell(err, "its twin, to rehearse the update on: " + BackupFilesOf(*path).twin + ".");
    }
  }
  return status;
}

int Restore(RunState& rs, const RollbackRequest& r, const std::string& stamp, const std::string& this_pc,
            std::FILE* err) {
  std::string why;
  // An unusable backup file returns 2, unlike the other failures, which return 1.
  const std::optional<rollback::BoardBackup> backup = ReadBackup(*r.restore, &why);
  if (!backup) {
    Tell(err, "the backup " + *r.restore + " cannot be used: " + why + ".");
    return 2;
  }
  const std::string name = FunctionName(backup->bus, backup->devfn);
  const std::optional<std::uint16_t> index = AdapterAt(rs, backup->bus, backup->devfn);
  if (!index) {
    Tell(err, "the backup " + *r.restore + " is of the adapter at " + name +
                  ", and there is no adapter of the maker there: nothing was written.");
    return 1;
  }
  // The adapter's current contents, which the plan also compares the backup with.
  const std::optional<rollback::BoardBackup> board = rollback::TakeBoardBackup(rs, *index, hw::WindowSize, &why);
  if (!board) {
    Tell(err, "the adapter at " + name + " cannot be restored: " + why + ". Nothing was written.");
    return 1;
  }
  const rollback::RestorePlan plan = rollback::PlanRestore(*backup, *board, r.other_board);
  if (plan.verdict == rollback::RestorePlan::Verdict::Refused) {
    Tell(err, "the backup " + *r.restore + " is not of the board at " + name + ": nothing was written.");
    for (const std::string& d : plan.differences) Tell(err, "  " + d);
    if (plan.other_board_helps) {
      Tell(err, "--other-board writes its image range all the same and keeps the board's own bytes (a replacement "
                "board of the same kind).");
    }
    return 1;
  }
  if (!plan.note.empty()) Tell(err, plan.note + ".");
  if (const std::string note = rollback::OtherPcNote(*backup, this_pc); !note.empty()) Tell(err, note + ".");
  // What the board holds now is backed up first, so that the restore can be undone.
  if (plan.source.contents != board->contents) {
    rollback::BoardBackup now = *board;
    // The undo copy is labelled with this machine, not with the backup's.
    now.machine = this_pc;
    std::string failed;
    const auto path = WriteBackupFiles(r, stamp, now, &failed);
    if (!path) {
      Tell(err, "what the adapter at " + name + " holds now could not be backed up (" + failed +
                    "), so it is not restored: nothing was written.");
      return 1;
    }
    Tell(err, "what the adapter at " + name + " holds now is backed up in " + *path + " (to undo the restore).");
  }
  const rollback::RestoreResult res = rollback::RestoreBoard(rs, *index, plan.source, *board);
  // Under the Replacement verdict the board keeps its own bytes, and this is told only after a
  // successful write.
  if (plan.verdict == rollback::RestorePlan::Verdict::Replacement &&
      res.status == rollback::RestoreResult::Status::Restored) {
    Tell(err, "the board at " + name + " keeps its own bytes (those the update never writes): the backup's were not "
              "written there.");
  }
  switch (res.status) {
    case rollback::RestoreResult::Status::AlreadyHeld:
      Tell(err, "the flash ROM of the adapter at " + name + " already holds the backup " + *r.restore +
                    ": nothing was written.");
      return 0;
    case rollback::RestoreResult::Status::Restored:
      Tell(err, "the backup " + *r.restore + " is back in the flash ROM of the adapter at " + name + ": " +
                    std::to_string(res.length) + " of " + std::to_string(res.length) + " bytes verified.");
      return 0;
    case rollback::RestoreResult::Status::Refused:
      Tell(err, "the adapter at " + name + " cannot be restored: " + res.why + ". Nothing was written.");
      return 1;
    case rollback::RestoreResult::Status::Failed:
      Tell(err, "the backup " + *r.restore + " could not be written back into the flash ROM of the adapter at " +
                    name + (res.why.empty() ? std::string() : " (" + res.why + ")") + ": " +
                    std::to_string(res.differing) + " of " + std::to_string(res.length) +
                    " bytes differ. Do not restart the computer: run the restore again.");
      return 1;
  }
  // Reached only by a status outside the four listed.
  return 1;
}

}  // namespace

BackupFiles BackupFilesOf(const std::string& rom) {
  std::string stem = rom;
  // The .rom suffix is stripped only from a longer name, so x.rom gives x.txt, x.toml and
  // x-part.bin. A name without the suffix keeps its whole text, so x.bin gives x.bin.txt.
  if (stem.size() > 4 && stem.ends_with(".rom")) stem.resize(stem.size() - 4);
  return BackupFiles{rom, stem + ".txt", stem + ".toml", stem + "-part.bin"};
}

std::optional<rollback::BoardBackup> ReadBackup(const std::string& rom, std::string* error) {
  const BackupFiles files = BackupFilesOf(rom);
  // The description is read and parsed first, because it gives the size and hash the .rom must
  // match.
  sim::ReadResult text = sim::ReadRegularFile(files.description, sim::MaxMachineFileBytes);
  if (text.problem) return *error = "its description " + files.description + " " + *text.problem, std::nullopt;
  std::string bad;
  std::optional<rollback::BoardBackup> b = rollback::ParseBackupDescription(
      std::string_view(reinterpret_cast<const char*>(text.bytes.data()), text.bytes.size()), &bad);
  if (!b) return *error = "its description " + files.description + ": " + bad, std::nullopt;
  sim::ReadResult bytes = sim::ReadRegularFile(files.rom, sim::MaxContentsBytes);
  if (bytes.problem) return *error = "it " + *bytes.problem, std::nullopt;
  // Size is checked before the hash. Once both pass, the file's bytes replace the contents
  // produced by the description parse.
  if (bytes.bytes.size() != b->contents.size()) {
    return *error = "it holds " + std::to_string(bytes.bytes.size()) + " bytes, its description says " +
                    std::to_string(b->contents.size()),
           std::nullopt;
  }
  if (common::Sha256Hex(bytes.bytes) != b->sha256) {
    return *error = "its SHA-256 is not the one its description records (the file was changed or damaged)",
           std::nullopt;
  }
  b->contents = std::move(bytes.bytes);
  return b;
}

sim::BoardAsFound AsFound(const rollback::BoardBackup& b) {
  sim::BoardAsFound f;
  f.bus = b.bus;
  // Only the device number is kept, and the function bits of devfn are dropped.
  f.device = static_cast<std::uint8_t>(b.devfn >> 3);
  f.vendor_id = b.vendor_id;
  f.device_id = b.device_id;
  f.revision = b.revision;
  f.subsystem = b.subsystem;
  f.command = b.command;
  f.bars = {b.bars[0], b.bars[1], b.bars[2]};
  f.rom_base = b.rom_bar;
  f.strap = b.strap;
  f.serial = b.serial;
  f.part_id = b.part_id;
  f.part_size = b.part_size;
  f.permuted = b.permuted;
  f.window = b.contents;
  return f;
}

int RunRollback(sim::Machine& machine, const RollbackRequest& request, std::FILE* err) {
  StringConsole quiet;
  RunState rs(machine, quiet);
  rs.config_text = config::BuiltinConfigText();
  if (!LoadConfigTables(rs)) {
    Tell(err, "no memory for the configuration tables.");
    return 1;
  }
  // Scanning comes before the replay, and both come before Backup or Restore. Either one then
  // works on the adapters found, with interrupted work already put back.
  machine.StartRun();
  (void)discovery::ScanAdapters(rs);
  // What an interrupted run (an interrupted restore too) left at risk goes
  // back first, as the updater's listing does it.
  (void)recovery::ReplayRecoveryRecords(rs);
  // Forwards the captured console line by line with the bbflash-sim prefix. A last line without a
  // newline is told too, so "a\nb" and "a\nb\n" both give two lines.
  for (std::size_t at = 0; at < quiet.text().size();) {
    const std::size_t nl = quiet.text().find('\n', at);
    Tell(err, quiet.text().substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? quiet.text().size() : nl + 1;
  }
  // Both branches use the machine's start stamp for file names, and the request's machine name
  // labels the undo copy.
  return request.restore ? Restore(rs, request, Stamp(machine.config()), request.machine_name, err)
                         : Backup(rs, request, Stamp(machine.config()), err);
}

}  // namespace bbflash::simrun
