#include "replay/replay.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "config/lookups.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"
#include "flash/parallel/bus_tables.h"
#include "flash/parallel/write_gate.h"
#include "record/open_close.h"
#include "record/own_bytes.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"

namespace bbflash::recovery {
namespace {

using namespace discovery;  // the scan, probes and SetupAccess


using Replay = ReplayResult;

// One record's replay: its result, what differs when the board cannot have
// come from it, and how many of its bytes an override left as the board holds
// them.
struct Outcome {
  Replay result = Replay::Failed;
  std::string differs;
  std::uint32_t kept = 0;
};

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

// The record as it may be applied to the window as it reads now: itself when
// the board could have come from it through its step; with --apply-record,
// itself but for the board's own bytes it could not have produced; nullopt
// (with what differs) otherwise.
std::optional<RecoveryRecord> Applicable(const RecoveryRecord& r, const std::uint8_t* now, PartBehaviour part,
                                         bool forced, Outcome& out) {
  if (forced) return KeepPresentOwnBytes(r, now, &out.kept);
  const RecordFit fit = RecordFitsBoard(r, now, part);
  if (fit.fits) return r;
  out.result = Replay::NotThisBoard;
  out.differs = fit.differs;
  return std::nullopt;
}

// The window as it is, with the record's bytes laid over it.
void LayOver(std::uint8_t* window, const RecoveryRecord& r) {
  for (const RecoveryRange& range : r.ranges) {
    std::copy(range.bytes.begin(), range.bytes.end(), window + range.offset);
  }
}

Outcome ReplaySerial(const RomAccess& rom, const RecoveryRecord& recorded, bool forced) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;
  Outcome out;
  flash::SetSerialRunBit(regs);
  const std::uint8_t romid = flash::StrapRomId(regs);
  if (romid != recorded.board.part || romid <= 4) {
    flash::ClearSerialRunBit(regs);
    out.result = Replay::NotThisBoard;
    out.differs = "its strap names serial ROM " + std::to_string(romid) + ", the record's " +
                  std::to_string(recorded.board.part);
    return out;
  }
  const auto want = ReadWindow(rom);
  if (!want) return out;
  const flash::SerialRomType& type = flash::SerialRomTypeOf(romid);
  PartBehaviour behaviour;
  if (type.family != flash::SerialFamily::OpcodeFamily) behaviour.page_rewrite = flash::TraitsOf(type.family).page_size;
  const std::optional<RecoveryRecord> applicable = Applicable(recorded, want.get(), behaviour, forced, out);
  if (!applicable) {
    flash::ClearSerialRunBit(regs);
    return out;
  }
  const RecoveryRecord& r = *applicable;
  LayOver(want.get(), r);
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
      return out;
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
  out.result = recovery::RangesHold(crom, r.ranges) ? Replay::Restored : Replay::Failed;
  return out;
}

Outcome ReplayParallel(const RomAccess& rom, const config::AsicEntry& entry, const RecoveryRecord& recorded,
                       bool forced) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;
  Outcome out;
  // What the window shows is read before any command cycle reaches the part.
  auto want = ReadWindow(rom);
  if (!want) return out;
  // A part that programs pages whole may leave one page in any state; one
  // that programs bytes only clears bits. Before the part is named, the
  // largest page of the configuration's parts.
  PartBehaviour behaviour;
  if (const config::RomPart* known = recorded.board.part_known ? config::FindRomPart(rom.cfg, recorded.board.part)
                                                                : nullptr) {
    behaviour.page_rewrite = static_cast<std::uint32_t>(std::max(known->seg_size, 0));
  } else {
    behaviour.page_rewrite = 0x100;
  }
  const std::optional<RecoveryRecord> applicable = Applicable(recorded, want.get(), behaviour, forced, out);
  if (!applicable) return out;
  const RecoveryRecord& r = *applicable;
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
    if (const std::uint16_t answers = flash::ReadPartId(rom, crom); answers != part) {
      result = Replay::NotThisBoard;
      char t[80];
      std::snprintf(t, sizeof t, "its part answers 0x%04X, the record names 0x%04X", answers, part);
      out.differs = t;
    }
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
  out.result = result;
  return out;
}

