#include "recovery/replay/replay.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "config/lookups.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"
#include "flash/parallel/bus_tables.h"
#include "flash/parallel/write_gate.h"
#include "recovery/record/open_close.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"

namespace bbflash::recovery {
namespace {

using namespace discovery;  // the scan, probes and SetupAccess


enum class Replay { Restored, Failed, NotHere, NotThisBoard, NoAccess };

std::uint32_t RangeBytes(const RecoveryRecord& r) {
  std::uint32_t n = 0;
  for (const RecoveryRange& range : r.ranges) n += static_cast<std::uint32_t>(range.bytes.size());
  return n;
}

// The window as it is now.
std::unique_ptr<std::uint8_t[]> ReadWindow(const RomAccess& rom) {
  const hw::Window crom = rom.crom;
  auto copy = rom.heap.Obtain<std::uint8_t>(hw::WindowSize);
  if (!copy) return copy;
  for (std::uint32_t k = 0; k < hw::WindowSize; ++k) copy[k] = crom.Read8(k);
  return copy;
}

// True when the window as it reads now could have come from the record's
// board through the step it names: outside the ranges and the step's own
// bytes exactly as recorded; inside the ranges, after an erase-and-reprogram
// step, only bits the erase set and the program did not yet clear.
bool CouldHaveComeFrom(const RecoveryRecord& r, const std::uint8_t* now) {
  if (WindowFingerprints(r, now, hw::WindowSize) != r.fingerprints) return false;
  if (!StepOnlyErasesAndReprograms(r.step)) return true;  // a page rewrite can leave anything
  for (const RecoveryRange& range : r.ranges) {
    for (std::size_t k = 0; k < range.bytes.size(); ++k) {
      const std::uint8_t was = range.bytes[k];
      if ((now[range.offset + k] & was) != was) return false;
    }
  }
  return true;
}

// The window as it is, with the record's bytes laid over it.
void LayOver(std::uint8_t* window, const RecoveryRecord& r) {
  for (const RecoveryRange& range : r.ranges) {
    std::copy(range.bytes.begin(), range.bytes.end(), window + range.offset);
  }
}

Replay ReplaySerial(const RomAccess& rom, const RecoveryRecord& r, bool proven) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;
  flash::SetSerialRunBit(regs);
  const std::uint8_t romid = flash::StrapRomId(regs);
  if (romid != r.board.part || romid <= 4) {
    flash::ClearSerialRunBit(regs);
    return Replay::NotThisBoard;
  }
  const auto want = ReadWindow(rom);
  if (!want) return Replay::Failed;
  if (!proven && !CouldHaveComeFrom(r, want.get())) {
    flash::ClearSerialRunBit(regs);
    return Replay::NotThisBoard;
  }
  LayOver(want.get(), r);
  const flash::SerialRomType& type = flash::SerialRomTypeOf(romid);
  const flash::SerialLink link = flash::OpenLink(rom, type.family, regs, crom);
  bool needs_erase = false;
  if (type.family == flash::SerialFamily::OpcodeFamily) {
    // Programming only clears bits: a byte that needs one set needs the erase.
    for (std::uint32_t k = 0; k < hw::WindowSize && !needs_erase; ++k) {
      needs_erase = (crom.Read8(k) & want[k]) != want[k];
    }
  }
  if (needs_erase) {
    if (flash::SerialChipErase(link, type) != nullptr) {
      flash::SerialSetReadMode(regs);
      return Replay::Failed;
    }
  }
  // The recorded ranges first, then (after an erase) the rest as it was.
  for (const RecoveryRange& range : r.ranges) {
    const std::uint32_t page = flash::TraitsOf(type.family).page_size;
    const std::uint32_t begin = range.offset / page * page;
    const std::uint32_t end = (range.offset + static_cast<std::uint32_t>(range.bytes.size()) + page - 1) / page * page;
    (void)flash::SerialRestorePages(link, want.get(), begin, std::min(end, hw::WindowSize));
    flash::RestoreCommand(link);
  }
  if (needs_erase) (void)flash::SerialRestorePages(link, want.get(), 0, hw::WindowSize);
  flash::SerialSetReadMode(regs);
  (void)flash::SerialWriteDisable(rom, type.family, regs, crom);
  flash::SerialSetReadMode(regs);
  flash::ClearSerialRunBit(regs);
  return recovery::RangesHold(crom, r.ranges) ? Replay::Restored : Replay::Failed;
}

Replay ReplayParallel(const RomAccess& rom, const config::AsicEntry& entry, const RecoveryRecord& r, bool proven) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;
  // What the window shows is read before any command cycle reaches the part.
  auto want = ReadWindow(rom);
  if (!want) return Replay::Failed;
  if (!proven && !CouldHaveComeFrom(r, want.get())) return Replay::NotThisBoard;
  LayOver(want.get(), r);
  // A part smaller than the window repeats through it: what lies past it is
  // the same bytes again.
  const std::uint32_t size = r.board.part_known ? config::RomPartSize(rom.cfg, r.board.part) : 0;
  if (size != 0 && size == r.board.size && size < hw::WindowSize) {
    for (std::uint32_t k = size; k < hw::WindowSize; ++k) want[k] = want[k % size];
  }
  (void)ApplyWrEnRows(regs, entry);
  flash::SetRomWriteBit(regs, true);
  std::uint16_t part = r.board.part;
  Replay result = Replay::Failed;
  if (r.board.part_known) {
    // The part the record names answers through the tables that found it.
    flash::BuildBusTables(rom.bus, r.board.permuted ? 1 : 0);
    if (flash::ReadPartId(rom, crom) != part) result = Replay::NotThisBoard;
  } else {
    // A listing's record taken before the part was known: identify it as the
    // listing does; whatever that changes the record puts back too.
    part = flash::IdentifyParallelPart(rom, crom, 0).part_id;
  }
  if (result != Replay::NotThisBoard) {
    (void)flash::RestoreWindow(rom, crom, want.get(), hw::WindowSize, part);
    result = recovery::RangesHold(crom, r.ranges) ? Replay::Restored : Replay::Failed;
  }
  (void)ApplyWrDisRows(regs, entry);
  flash::SetRomWriteBit(regs, false);
  return result;
}

