#include "bbflash/rom_backup.h"

#include <cinttypes>
#include <cstdio>

#include "common/sha256.h"
#include "config/lookups.h"
#include "core/load_config.h"
#include "hw/pci_config.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/serial/serial_steps.h"
#include "platform/linux/record_store.h"
#include "platform/linux/sysfs.h"
#include "backup/backup_files.h"
#include "backup/board_backup.h"
#include "sim/backup_twin.h"

namespace bbflash::linuxapp {

bool LoadTables(RunState& rs) { return LoadConfigTables(rs); }

std::string RomRead::Why() const {
  switch (failure) {
    case Failure::None: return "";
    case Failure::Open: return "it could not be opened (" + detail + ")";
    case Failure::Unsteady: return "it read differently twice, first at offset " + detail;
    case Failure::Empty: return "its ROM window is empty";
  }
  return "";
}

RomRead ReadAdapterRom(RunState& rs, linuxport::LinuxPort& port, std::uint8_t bn, std::uint8_t dn,
                       std::uint16_t asictype) {
  RomRead r;
  config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, asictype);
  if (entry == nullptr) {
    r.failure = RomRead::Failure::Open;
    r.detail = "the configuration has no entry for its chip";
    return r;
  }
  rs.discovery.rom_is_parallel = discovery::ReadRomType(rs.hw, bn, dn);
  discovery::OpenAccess access = discovery::SetupAccess(rs, bn, dn, entry);
  if (access.error() != nullptr) {
    r.failure = RomRead::Failure::Open;
    r.detail = access.error();
    return r;
  }
  const bool serial = rs.discovery.rom_is_parallel == 0;
  if (serial) flash::SetSerialRunBit(access.regs());
  std::size_t differs = 0;
  auto contents = ReadTwice(access.crom(), port.MappedLength(access.crom()), &differs);
  if (serial) flash::ClearSerialRunBit(access.regs());
  if (!contents) {
    char at[16];
    std::snprintf(at, sizeof at, "0x%zX", differs);
    r.failure = RomRead::Failure::Unsteady;
    r.detail = at;
  } else if (contents->empty()) {
    r.failure = RomRead::Failure::Empty;
  } else {
    r.contents = std::move(*contents);
  }
  return r;
}

