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
#include "rollback/board_backup.h"
#include "sim/board_twin.h"

namespace bbflash::linuxapp {

std::optional<std::vector<std::uint8_t>> ReadTwice(hw::Window window, std::size_t length, std::size_t* differs_at) {
  std::vector<std::uint8_t> first(length);
  for (std::size_t i = 0; i < length; ++i) first[i] = window.Read8(static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < length; ++i) {
    if (window.Read8(static_cast<std::uint32_t>(i)) != first[i]) {
      if (differs_at != nullptr) *differs_at = i;
      return std::nullopt;
    }
  }
  return first;
}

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
  rs.rom_is_parallel = discovery::ReadRomType(rs.hw, bn, dn);
  discovery::OpenAccess access = discovery::SetupAccess(rs, bn, dn, entry);
  if (access.error() != nullptr) {
    r.failure = RomRead::Failure::Open;
    r.detail = access.error();
    return r;
  }
  const bool serial = rs.rom_is_parallel == 0;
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

linuxport::RomBackup DescribeAdapter(RunState& rs, std::uint8_t bn, std::uint8_t dn) {
  namespace pci = hw::pci;
  linuxport::RomBackup b;
  b.function = linuxport::FunctionName(bn, dn);
  b.vendor_id = rs.hw.PciReadWord(bn, dn, pci::VendorId);
  b.device_id = rs.hw.PciReadWord(bn, dn, pci::DeviceId);
  b.revision = rs.hw.PciReadByte(bn, dn, pci::Revision);
  b.subsystem = rs.hw.PciReadDword(bn, dn, pci::Subsystem);
  for (std::size_t i = 0; i < b.bars.size(); ++i) {
    b.bars[i] = rs.hw.PciReadDword(bn, dn, static_cast<std::uint8_t>(pci::FrameBar + 4 * i));
  }
  b.rom_bar = rs.hw.PciReadDword(bn, dn, pci::RomBase);
  return b;
}

namespace {

// The ROM of one adapter as its window shows it (read twice, nothing sent to
// its part), added to `read`; or the sentence saying why not.
std::optional<std::string> ReadOne(RunState& rs, linuxport::LinuxPort& port, std::uint16_t index,
                                   const std::function<void(std::string_view)>& tell, std::vector<TakenBackup>& read) {
  const std::uint8_t bn = rs.adapters.bn[index];
  const std::uint8_t dn = rs.adapters.dn[index];
  const std::uint16_t asictype = rs.adapters.asictype[index];
  const std::string name = linuxport::FunctionName(bn, dn);
  if (config::DefinedAsicEntry(rs.cfg, asictype) == nullptr) return std::nullopt;  // the updater never opens it either

  RomRead r = ReadAdapterRom(rs, port, bn, dn, asictype);
  switch (r.failure) {
    case RomRead::Failure::None: break;
    case RomRead::Failure::Open:
      // Adapter 0 is the one the update writes: without its backup the run stops here.
      if (index == 0) {
        return "The ROM of the adapter at " + name + " could not be opened for its backup (" + r.detail +
               "), so it cannot be updated: nothing was written.";
      }
      if (tell) {
        tell("bbflash: the ROM of the adapter at " + name + " could not be opened for its backup (" + r.detail +
             "), so nothing will be written to it.");
      }
      return std::nullopt;
    case RomRead::Failure::Unsteady:
      return "The ROM of the adapter at " + name + " read differently twice (first at offset " + r.detail +
             "), so it cannot be backed up faithfully: nothing was written.";
    case RomRead::Failure::Empty:
      return "The ROM window of the adapter at " + name + " is empty, so it cannot be backed up: nothing was written.";
  }
  TakenBackup t;
  t.bn = bn;
  t.dn = dn;
  t.asictype = asictype;
  t.index = index;
  t.backup = DescribeAdapter(rs, bn, dn);
  t.backup.contents = std::move(r.contents);
  read.push_back(std::move(t));
  return std::nullopt;
}

// The part of a read adapter identified (what that changes put back), for the
// description a restore checks and for the board's twin; then the files.
std::optional<std::string> FinishOne(RunState& rs, linuxport::LinuxPort& port, TakenBackup& t,
                                     const linuxport::BackupDir& dir, const std::string& stamp,
                                     const std::function<void(std::string_view)>& tell) {
  const std::string name = linuxport::FunctionName(t.bn, t.dn);
  linuxport::RomBackup& b = t.backup;
  std::optional<rollback::BoardBackup> board =
      rollback::TakeBoardBackup(rs, t.index, static_cast<std::uint32_t>(b.contents.size()), &t.unidentified);
  if (board && board->contents != b.contents) {
    board.reset();
    t.unidentified = "it read differently before and after";
  }
  std::string no_twin;
  if (board) {
    board->sha256 = common::Sha256Hex(b.contents);
    board->machine = linuxport::MachineName(port.os());
    b.description = rollback::DescribeBackup(*board);
    sim::BoardAsFound found;
    found.bus = board->bus;
    found.device = static_cast<std::uint8_t>(board->devfn >> 3);
    found.vendor_id = board->vendor_id;
    found.device_id = board->device_id;
    found.revision = board->revision;
    found.subsystem = board->subsystem;
    found.command = board->command;
    found.bars = {board->bars[0], board->bars[1], board->bars[2]};
    found.rom_base = board->rom_bar;
    found.strap = board->strap;
    found.serial = board->serial;
    found.part_id = board->part_id;
    found.part_size = board->part_size;
    found.permuted = board->permuted;
    found.window = board->contents;
    if (const auto first = sim::MakeTwin(found, "", &no_twin)) {
      b.twin_contents = first->contents;
      b.twin = [found](const std::string& part_file) {
        std::string why;
        const std::string slash = part_file.substr(part_file.rfind('/') + 1);
        const auto twin = sim::MakeTwin(found, slash, &why);
        return twin ? twin->machine : std::string();
      };
      t.found = found;
    }
  }
  std::string path;
  if (auto e = linuxport::WriteBackup(port.os(), dir, b, stamp, &path)) return *e + " Nothing was written.";
  port.MarkBackedUp(t.bn, t.dn);
  t.path = path;
  if (tell) {
    char size[32];
    std::snprintf(size, sizeof size, "%zu", b.contents.size());
    tell("bbflash: the ROM of the adapter at " + name + " (" + size + " bytes, SHA-256 " +
         common::Sha256Hex(b.contents) + ") is backed up in " + path + ".");
  }
  if (tell) {
    if (!board) {
      tell("bbflash: the part of the adapter at " + name + " could not be identified (" + t.unidentified +
           "): its backup has no part lines, so bbflash --restore cannot check it, and no twin.");
    } else if (no_twin.empty()) {
      std::string stem = path.substr(0, path.size() - 4);
      tell("bbflash: its twin, to rehearse the update on with bbflash-sim --machine: " + stem + ".toml.");
    } else {
      tell("bbflash: the board at " + name + " has no twin: " + no_twin + ".");
    }
  }
  if (board) board->sha256 = common::Sha256Hex(b.contents);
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
  (void)discovery::ScanAdapters(rs);
  std::vector<TakenBackup> read;
  std::optional<std::string> refusal;
  for (std::uint16_t i = 0; i < rs.adapters.na && !refusal; ++i) refusal = ReadOne(rs, port, i, tell, read);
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