// True when the board at bn/dn shows the IDs and the kind of ROM (parallel
// or serial) of the record's board.
bool SlotShowsRecordedBoard(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn, const RecoveryRecord& r) {
  const BoardIdentity now = recovery::ReadBoardIdentity(hw, bn, dn);
  if (now.vendor_id != r.board.vendor_id || now.device_id != r.board.device_id ||
      now.subsystem != r.board.subsystem) {
    return false;
  }
  return RomTypeIsParallelOrNone(ReadRomId(hw, bn, dn)) != r.board.serial;
}

// The record put back through the open access of its board.
Replay ReplayOne(const RomAccess& rom, const config::AsicEntry& entry, const RecoveryRecord& r, bool forced) {
  return r.board.serial ? ReplaySerial(rom, r, forced) : ReplayParallel(rom, entry, r, forced);
}

}  // namespace

void ReplayRecoveryRecords(RunState& rs) {
  for (const std::string& name : rs.hw.RecordNames()) {
    if (LooksLikeRecoveryRecordName(name)) {
      rs.out.Print("%s is not a recovery record's name: not used.\n", name.c_str());
      continue;
    }
    const auto place = ParseRecoveryRecordName(name);
    if (!place) continue;  // not a record of ours
    const unsigned bus = place->first;
    const unsigned dev = place->second;
    std::vector<std::uint8_t> bytes;
    if (!rs.hw.ReadRecord(name, bytes)) {
      rs.out.Print("Recovery record %s cannot be read: kept, not applied.\n", name.c_str());
      continue;
    }
    const std::optional<RecoveryRecord> record = DecodeRecoveryRecord(bytes);
    if (!record || record->board.bus != place->first || record->board.devfn != place->second) {
      rs.out.Print("Recovery record %s is damaged: kept, not applied.\n", name.c_str());
      continue;
    }
    std::size_t i = 0;
    while (i < rs.adapters.na && (rs.adapters.bn[i] != bus || rs.adapters.dn[i] != dev)) ++i;
    const bool forced = !rs.forced_record.empty() && rs.forced_record == name;
    Replay result = Replay::NotHere;
    if (i < rs.adapters.na) {
      const std::uint8_t bn = rs.adapters.bn[i];
      const std::uint8_t dn = rs.adapters.dn[i];
      config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, rs.adapters.asictype[i]);
      if (!SlotShowsRecordedBoard(rs.hw, bn, dn, *record)) {
        result = Replay::NotThisBoard;
      } else if (const OpenAccess access = SetupAccess(rs, bn, dn, entry); access.error() != nullptr) {
        result = Replay::NoAccess;
      } else {
        result = ReplayOne(access.rom(), *entry, *record, forced);
      }  // the access closes here
    }
    const char* earlier = record->failed ? "a failed run" : "an interrupted run";
    switch (result) {
      case Replay::Restored:
        rs.out.Print("Restored %u bytes of the flash ROM at %02X %02X left at risk by %s.\n", RangeBytes(*record),
                     bus, dev, earlier);
        if (!rs.hw.RemoveRecord(name)) {
          // Applied once, it must not be applied again over what this run
          // writes: nothing more is written.
          rs.recovery_trouble.store_failed = true;
          rs.recovery_trouble.refused = true;
          std::snprintf(rs.recovery_trouble.why.data(), rs.recovery_trouble.why.size(),
                        "the recovery record %s could not be removed: nothing more is written", name.c_str());
        }
        break;
      case Replay::Failed:
        rs.out.Print("The flash ROM at %02X %02X could not be restored from the record of %s: record kept.\n", bus,
                     dev, earlier);
        break;
      case Replay::NotHere:
        rs.out.Print("A recovery record for a board at %02X %02X is kept: that board is not here.\n", bus, dev);
        break;
      case Replay::NotThisBoard:
        rs.out.Print("A recovery record for the board at %02X %02X is kept, not applied: the board there cannot have "
                     "come from it.\n",
                     bus, dev);
        break;
      case Replay::NoAccess:
        rs.out.Print("A recovery record for the board at %02X %02X is kept: its ROM cannot be reached.\n", bus, dev);
        break;
    }
  }
}

}  // namespace bbflash::recovery
