#include "report/report.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "config/device_ids.h"
#include "config/lookups.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"
#include "flash/serial/serial_program.h"
#include "record/open_close.h"
#include "replay/replay.h"
#include "hw/pci_config.h"

namespace bbflash::report {
namespace {

using namespace discovery;  // the scan, probes and SetupAccess

using Line = std::array<char, 128>;
using Tail = std::array<char, 64>;

constexpr const char* YesNo[] = {" no", "yes"};
// A flag that is neither no nor yes: a lock test that could not run.
constexpr const char* NotKnown = "  -";
constexpr const char* InvertedNote = "QV20 Parallel ROM: TVO/DVO inverted.\n";
constexpr const char* NoAccessTail = "  no    -         -         -     -    -\n";
// A parallel part left alone: its recovery record could not be made.
constexpr const char* NotProbedTail = " -    -               -     -    -\n";
constexpr std::uint32_t LockTestLength = 0x10000;
constexpr std::uint32_t LockTestLengthHdcp = LockTestLength - HdcpAreaSize;  // the HDCP area is never probed

const char* FlagText(int flag) { return flag == 0 || flag == 1 ? YesNo[flag] : NotKnown; }

// Puts back what the identification or the lock test changed in the window,
// with the algorithm of the part through the bus tables that found it. A part
// the inverted read did not find is looked for with the plain read first (only
// when something changed). The window bytes below `shown` have just been read
// back as `before` (by the lock test) and are not read again. Returns the
// bytes that still differ.
std::uint32_t RestoreListedRom(const RomAccess& rom, const std::uint8_t* before, std::uint16_t part_id,
                               std::uint32_t shown) {
  if (flash::WindowShows(rom.crom, before, shown, hw::WindowSize)) return 0;
  if (config::RomPartSize(rom.cfg, part_id) == 0) part_id = flash::IdentifyParallelPart(rom, rom.crom, 0).part_id;
  return flash::RestoreWindow(rom, rom.crom, before, hw::WindowSize, part_id);
}

// A listing that could not leave a flash ROM as it found it says so, once.
void PrintUnrestored(Console& out, std::uint16_t index, std::uint32_t unrestored) {
  if (unrestored != 0) {
    out.Print("Error: adapter %d: %d bytes of its flash ROM not restored\n", index, static_cast<int>(unrestored));
  }
}

// Parallel (or no) ROM, its access open: identify the part, run the lock
// test, close the access and print the line.
void ParallelLine(OpenAccess& access, std::uint16_t index, std::uint8_t bn, std::uint8_t dn,
                  const config::AsicEntry& entry, std::uint8_t romid, const char* prefix,
                  std::array<char, 128>& note) {
  const hw::Window regs = access.regs();
  const hw::Window crom = access.crom();
  const RomAccess& rom = access.rom();
  const char* flash_column = entry.flash_bit_reg == 0xFFFF ? "  -   " : " yes  ";

  const ChipRevision revision = ReadChipRevision(rom.hw, bn, dn);
  const std::uint32_t length = IsHdcpDevice(revision.device_id) ? LockTestLengthHdcp : LockTestLength;
  (void)ApplyWrEnRows(regs, entry);
  const int inverted = revision.device_id == Qv20DeviceId && revision.prvid == 0 && RomTypeIsParallel(romid) ? 1 : 0;
  if (inverted != 0) std::snprintf(note.data(), note.size(), "%s", InvertedNote);

  // The listing changes nothing: what the window shows is kept before the
  // identification's command cycles, which a part that takes plain writes may
  // take as data, and put back afterwards.
  const auto before = rom.heap.Obtain<std::uint8_t>(hw::WindowSize);
  if (before) {
    crom.ReadBytes(0, hw::WindowSize, before.get());
    // ... and outlives the run in a recovery record until it is back; without
    // one nothing is sent to the part.
    recovery::SetRecoveryBoard(rom.recovery, recovery::ReadBoardIdentity(rom.hw, bn, dn));
    if (!recovery::OpenListingRecovery(rom.recovery, crom, before.get(), hw::WindowSize,
                                       flash::IdentificationReach(rom.cfg, hw::WindowSize))) {
      recovery::ClearRecoveryBoard(rom.recovery);
      (void)ApplyWrDisRows(regs, entry);
      access.Close();
      rom.out.Print("%s%s%s", prefix, flash_column, NotProbedTail);
      return;
    }
  }

  const flash::PartIdentity part = flash::IdentifyParallelPart(rom, crom, inverted);
  // A part of size 0 is named but not lock-tested: its column shows "-".
  const bool probed = config::RomPartSize(rom.cfg, part.part_id) != 0;
  // The record names the part from here on, and holds what the probe reaches.
  if (before) recovery::NoteRecoveryPart(rom.recovery, part.part_id, part.permuted != 0, probed ? length : 0);
  int locked = -1;
  std::uint32_t shown = 0;  // window bytes the lock test has just read back as they were before
  if (probed) locked = flash::TestRomLocked(rom, crom, length, nullptr, before.get(), &shown);
  const std::uint32_t unrestored = before ? RestoreListedRom(rom, before.get(), part.part_id, shown) : 0;
  if (before) {
    recovery::CloseRecovery(rom.recovery, unrestored == 0);
    recovery::ClearRecoveryBoard(rom.recovery);
  }
  (void)ApplyWrDisRows(regs, entry);

  Tail tail{};
  if (const config::RomPart* known = config::FindRomPart(rom.cfg, part.part_id); known != nullptr) {
    std::snprintf(tail.data(), tail.size(), "%04X %-15s %s  %s  %#x\n", part.part_id, known->part_no.data(),
                  FlagText(part.permuted), FlagText(locked), known->size);
  } else {
    std::snprintf(tail.data(), tail.size(), "%04X unknown          -     -    -\n", part.part_id);
  }
  access.Close();
  rom.out.Print("%s%s%s", prefix, flash_column, tail.data());
  PrintUnrestored(rom.out, index, unrestored);
}

// Serial ROM: the line of its lock test (which opens and closes the access).
void SerialLine(Console& out, std::uint16_t index, std::uint8_t romid, int locked, std::uint32_t unrestored,
                const char* prefix) {
  Tail tail{};
  std::snprintf(tail.data(), tail.size(), "  -    -   %-14s   -   %s  %#x\n", RomTypeName(romid), FlagText(locked),
                SerialRomSize(romid));
  out.Print("%s%s", prefix, tail.data());
  PrintUnrestored(out, index, unrestored);
}

}  // namespace

std::uint16_t ReportAdapters(RunState& rs) {
  ScanAdapters(rs.hw, rs.cfg, rs.discovery);
  // What an interrupted run left at risk goes back before anything is listed
  // (read afterwards, so nothing read before it needs reading again).
  (void)recovery::ReplayRecoveryRecords(rs);
  const AdapterTable& t = rs.discovery.adapters;
  if (t.na == 0) {
    rs.out.Print("Zarvo video adapter not found.\n");
    return 1;
  }
  rs.out.Print("\nAdapter found : \n");
  rs.out.Flush();

  std::array<char, 128> note{};
  std::uint16_t active = NoActiveAdapter;
  for (std::uint16_t i = 0; i < t.na; ++i) {
    const std::uint8_t bn = t.bn[i];
    const std::uint8_t dn = t.dn[i];
    const std::uint16_t asictype = t.asictype[i];

    const std::uint8_t romid = ReadRomId(rs.hw, bn, dn);
    char mark = ' ';
    if (IsActiveAdapter(rs.hw, bn, dn, rs.discovery.last_dev_id)) {
      mark = '*';
      active = i;
    }
    const std::uint16_t device_id = rs.hw.PciReadWord(bn, dn, hw::pci::DeviceId);

    // The scan records an adapter only with an entry of its kind; should the
    // table say otherwise, nothing undefined is read or applied.
    config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, asictype);
    if (entry == nullptr) {
      Line prefix{};
      std::snprintf(prefix.data(), prefix.size(), "   %d%c   %02X %02X %04X %-15s ", i, mark, bn, dn, device_id,
                    "-");
      rs.out.Print("%s%s", prefix.data(), NoAccessTail);
      continue;
    }
    Line prefix{};
    std::snprintf(prefix.data(), prefix.size(), "   %d%c   %02X %02X %04X %-15s ", i, mark, bn, dn, device_id,
                  entry->chip_type.data());

    if (RomTypeIsParallelOrNone(romid)) {
      OpenAccess access = SetupAccess(rs, bn, dn, entry);
      if (access.error() != nullptr) {
        rs.out.Print("%s%s", prefix.data(), NoAccessTail);
        continue;
      }
      ParallelLine(access, i, bn, dn, *entry, romid, prefix.data(), note);
    } else {
      std::uint32_t unrestored = 0;
      const int locked = TestSerialRomLocked(rs, bn, dn, asictype, &unrestored);
      SerialLine(rs.out, i, romid, locked, unrestored, prefix.data());
    }
  }

  if (note[0] != '\0') rs.out.Print("%s", note.data());
  rs.out.Print("\nNote: * - Active/boot-up device.\n");
  return active;
}

}  // namespace bbflash::report
