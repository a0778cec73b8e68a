/*
 * Backs up or restores the ROMs of the simulated PC's adapters, with every line sent to `err`
 * through Tell. RunBackupOrRestore loads the built-in configuration into a RunState that writes to
 * a quiet console, starts the machine, scans for adapters and replays recovery records, passes on
 * the collected console lines, and only then branches on `request.restore`. Backup writes a .rom,
 * a .txt and, when one can be made, a twin for each adapter under a stem no existing file takes.
 * Restore reads a kept backup, finds the adapter at its bus and devfn, and lets
 * backup::RestoreOnto decide; its write step first backs up the board's current contents when they
 * differ.
 */
#include "bbflash-sim/backup_run.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "bbflash-sim/output_file.h"
#include "backup/restore_steps.h"
#include "sim/backup_twin.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "core/load_config.h"
#include "core/run_state.h"
#include "replay/replay.h"
#include "discovery/scan.h"
#include "sim/file_read.h"
#include "common/sha256.h"

namespace bbflash::simrun {
namespace {

namespace fs = std::filesystem;

// The device is the upper five bits of devfn and the function the lower three: bus 0x01 with devfn
// 0x09 gives "0000:01:01.1", 12 characters, which fits the 16-byte buffer.
std::string FunctionName(std::uint8_t bus, std::uint8_t devfn) {
  char t[16];
  std::snprintf(t, sizeof t, "0000:%02x:%02x.%u", bus, devfn >> 3, devfn & 7u);
  return t;
}

void Tell(std::FILE* err, const std::string& line) { std::fprintf(err, "bbflash-sim: %s\n", line.c_str()); }

// Gives the machine's configured start time as four-digit year, month, day, a dash, then hours,
// minutes and seconds, each two digits wide. Backup and Restore both use it, so every file of one
// run carries the same stamp.
std::string Stamp(const sim::MachineConfig& c) {
  char t[32];
  std::snprintf(t, sizeof t, "%04u%02u%02u-%02u%02u%02u", c.start.year, c.start.month, c.start.day, c.start.hours,
                c.start.minutes, c.start.seconds);
  return t;
}

// A backup file: never over a file already there.
std::optional<std::string> WriteNew(const std::string& path, std::string_view text) {
  // With replace false an existing file is left alone and the returned text says why nothing was
  // written.
  return WriteOutputFile(path, text, /*replace=*/false);
}
std::optional<std::string> WriteNew(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The view only points at the vector's bytes, so `bytes` must stay alive until the write
  // returns.
  return WriteNew(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One adapter's backup files; the .rom path, or the sentence saying why not.
std::optional<std::string> WriteBackupFiles(const BackupRequest& r, const std::string& stamp,
                                            backup::BoardBackup& b, std::string* error) {
  // The hash is stored in `b` before anything is written, because the caller's BackedUpLine reads
  // b.sha256. FreeStem's predicate counts a stem as taken when either its .rom or its .txt exists.
  // Files go out in the order rom, description, part, twin, and the first failure stops the rest.
  // A twin that cannot be made is not a failure: the .rom path is returned and *error carries "no
  // twin: ...", so callers must treat a non-empty error beside a path as a note.
  b.sha256 = common::Sha256Hex(b.contents);
  const std::string stem = backup::FreeStem(
      (fs::path(r.backup_dir) / backup::BackupStem(FunctionName(b.bus, b.devfn), stamp)).string(),
      [](const std::string& s) { return fs::exists(s + ".rom") || fs::exists(s + ".txt"); });
  const BackupFiles files = BackupFilesOf(stem + ".rom");
  // The comma expression sets *error and then returns nullopt.
  if (auto e = WriteNew(files.rom, b.contents)) return *error = *e, std::nullopt;
  if (auto e = WriteNew(files.description, backup::DescribeBackup(b))) return *error = *e, std::nullopt;
  std::string why;
  if (const auto twin = sim::MakeTwin(sim::AsFound(b), fs::path(files.part).filename().string(), &why)) {
    if (auto e = WriteNew(files.part, twin->contents)) return *error = *e, std::nullopt;
    if (auto e = WriteNew(files.twin, twin->machine)) return *error = *e, std::nullopt;
  } else {
    *error = "no twin: " + why;  // told by the caller; the backup itself stands
  }
  return files.rom;
}

// Returns the first index below `na` whose `bn` entry equals `bus` and whose `dn` entry equals
// `devfn`, or nullopt when no index matches.
std::optional<std::uint16_t> AdapterAt(const RunState& rs, std::uint8_t bus, std::uint8_t devfn) {
  for (std::uint16_t i = 0; i < rs.discovery.adapters.na; ++i) {
    if (rs.discovery.adapters.bn[i] == bus && rs.discovery.adapters.dn[i] == devfn) return i;
  }
  return std::nullopt;
}

// Adapter `i` backed up, its lines told; false when it could not be.
bool BackUpOne(RunState& rs, const BackupRequest& r, const std::string& stamp, std::uint16_t i, std::FILE* err) {
  const std::string name = FunctionName(rs.discovery.adapters.bn[i], rs.discovery.adapters.dn[i]);
  std::string why;
  // hw::WindowSize is the read window handed to TakeBoardBackup.
  std::optional<backup::BoardBackup> b = backup::TakeBoardBackup(rs, i, hw::WindowSize, &why);
  if (!b) {
    Tell(err, "the ROM of the adapter at " + name + " could not be backed up: " + why + ".");
    return false;
  }
  // Cleared because WriteBackupFiles leaves `why` non-empty on success when no twin was made.
  // Leftover text here would be misread as that note.
  why.clear();
  b->machine = r.machine_name;
  const auto path = WriteBackupFiles(r, stamp, *b, &why);
  if (!path) {
    Tell(err, why);
    return false;
  }
  Tell(err, backup::BackedUpLine(name, b->contents.size(), b->sha256, *path));
  // A non-empty `why` here is always the "no twin: ..." note, so this prints "the board at ... has
  // no twin: ...".
  if (!why.empty()) {
    Tell(err, "the board at " + name + " has " + why + ".");
  } else {
    Tell(err, "its twin, to rehearse the update on: " + BackupFilesOf(*path).twin + ".");
  }
  return true;
}

// Returns 1 when no adapter was found. Otherwise it tries every adapter even after one fails, and
// returns 1 if any failed.
int Backup(RunState& rs, const BackupRequest& r, const std::string& stamp, std::FILE* err) {
  if (rs.discovery.adapters.na == 0) {
    Tell(err, "no adapter of the maker was found: nothing to back up.");
    return 1;
  }
  int status = 0;
  for (std::uint16_t i = 0; i < rs.discovery.adapters.na; ++i) {
    if (!BackUpOne(rs, r, stamp, i, err)) status = 1;
  }
  return status;
}

// What the board holds now, backed up before the restore writes, so that the
// restore can be undone; false (told) when it could not be.
bool BackUpBeforeRestore(const BackupRequest& r, const std::string& stamp, const backup::BoardBackup& board,
                         const std::string& this_pc, std::FILE* err) {
  const std::string name = FunctionName(board.bus, board.devfn);
  // The board is copied so it can carry this PC's name without changing the caller's backup.
  backup::BoardBackup now = board;
  now.machine = this_pc;
  std::string failed;
  const auto path = WriteBackupFiles(r, stamp, now, &failed);
  if (!path) {
    Tell(err, "what the adapter at " + name + " holds now could not be backed up (" + failed +
                  "), so it is not restored: nothing was written.");
    return false;
  }
  Tell(err, "what the adapter at " + name + " holds now is backed up in " + *path + " (to undo the restore).");
  return true;
}

// Exit status 2 means the backup file cannot be used. Status 1 covers three cases: no adapter at
// its address, the current contents cannot be read, or RestoreOnto ends other than Done. The write
// lambda captures `board`, `index` and `rs` by reference, which holds only because RestoreOnto
// calls it before Restore returns.
int Restore(RunState& rs, const BackupRequest& r, const std::string& stamp, const std::string& this_pc,
            std::FILE* err) {
  std::string why;
  const std::optional<backup::BoardBackup> kept = ReadBackup(*r.restore, &why);
  if (!kept) {
    Tell(err, "the backup " + *r.restore + " cannot be used: " + why + ".");
    return 2;
  }
  const std::string name = FunctionName(kept->bus, kept->devfn);
  const std::optional<std::uint16_t> index = AdapterAt(rs, kept->bus, kept->devfn);
  if (!index) {
    Tell(err, "the backup " + *r.restore + " is of the adapter at " + name +
                  ", and there is no adapter of the maker there: nothing was written.");
    return 1;
  }
  const std::optional<backup::BoardBackup> board = backup::TakeBoardBackup(rs, *index, hw::WindowSize, &why);
  if (!board) {
    Tell(err, "the adapter at " + name + " cannot be restored: " + why + ". Nothing was written.");
    return 1;
  }
  backup::RestoreSteps steps;
  steps.tell = [err](const std::string& line) { Tell(err, line); };
  steps.write = [&](const backup::RestorePlan& plan) -> std::optional<backup::RestoreResult> {
    // A backup of the board is taken only when the plan would change its contents. When that
    // backup fails, nullopt is returned before RestoreBoard runs, so nothing is written.
    if (plan.source.contents != board->contents && !BackUpBeforeRestore(r, stamp, *board, this_pc, err)) {
      return std::nullopt;
    }
    return backup::RestoreBoard(rs, *index, plan.source, *board);
  };
  const backup::RestoreEnd end = backup::RestoreOnto(*kept, *board, {*r.restore, name, r.other_board, this_pc}, steps);
  return end == backup::RestoreEnd::Done ? 0 : 1;
}

}  // namespace

// The description is read and parsed before the .rom, so a bad description is reported without
// reading the contents. The two reads are capped at MaxMachineFileBytes and MaxContentsBytes.
std::optional<backup::BoardBackup> ReadBackup(const std::string& rom, std::string* error) {
  const BackupFiles files = BackupFilesOf(rom);
  sim::ReadResult text = sim::ReadRegularFile(files.description, sim::MaxMachineFileBytes);
  if (text.problem) return *error = "its description " + files.description + " " + *text.problem, std::nullopt;
  const std::string_view description(reinterpret_cast<const char*>(text.bytes.data()), text.bytes.size());
  std::optional<backup::BoardBackup> b = backup::BackupOfDescription(description, files.description, error);
  if (!b) return std::nullopt;
  sim::ReadResult bytes = sim::ReadRegularFile(files.rom, sim::MaxContentsBytes);
  if (bytes.problem) return *error = "it " + *bytes.problem, std::nullopt;
  // The hash is taken into a local first. Hashing inside the call below could read `bytes.bytes`
  // after it was moved from, since argument order is unspecified.
  const std::string sha256 = common::Sha256Hex(bytes.bytes);
  return backup::WithContents(std::move(*b), std::move(bytes.bytes), sha256, error);
}

// The configuration tables must load before the machine starts. Scanning and recovery replay run
// before any backup, so a backup holds the contents after an interrupted run's records have been
// put back.
int RunBackupOrRestore(sim::Machine& machine, const BackupRequest& request, std::FILE* err) {
  StringConsole quiet;
  RunState rs(machine, quiet);
  rs.config_text = config::BuiltinConfigText();
  if (!LoadConfigTables(rs)) {
    Tell(err, "no memory for the configuration tables.");
    return 1;
  }
  machine.StartRun();
  (void)discovery::ScanAdapters(rs.hw, rs.cfg, rs.discovery);
  // What an interrupted run (an interrupted restore too) left at risk goes
  // back first, as the updater's listing does it.
  (void)recovery::ReplayRecoveryRecords(rs);
  for (const std::string& line : quiet.Lines()) Tell(err, line);
  return request.restore ? Restore(rs, request, Stamp(machine.config()), request.machine_name, err)
                         : Backup(rs, request, Stamp(machine.config()), err);
}

}  // namespace bbflash::simrun
