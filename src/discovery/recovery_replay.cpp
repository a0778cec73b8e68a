/*
 * Puts back, at start, bytes that an interrupted run left at risk, using the records found in the
 * platform's record store. ReplayRecoveryRecords walks the store's names, decodes each record and
 * looks for the listed adapter at its bus and devfn. ReplayOne checks the board's identity and ROM
 * kind against the record, opens the ROM access, hands off to the serial or parallel replay and
 * closes the access again. Both replays build the wanted window image, which is the current
 * contents with the recorded ranges laid over them, and write it back. A record is removed only
 * when every recorded range reads back as recorded.
 */
#include "discovery/recovery_replay.h"

#include <cstdio>
#include <memory>

#include "config/lookups.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"
#include "flash/recovery.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"

namespace bbflash::discovery {
namespace {

constexpr std::uint32_t RomWriteReg = 0x30;  // bit 7: ROM writes reach the part

// Restored removes the record; each of the others keeps it and differs only in the line printed.
enum class Replay { Restored, Failed, NotThisBoard, NoAccess };

std::uint32_t RangeBytes(const RecoveryRecord& r) {
  std::uint32_t n = 0;
  for (const RecoveryRange& range : r.ranges) n += static_cast<std::uint32_t>(range.bytes.size());
  return n;
}

// Written so that offset plus size cannot overflow: in a window of W bytes, a range at W - 0x100
// may hold at most 0x100 bytes.
bool RangesFit(const RecoveryRecord& r) {
  for (const RecoveryRange& range : r.ranges) {
    if (range.offset > hw::WindowSize || range.bytes.size() > hw::WindowSize - range.offset) return false;
  }
  return true;
}

// The window as it is, with the record's bytes laid over it.
std::unique_ptr<std::uint8_t[]> Wanted(RunState& rs, hw::Window crom, const RecoveryRecord& r) {
  // Null when the heap cannot give the copy: the serial replay then fails, and the parallel one
  // skips the write but still checks the ranges.
  auto copy = rs.heap.Obtain<std::uint8_t>(hw::WindowSize);
  if (!copy) return copy;
  for (std::uint32_t k = 0; k < hw::WindowSize; ++k) copy[k] = crom.Read8(k);
  for (const RecoveryRange& range : r.ranges) {
    for (std::size_t k = 0; k < range.bytes.size(); ++k) copy[range.offset + k] = range.bytes[k];
  }
  return copy;
}

Replay ReplaySerial(RunState& rs, hw::Window regs, hw::Window crom, const RecoveryRecord& r) {
  flash::SetSerialRunBit(regs);
  const std::uint8_t romid = flash::StrapRomId(regs);
  // The strap must name the part the record was written for; values up to 4 are rejected before
  // any serial access.
  if (romid != r.board.part || romid <= 4) return Replay::NotThisBoard;
  const auto want = Wanted(rs, crom, r);
  if (!want) return Replay::Failed;
  const flash::SerialRomType& type = flash::SerialRomTypeOf(romid);
  const flash::SerialLink link = flash::OpenLink(rs, type.family, regs, crom);
  bool needs_erase = false;
  // Only the opcode family is checked byte by byte; for other families no erase is run and only
  // the pages of the ranges are restored.
  if (type.family == flash::SerialFamily::OpcodeFamily) {
    // Programming only clears bits: a byte that needs one set needs the erase.
    for (std::uint32_t k = 0; k < hw::WindowSize && !needs_erase; ++k) {
      // For example, flash byte 0x0F with 0xF0 wanted: 0x0F & 0xF0 = 0x00 differs from 0xF0, so an
      // erase is needed.
      needs_erase = (crom.Read8(k) & want[k]) != want[k];
    }
  }
  if (needs_erase) {
    // A non-null result means the erase failed; read mode is set before returning.
    if (flash::SerialChipErase(link, type) != nullptr) {
      flash::SerialSetReadMode(regs);
      return Replay::Failed;
    }
  }
  // The recorded ranges first, then (after an erase) the rest as it was.
  for (const RecoveryRange& range : r.ranges) {
    const std::uint32_t page = flash::TraitsOf(type.family).page_size;
    const std::uint32_t begin = range.offset / page * page;
    // Ranges are widened to whole pages: with 0x100-byte pages, offset 0x1F0 and 0x20 bytes give
    // begin 0x100 and end 0x300.
    const std::uint32_t end = (range.offset + static_cast<std::uint32_t>(range.bytes.size()) + page - 1) / page * page;
    (void)flash::SerialRestorePages(link, want.get(), begin, std::min(end, hw::WindowSize));
    flash::RestoreCommand(link);
  }
  // After an erase the whole window is rewritten from the wanted image, which keeps the earlier
  // contents outside the ranges.
  if (needs_erase) (void)flash::SerialRestorePages(link, want.get(), 0, hw::WindowSize);
  flash::SerialSetReadMode(regs);
  (void)flash::SerialWriteDisable(rs, type.family, regs, crom);
  flash::SerialSetReadMode(regs);
  flash::ClearSerialRunBit(regs);
  // The result rests only on reading back the recorded ranges, not on the results of the write
  // calls.
  return flash::RangesHold(crom, r.ranges) ? Replay::Restored : Replay::Failed;
}

Replay ReplayParallel(RunState& rs, hw::Window regs, hw::Window crom, config::AsicEntry& entry,
                      const RecoveryRecord& r) {
  (void)ApplyWrEnRows(regs, entry);
  // Bit 7 lets ROM writes reach the part during the replay; it is cleared again at the end
  // whatever the result.
  regs.Write8(RomWriteReg, static_cast<std::uint8_t>(regs.Read8(RomWriteReg) | 0x80));
  std::uint16_t part = r.board.part;
  Replay result = Replay::Failed;
  if (r.step != RecoveryStep::ParallelListing) {
    // The part the record names answers through the tables that found it.
    flash::BuildBusTables(rs.bus, r.board.permuted ? 1 : 0);
    // Any other ID means another part answers there, so nothing is written.
    if (flash::ReadPartId(rs, crom) != part) result = Replay::NotThisBoard;
  } else {
    // A listing's record (taken before the part was known): identify it as the
    // listing does; whatever that changes the record puts back too.
    part = flash::IdentifyParallelPart(rs, crom, 0).part_id;
  }
  if (result != Replay::NotThisBoard) {
    const auto want = Wanted(rs, crom, r);
    // The whole window is written back, not just the ranges.
    if (want) (void)flash::RestoreWindow(rs, crom, want.get(), hw::WindowSize, part);
    result = flash::RangesHold(crom, r.ranges) ? Replay::Restored : Replay::Failed;
  }
  (void)ApplyWrDisRows(regs, entry);
  regs.Write8(RomWriteReg, static_cast<std::uint8_t>(regs.Read8(RomWriteReg) & 0x7F));
  return result;
}

Replay ReplayOne(RunState& rs, std::size_t i, const RecoveryRecord& r) {
  const std::uint8_t bn = rs.adapters.bn[i];
  const std::uint8_t dn = rs.adapters.dn[i];
  const BoardIdentity now = flash::ReadBoardIdentity(rs, bn, dn);
  // Vendor, device and subsystem must all match, and every range must fit the window, before the
  // ROM is touched; the bus position alone is not enough.
  if (now.vendor_id != r.board.vendor_id || now.device_id != r.board.device_id ||
      now.subsystem != r.board.subsystem || !RangesFit(r)) {
    return Replay::NotThisBoard;
  }
  const std::uint8_t romid = ReadRomId(rs, bn, dn);
  // The strap's ROM kind must agree with the record's: a serial record on a board strapped
  // parallel or none does not match, and the reverse does not either.
  if (RomTypeIsParallelOrNone(romid) == r.board.serial) return Replay::NotThisBoard;
  config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, rs.adapters.asictype[i]);
  hw::Window regs;
  hw::Window crom;
  // A missing ASIC entry or a failed open ends the replay before any write.
  if (entry == nullptr || SetupAccess(rs, bn, dn, entry, &regs, &crom, AccessOpen) != nullptr) return Replay::NoAccess;
  const Replay result = r.board.serial ? ReplaySerial(rs, regs, crom, r) : ReplayParallel(rs, regs, crom, *entry, r);
  (void)SetupAccess(rs, bn, dn, entry, &regs, &crom, AccessClose);
  return result;
}

}  // namespace

