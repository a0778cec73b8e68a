/*
 * Prints the adapter table at start: ReportAdapters scans the bus and prints, for each adapter,
 * its number, active mark, bus, device, device ID and chip type, followed by the ROM columns. For
 * a parallel ROM or none, ParallelLine opens the ROM access, identifies the part and runs the lock
 * test between the write-enable and write-disable rows. For a serial ROM, SerialLine leaves the
 * access to the serial lock test. A note on inverted buses is gathered while listing and printed
 * after the table.
 */
#include "discovery/report.h"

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
#include "discovery/pci_config.h"

namespace bbflash::discovery {
namespace {

using Line = std::array<char, 128>;
using Tail = std::array<char, 64>;

constexpr const char* YesNo[] = {" no", "yes"};
// A flag that is neither no nor yes: a lock test that could not run.
constexpr const char* NotKnown = "  -";
constexpr const char* InvertedNote = "QV20 Parallel ROM: TVO/DVO inverted.\n";
constexpr const char* NoAccessTail = "  no    -         -         -     -    -\n";
constexpr std::uint32_t LockTestLength = 0x10000;
constexpr std::uint32_t LockTestLengthHdcp = 0xFC00;  // the HDCP area is never probed

// 0 and 1 map to no and yes; anything else, such as the -1 of an untested part, shows as the dash.
const char* FlagText(int flag) { return flag == 0 || flag == 1 ? YesNo[flag] : NotKnown; }

// Parallel (or no) ROM: open the access, identify the part, run the lock test.
void ParallelLine(RunState& rs, std::uint8_t bn, std::uint8_t dn, config::AsicEntry& entry, std::uint8_t romid,
                  const char* prefix, std::array<char, 128>& note) {
  hw::Window regs;
  hw::Window crom;
  if (SetupAccess(rs, bn, dn, &entry, &regs, &crom, AccessOpen) != nullptr) {
    rs.out.Print("%s%s", prefix, NoAccessTail);
    return;
  }
  // A flash_bit_reg of 0xFFFF shows a dash in the flash column.
  const char* flash_column = entry.flash_bit_reg == 0xFFFF ? "  -   " : " yes  ";

  ReadChipRevision(rs, bn, dn);
  const std::uint32_t length = IsHdcpDevice(rs.chip_revision.device_id) ? LockTestLengthHdcp : LockTestLength;
  (void)ApplyWrEnRows(regs, entry);
  // Inverted only for a Qv20 device with prvid 0 and a strap that says parallel; the note is
  // overwritten, not appended, so it is printed at most once.
  const int inverted =
      rs.chip_revision.device_id == Qv20DeviceId && rs.chip_revision.prvid == 0 && RomTypeIsParallel(romid) ? 1 : 0;
  if (inverted != 0) std::snprintf(note.data(), note.size(), "%s", InvertedNote);

  const flash::PartIdentity part = flash::IdentifyParallelPart(rs, crom, inverted);
  // A part of size 0 is named but not lock-tested: its column shows "-".
  int locked = -1;
  // locked stays -1 for a part of size 0, so FlagText prints the dash.
  if (config::RomPartSize(rs.cfg, part.part_id) != 0) locked = flash::TestRomLocked(rs, crom, length);
  (void)ApplyWrDisRows(regs, entry);

  Tail tail{};
  if (const config::RomPart* known = config::FindRomPart(rs.cfg, part.part_id); known != nullptr) {
    // The tail is cut to what fits its 64-byte buffer.
    std::snprintf(tail.data(), tail.size(), "%04X %-15s %s  %s  %#x\n", part.part_id, known->part_no.data(),
                  FlagText(part.permuted), FlagText(locked), known->size);
  } else {
    std::snprintf(tail.data(), tail.size(), "%04X unknown          -     -    -\n", part.part_id);
  }
  (void)SetupAccess(rs, 0, 0, nullptr, nullptr, nullptr, AccessClose);
  rs.out.Print("%s%s%s", prefix, flash_column, tail.data());
}

// Serial ROM: the lock test opens and closes the access itself.
void SerialLine(RunState& rs, std::uint8_t bn, std::uint8_t dn, std::uint16_t asictype, std::uint8_t romid,
                const char* prefix) {
  const int locked = flash::TestSerialRomLocked(rs, bn, dn, asictype);
  Tail tail{};
  std::snprintf(tail.data(), tail.size(), "  -    -   %-14s   -   %s  %#x\n", RomTypeName(romid), FlagText(locked),
                SerialRomSize(romid));
  rs.out.Print("%s%s", prefix, tail.data());
}

}  // namespace

std::uint16_t ReportAdapters(RunState& rs) {
  ScanAdapters(rs);
  const AdapterTable& t = rs.adapters;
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

    const std::uint8_t romid = ReadRomId(rs, bn, dn);
    char mark = ' ';
    // With several active adapters, the last one is returned.
    if (IsActiveAdapter(rs, bn, dn)) {
      mark = '*';
      active = i;
    }
    const std::uint16_t device_id = rs.hw.PciReadWord(bn, dn, pci::DeviceId);

    // The scan records an adapter only with an entry of its kind; should the
    // table say otherwise, nothing undefined is read or applied.
    config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, asictype);
    if (entry == nullptr) {
      // Without an entry the chip type shows as a dash, followed by the no-access tail.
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
      ParallelLine(rs, bn, dn, *entry, romid, prefix.data(), note);
    } else {
      SerialLine(rs, bn, dn, asictype, romid, prefix.data());
    }
  }

  // Printed once, after every adapter line.
  if (note[0] != '\0') rs.out.Print("%s", note.data());
  rs.out.Print("\nNote: * - Active/boot-up device.\n");
  return active;
}

}  // namespace bbflash::discovery