// What differs between the board at bn/dn and the record's in the IDs and
// the kind of ROM (parallel or serial); empty when nothing does.
std::string SlotDifference(hw::HardwarePort& hw, std::uint8_t bn, std::uint8_t dn, const RecoveryRecord& r) {
  const BoardIdentity now = recovery::ReadBoardIdentity(hw, bn, dn);
  char t[96];
  if (now.vendor_id != r.board.vendor_id || now.device_id != r.board.device_id) {
    std::snprintf(t, sizeof t, "its IDs are %04X %04X, the record's %04X %04X", now.vendor_id, now.device_id,
                  r.board.vendor_id, r.board.device_id);
    return t;
  }
  if (now.subsystem != r.board.subsystem) {
    std::snprintf(t, sizeof t, "its subsystem word is %08X, the record's %08X", now.subsystem, r.board.subsystem);
    return t;
  }
  const bool serial = !RomTypeIsParallelOrNone(ReadRomId(hw, bn, dn));
  if (serial != r.board.serial) {
    return std::string("its ROM is ") + (serial ? "serial" : "parallel") + ", the record's " +
           (r.board.serial ? "serial" : "parallel");
  }
  return {};
}

// The record put back through the open access of its board.
Outcome ReplayOne(const RomAccess& rom, const config::AsicEntry& entry, const RecoveryRecord& r, bool forced) {
  return r.board.serial ? ReplaySerial(rom, r, forced) : ReplayParallel(rom, entry, r, forced);
}

}  // namespace

std::vector<ReplayedRecord> ReplayRecoveryRecords(RunState& rs) {
  std::vector<ReplayedRecord> results;
  for (const std::string& name : rs.hw.RecordNames()) {
    if (LooksLikeRecoveryRecordName(name)) {
      rs.out.Print("%s is not a recovery record's name: not used.\n", name.c_str());
      results.push_back({name, 0, 0, Replay::Unusable});
      continue;
    }
    const auto place = ParseRecoveryRecordName(name);
    if (!place) continue;  // not a record of ours
    const unsigned bus = place->first;
    const unsigned dev = place->second;
    ReplayedRecord told{name, place->first, place->second, Replay::Unusable};
    std::vector<std::uint8_t> bytes;
    if (!rs.hw.ReadRecord(name, bytes)) {
      rs.out.Print("Recovery record %s cannot be read: kept, not applied.\n", name.c_str());
      results.push_back(told);
      continue;
    }
    const std::optional<RecoveryRecord> record = DecodeRecoveryRecord(bytes);
    if (!record || record->board.bus != place->first || record->board.devfn != place->second) {
      rs.out.Print("Recovery record %s is damaged: kept, not applied.\n", name.c_str());
      results.push_back(told);
      continue;
    }
    const AdapterTable& t = rs.discovery.adapters;
    std::size_t i = 0;
    while (i < t.na && (t.bn[i] != bus || t.dn[i] != dev)) ++i;
    const bool forced = !rs.records.forced_record.empty() && rs.records.forced_record == name;
    Outcome outcome;
    outcome.result = Replay::NotHere;
    if (i < t.na) {
      const std::uint8_t bn = t.bn[i];
      const std::uint8_t dn = t.dn[i];
      config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, t.asictype[i]);
      if (std::string differs = SlotDifference(rs.hw, bn, dn, *record); !differs.empty()) {
        outcome.result = Replay::NotThisBoard;
        outcome.differs = std::move(differs);
      } else if (const OpenAccess access = SetupAccess(rs, bn, dn, entry); access.error() != nullptr) {
        outcome.result = Replay::NoAccess;
      } else {
        outcome = ReplayOne(access.rom(), *entry, *record, forced);
      }  // the access closes here
    }
    told.result = outcome.result;
    results.push_back(told);
    const char* earlier = record->failed ? "a failed run" : "an interrupted run";
    if (outcome.kept != 0 && outcome.result == Replay::Restored) {
      // The rest went back; the record holds bytes that were not applied (may
      // be another board's only copy) and stays.
      rs.out.Print("The flash ROM at %02X %02X keeps %u bytes of its own that the record %s could not have "
                   "produced: they are not applied, and the record is kept.\n",
                   bus, dev, outcome.kept, name.c_str());
      told.result = Replay::Failed;
      results.back() = told;
      continue;
    }
    switch (outcome.result) {
      case Replay::Restored:
        rs.out.Print("Restored %u bytes of the flash ROM at %02X %02X left at risk by %s.\n", RangeBytes(*record),
                     bus, dev, earlier);
        if (!rs.hw.RemoveRecord(name)) {
          // Applied once, it must not be applied again over what this run
          // writes: nothing more is written.
          rs.records.trouble.store_failed = true;
          rs.records.trouble.refused = true;
          std::snprintf(rs.records.trouble.why.data(), rs.records.trouble.why.size(),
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
                     "come from it (%s).\n",
                     bus, dev, outcome.differs.c_str());
        break;
      case Replay::NoAccess:
        rs.out.Print("A recovery record for the board at %02X %02X is kept: its ROM cannot be reached.\n", bus, dev);
        break;
      case Replay::Unusable:
        break;
    }
  }
  return results;
}

}  // namespace bbflash::recovery