void ReplayRecoveryRecords(RunState& rs) {
  for (const std::string& name : rs.hw.RecordNames()) {
    const auto place = ParseRecoveryRecordName(name);
    if (!place) continue;  // not a record of ours
    const unsigned bus = place->first;
    const unsigned dev = place->second;
    std::vector<std::uint8_t> bytes;
    if (!rs.hw.ReadRecord(name, bytes)) continue;
    const std::optional<RecoveryRecord> record = DecodeRecoveryRecord(bytes);
    // A record whose stored bus and devfn differ from the ones in its name counts as damaged, like
    // one that does not decode.
    if (!record || record->board.bus != place->first || record->board.devfn != place->second) {
      rs.out.Print("Recovery record %s is damaged: kept, not applied.\n", name.c_str());
      continue;
    }
    std::size_t i = 0;
    while (i < rs.adapters.na && (rs.adapters.bn[i] != bus || rs.adapters.dn[i] != dev)) ++i;
    const Replay result = i < rs.adapters.na ? ReplayOne(rs, i, *record) : Replay::NotThisBoard;
    switch (result) {
      case Replay::Restored:
        (void)rs.hw.RemoveRecord(name);
        rs.out.Print("Restored %u bytes of the flash ROM at %02X %02X left at risk by an interrupted run.\n",
                     RangeBytes(*record), bus, dev);
        break;
      case Replay::Failed:
        rs.out.Print("The flash ROM at %02X %02X could not be restored from the record of an interrupted run: "
                     "record kept.\n",
                     bus, dev);
        break;
      case Replay::NotThisBoard:
        rs.out.Print("A recovery record for a board at %02X %02X is kept: that board is not here.\n", bus, dev);
        break;
      case Replay::NoAccess:
        rs.out.Print("A recovery record for the board at %02X %02X is kept: its ROM cannot be reached.\n", bus, dev);
        break;
    }
  }
}

}  // namespace bbflash::discovery