namespace {

// Why the ROM of adapter `index` (at `name`) could not be read for its
// backup: the sentence that stops the run, or none when the run goes on
// without that adapter (told on `tell`).
std::optional<std::string> ReadRefusal(std::uint16_t index, const std::string& name, const RomRead& r,
                                       const std::function<void(std::string_view)>& tell) {
  switch (r.failure) {
    case RomRead::Failure::None: break;
    case RomRead::Failure::Open:
      // Adapter 0 is the one an update writes: without its backup the run stops
      // here, whatever it was for (an update, --backup or --restore).
      if (index == 0) {
        return "The ROM of the adapter at " + name + " could not be opened for its backup (" + r.detail +
               "), so the run stops: nothing was written.";
      }
      if (tell) {
        tell("bbflash: the ROM of the adapter at " + name + " could not be opened for its backup (" + r.detail +
             "), so nothing will be written to it.");
      }
      break;
    case RomRead::Failure::Unsteady:
      return "The ROM of the adapter at " + name + " read differently twice (first at offset " + r.detail +
             "), so it cannot be backed up faithfully: nothing was written.";
    case RomRead::Failure::Empty:
      return "The ROM window of the adapter at " + name + " is empty, so it cannot be backed up: nothing was written.";
  }
  return std::nullopt;
}

// The ROM of one adapter as its window shows it (read twice, nothing sent to
// its part), added to `read`; or the sentence saying why not.
std::optional<std::string> ReadOne(RunState& rs, linuxport::LinuxPort& port, std::uint16_t index,
                                   const std::function<void(std::string_view)>& tell, std::vector<TakenBackup>& read) {
  const std::uint8_t bn = rs.discovery.adapters.bn[index];
  const std::uint8_t dn = rs.discovery.adapters.dn[index];
  const std::uint16_t asictype = rs.discovery.adapters.asictype[index];
  const std::string name = linuxport::FunctionName(bn, dn);
  if (config::DefinedAsicEntry(rs.cfg, asictype) == nullptr) return std::nullopt;  // the updater never opens it either

  RomRead r = ReadAdapterRom(rs, port, bn, dn, asictype);
  if (r.failure != RomRead::Failure::None) return ReadRefusal(index, name, r, tell);
  TakenBackup t;
  t.bn = bn;
  t.dn = dn;
  t.asictype = asictype;
  t.index = index;
  t.words.bus = bn;
  t.words.devfn = dn;
  backup::ReadConfigWords(rs.hw, t.words);
  t.backup.function = name;
  t.backup.contents = std::move(r.contents);
  read.push_back(std::move(t));
  return std::nullopt;
}

// The part of a read adapter identified (what that changes put back): its
// board as a restore compares it, or none (t.unidentified says why).
std::optional<backup::BoardBackup> IdentifyBoard(RunState& rs, TakenBackup& t) {
  std::optional<backup::BoardBackup> board = backup::TakeBoardBackup(
      rs, t.index, static_cast<std::uint32_t>(t.backup.contents.size()), &t.unidentified);
  if (board && board->contents != t.backup.contents) {
    board.reset();
    t.unidentified = "it read differently before and after";
  }
  return board;
}

// The description a restore checks and the board's twin, in the backup's
// files; *no_twin says why there is no twin.
void DescribeIdentified(linuxport::LinuxPort& port, TakenBackup& t, backup::BoardBackup& board,
                        std::string* no_twin) {
  linuxport::RomBackup& b = t.backup;
  board.sha256 = common::Sha256Hex(b.contents);
  board.machine = linuxport::MachineName(port.os());
  b.description = backup::DescribeBackup(board);
  const sim::BoardAsFound found = sim::AsFound(board);
  const auto first = sim::MakeTwin(found, "", no_twin);
  if (!first) return;
  b.twin_contents = first->contents;
  b.twin = [found](const std::string& part_file) {
    std::string why;
    const std::string slash = part_file.substr(part_file.rfind('/') + 1);
    const auto twin = sim::MakeTwin(found, slash, &why);
    return twin ? twin->machine : std::string();
  };
  t.found = found;
}

// Where the backup went, and what it holds of the part and its twin.
void TellBackedUp(const TakenBackup& t, bool identified, const std::string& no_twin,
                  const std::function<void(std::string_view)>& tell) {
  const std::string name = linuxport::FunctionName(t.bn, t.dn);
  tell("bbflash: " + backup::BackedUpLine(name, t.backup.contents.size(), common::Sha256Hex(t.backup.contents), t.path));
  if (!identified) {
    tell("bbflash: the part of the adapter at " + name + " could not be identified (" + t.unidentified +
         "): its backup has no part lines, so bbflash --restore cannot check it, and no twin.");
  } else if (no_twin.empty()) {
    tell("bbflash: its twin, to rehearse the update on with bbflash-sim --machine: " +
         backup::BackupFilesOf(t.path).twin + ".");
  } else {
    tell("bbflash: the board at " + name + " has no twin: " + no_twin + ".");
  }
}

// A read adapter's part identified, then its files written and told.
std::optional<std::string> FinishOne(RunState& rs, linuxport::LinuxPort& port, TakenBackup& t,
                                     const linuxport::BackupDir& dir, const std::string& stamp,
                                     const std::function<void(std::string_view)>& tell) {
  std::optional<backup::BoardBackup> board = IdentifyBoard(rs, t);
  std::string no_twin;
  if (board) {
    DescribeIdentified(port, t, *board, &no_twin);
  } else {
    t.words.sha256 = common::Sha256Hex(t.backup.contents);
    t.backup.description = backup::DescribeUnidentified(t.words, t.backup.function, t.backup.contents.size());
  }
  std::string path;
  if (auto e = linuxport::WriteBackup(port.os(), dir, t.backup, stamp, &path)) return *e + " Nothing was written.";
  port.MarkBackedUp(t.bn, t.dn);
  t.path = path;
  if (tell) TellBackedUp(t, board.has_value(), no_twin, tell);
  t.board = std::move(board);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> BackUpAdapterRoms(RunState& rs, linuxport::LinuxPort& port,
                                             const linuxport::BackupDir& dir, const std::string& stamp,
                                             const std::function<void(std::string_view)>& tell,
                                             std::vector<TakenBackup>* taken, const BeforeIdentifying& ask,
                                             bool* identifying) {
  port.BeginBackup();
  (void)discovery::ScanAdapters(rs.hw, rs.cfg, rs.discovery);
  std::vector<TakenBackup> read;
  std::optional<std::string> refusal;
  for (std::uint16_t i = 0; i < rs.discovery.adapters.na && !refusal; ++i) refusal = ReadOne(rs, port, i, tell, read);
  if (!refusal && ask && !read.empty()) refusal = ask(read);
  for (TakenBackup& t : read) {
    if (refusal) break;
    if (identifying != nullptr) *identifying = true;
    refusal = FinishOne(rs, port, t, dir, stamp, tell);
    // Kept also when its files could not be written (no path then): the way
    // back compares its ROM with what was read.
    if (taken != nullptr) taken->push_back(std::move(t));
  }
  port.EndBackup();
  return refusal;
}

}  // namespace bbflash::linuxapp
