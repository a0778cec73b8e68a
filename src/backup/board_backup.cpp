/*
 * Takes a board's ROM into a BoardBackup, writes and parses the text description of one, and
 * writes a backup back to the board. TakeBoardBackup reads the PCI config words and strap, opens
 * access, then either reads a serial part or identifies a parallel part under a recovery record,
 * putting back any bytes the ID probe changed. RestoreBoard refuses or skips through NotToWrite,
 * then copies the backup into a window-sized buffer padded with 0xFF. It opens a restore record
 * before anything is written, programs the part with its family's algorithm, and closes the record
 * as succeeded only when the window reads back equal to the backup.
 */
#include "backup/board_backup.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/device_ids.h"
#include "config/lookups.h"
#include "hw/pci_config.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/parallel/bus_tables.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/part_id.h"
#include "record/open_close.h"
#include "flash/serial/serial_controller.h"
#include "flash/parallel/write_gate.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"

namespace bbflash::backup {
namespace {

constexpr const char* NoRecordWhy = "its recovery record could not be made";

// For example, Hex(0x1F, 4) gives "0x001F"; more digits appear when the value needs them.
std::string Hex(std::uint32_t v, int digits) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%0*" PRIX32, digits, v);
  return t;
}

// The window read twice into `out`; false (with the first differing offset)
// when the two reads differ.
bool ReadSteady(hw::Window crom, std::uint32_t length, std::vector<std::uint8_t>& out, std::uint32_t* differs_at) {
  std::size_t at = 0;
  // ReadTwice leaves at as the offset of the first byte that read differently.
  auto read = backup::ReadTwice(crom, length, &at);
  if (!read) {
    *differs_at = static_cast<std::uint32_t>(at);
    return false;
  }
  out = std::move(*read);
  return true;
}

std::uint32_t CountDiffering(hw::Window crom, const std::vector<std::uint8_t>& want) {
  // Counts, over want.size() bytes from offset 0, the window bytes that differ from want.
  return hw::CountDifferingBytes(crom, 0, static_cast<std::uint32_t>(want.size()), want.data());
}

// Parallel: identification as the listing runs it, under a record of the
// window, and everything it changed put back.
bool IdentifyParallel(const RomAccess& rom, BoardBackup& b, const config::AsicEntry& entry, std::uint32_t length,
                      std::string* error) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;
  const ChipRevision revision = discovery::ReadChipRevision(rom.hw, b.bus, b.devfn);
  (void)discovery::ApplyWrEnRows(regs, entry);
  // The flag is 1 only for a Qv20 device with prvid 0 and a parallel strap; it is passed to the ID
  // probe as is.
  const int inverted =
      revision.device_id == Qv20DeviceId && revision.prvid == 0 && discovery::RomTypeIsParallel(b.strap) ? 1 : 0;
  std::uint32_t at = 0;
  // The window is read before probing, so b.contents holds the board's own bytes, both as the
  // backup and as what to put back afterwards. The failure path also reapplies the write-disable
  // rows.
  if (!ReadSteady(crom, length, b.contents, &at)) {
    (void)discovery::ApplyWrDisRows(regs, entry);
    *error = "its ROM read differently twice, first at offset " + Hex(at, 1);
    return false;
  }
  // The record is tagged with the board before it is opened, and the tag is cleared again on every
  // path below.
  recovery::SetRecoveryBoard(rom.recovery, recovery::ReadBoardIdentity(rom.hw, b.bus, b.devfn));
  const auto listed = static_cast<std::uint32_t>(b.contents.size());
  // The record covers the bytes just read, over the identification reach of at most one window. If
  // it cannot be made, the part is never probed.
  if (!recovery::OpenListingRecovery(rom.recovery, crom, b.contents.data(), listed,
                                     flash::IdentificationReach(rom.cfg, std::min(listed, hw::WindowSize)))) {
    recovery::ClearRecoveryBoard(rom.recovery);
    (void)discovery::ApplyWrDisRows(regs, entry);
    *error = "its recovery record could not be made, so its part was not identified";
    return false;
  }
  const flash::PartIdentity part = flash::IdentifyParallelPart(rom, crom, inverted);
  recovery::NoteRecoveryPart(rom.recovery, part.part_id, part.permuted != 0);
  // A nonzero count means the ID probe left bytes changed in the window.
  std::uint32_t unrestored = CountDiffering(crom, b.contents);
  if (unrestored != 0) {
    std::uint16_t id = part.part_id;
    // If the probe's ID has no size the configuration knows, the put-back uses the ID from a probe
    // with the flag cleared instead.
    if (config::RomPartSize(rom.cfg, id) == 0) id = flash::IdentifyParallelPart(rom, crom, 0).part_id;
    auto copy = rom.heap.Obtain<std::uint8_t>(hw::WindowSize);
    if (copy) {
      // RestoreWindow takes a whole window, so bytes past the backup are padded with 0xFF. If no
      // memory is obtained, unrestored stays nonzero and the identification fails.
      std::fill_n(copy.get(), hw::WindowSize, std::uint8_t{0xFF});
      std::copy(b.contents.begin(), b.contents.end(), copy.get());
      unrestored = flash::RestoreWindow(rom, crom, copy.get(), length, id);
    }
  }
  // The record is closed as succeeded only when every byte matches the first read.
  recovery::CloseRecovery(rom.recovery, unrestored == 0);
  recovery::ClearRecoveryBoard(rom.recovery);
  (void)discovery::ApplyWrDisRows(regs, entry);
  if (unrestored != 0) {
    *error = "identifying its part changed " + std::to_string(unrestored) + " bytes that could not be put back";
    return false;
  }
  // The ID is stored even when the configuration then turns out not to know it.
  b.part_id = part.part_id;
  b.permuted = part.permuted != 0;
  const config::RomPart* known = config::FindRomPart(rom.cfg, part.part_id);
  if (known == nullptr || known->size == 0) {
    *error = "its flash part (ID " + Hex(part.part_id, 4) + ") is not one the configuration knows";
    return false;
  }
  b.part = known->part_no.data();
  b.part_size = known->size;
  return true;
}

bool ReadSerial(const RomAccess& rom, BoardBackup& b, std::uint32_t length, std::string* error) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;
  static_cast<void>(discovery::ReadChipRevision(rom.hw, b.bus, b.devfn));  // read as the listing reads it
  // The run bit stays set across the strap read and the double read, and it is cleared before the
  // result is examined, so it is cleared on both paths.
  flash::SetSerialRunBit(regs);
  b.strap = flash::StrapRomId(regs);
  std::uint32_t at = 0;
  const bool steady = ReadSteady(crom, length, b.contents, &at);
  flash::ClearSerialRunBit(regs);
  if (!steady) {
    *error = "its ROM read differently twice, first at offset " + Hex(at, 1);
    return false;
  }
  b.part = discovery::RomTypeName(b.strap);
  b.part_size = discovery::SerialRomSize(b.strap);
  // Straps 0 to 4 are refused, as is any strap whose size lookup gives 0.
  if (b.strap <= 4 || b.part_size == 0) {
    *error = "its strap (" + std::to_string(b.strap) + ") names no serial flash part of known size";
    return false;
  }
  return true;
}

bool ParseNumber(std::string_view v, std::uint64_t& out) {
  if (v.empty()) return false;
  const std::string s(v);
  char* end = nullptr;
  // Base 0 takes "0x" as hex, a leading 0 as octal and anything else as decimal; the whole string
  // must be consumed. For example, "0x10000" gives 65536. Callers refuse anything above 32 bits,
  // which includes strtoull's overflow result.
  out = std::strtoull(s.c_str(), &end, 0);
  return end != nullptr && *end == '\0' && s[0] != '-';
}

// What a description has named so far.
struct DescriptionSeen {
  // These flags mark the keys a description must have; only device_id sets ids, and vendor_id is
  // optional.
  bool function = false, ids = false, kind = false, part = false, size = false, sha = false;
  std::uint64_t size_value = 0;
};

// An empty string passes, so callers check the length themselves.
bool LowerHex(std::string_view v) { return v.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

bool ParseFunction(std::string_view value, BoardBackup& b) {
  unsigned dom = 0, bus = 0, dev = 0, fn = 0;
  const std::string v(value);
  // The format is domain:bus:device.function, hex except for the decimal function. The domain is
  // read and dropped. For example, "0000:02:1f.3" gives bus 2 and devfn (31 << 3) | 3 = 0xFB.
  if (std::sscanf(v.c_str(), "%x:%x:%x.%u", &dom, &bus, &dev, &fn) != 4 || bus > 255 || dev > 31 || fn > 7) {
    return false;
  }
  b.bus = static_cast<std::uint8_t>(bus);
  b.devfn = static_cast<std::uint8_t>(dev << 3 | fn);
  return true;
}

bool IsNumberKey(std::string_view key) {
  for (const char* k : {"vendor_id", "device_id", "revision", "subsystem", "command", "rom_bar", "strap", "part_id",
                        "part_size", "size"}) {
    if (key == k) return true;
  }
  return false;
}

bool ParseNumberKey(std::string_view key, std::string_view value, BoardBackup& b, DescriptionSeen& seen) {
  std::uint64_t n = 0;
  // Fields narrower than 32 bits keep only the low bits of the value.
  if (!ParseNumber(value, n) || n > 0xFFFFFFFFu) return false;
  if (key == "vendor_id") b.vendor_id = static_cast<std::uint16_t>(n);
  if (key == "device_id") b.device_id = static_cast<std::uint16_t>(n), seen.ids = true;
  if (key == "revision") b.revision = static_cast<std::uint8_t>(n);
  if (key == "subsystem") b.subsystem = static_cast<std::uint32_t>(n);
  if (key == "command") b.command = static_cast<std::uint16_t>(n);
  if (key == "rom_bar") b.rom_bar = static_cast<std::uint32_t>(n);
  // Only the low four bits are kept, so "strap 17" stores 1.
  if (key == "strap") b.strap = static_cast<std::uint8_t>(n & 15);
  if (key == "part_id") b.part_id = static_cast<std::uint16_t>(n);
  if (key == "part_size") b.part_size = static_cast<std::uint32_t>(n);
  // The size is held in seen rather than in b; it sizes the contents once all lines are read.
  if (key == "size") seen.size_value = n, seen.size = true;
  return true;
}

bool ParseBars(std::string_view value, BoardBackup& b) {
  std::size_t i = 0;
  std::string_view rest = value;
  // The values are separated by single spaces: a doubled space yields an empty item that
  // ParseNumber refuses, and extra values leave rest non-empty, which fails.
  while (!rest.empty() && i < b.bars.size()) {
    const std::size_t s2 = rest.find(' ');
    std::uint64_t n = 0;
    if (!ParseNumber(rest.substr(0, s2), n) || n > 0xFFFFFFFFu) return false;
    b.bars[i++] = static_cast<std::uint32_t>(n);
    rest = s2 == std::string_view::npos ? std::string_view() : rest.substr(s2 + 1);
  }
  return i == b.bars.size() && rest.empty();
}

// One "key value" line into `b`; false when the key is unknown or its value
// is not one it takes.
bool ParseDescriptionLine(std::string_view key, std::string_view value, BoardBackup& b, DescriptionSeen& seen) {
  // Returning the assignment means an invalid function line both fails and leaves the key unseen.
  if (key == "function") return seen.function = ParseFunction(value, b);
  if (IsNumberKey(key)) return ParseNumberKey(key, value, b, seen);
  if (key == "bars") return ParseBars(value, b);
  if (key == "kind") {
    // b.serial is set before the value is checked; any value other than "serial" or "parallel"
    // fails.
    b.serial = value == "serial";
    return seen.kind = value == "serial" || value == "parallel";
  }
  if (key == "part") {
    b.part = std::string(value);
    // Any part name is accepted, including an empty one.
    return seen.part = true;
  }
  if (key == "wiring") {
    // The wiring key is optional and defaults to straight.
    b.permuted = value == "permuted";
    return value == "permuted" || value == "straight";
  }
  if (key == "machine") {
    b.machine = std::string(value);
    // The machine key is optional: 1 to 64 lowercase hex characters.
    return !value.empty() && value.size() <= 64 && LowerHex(value);
  }
  if (key == "sha256") {
    b.sha256 = std::string(value);
    // Exactly 64 lowercase hex characters; WithContents later compares this against the ROM file's
    // computed SHA-256.
    return seen.sha = value.size() == 64 && LowerHex(value);
  }
  // An unknown key fails the whole description.
  return false;
}

// What a restore writes with and into: the part's access, the board as
// identified, and the whole part's bytes from the backup.
struct RestoreWrite {
  RunState& rs;
  std::uint8_t bn, dn;
  const RomAccess& rom;
  hw::Window regs;
  hw::Window crom;
  const BoardBackup& backup;
  const BoardBackup& board;
  // This points to the RestoreBoard buffer: the backup padded with 0xFF up to a full window.
  const std::uint8_t* source;  // hw::WindowSize bytes
  BoardIdentity id;            // the record's board
};

// A restore that cannot start, or need not (the part holds the backup
// already); nullopt when it may go on.
std::optional<RestoreResult> NotToWrite(const BoardBackup& backup, const BoardBackup& board) {
  RestoreResult r;
  // The length is set on every result, including AlreadyHeld.
  r.length = static_cast<std::uint32_t>(board.contents.size());
  if (backup.contents.size() != board.contents.size()) {
    r.why = "the backup is not the size of the board's ROM window";
  } else if (board.part_size == 0 || board.part_size > hw::WindowSize || board.part_size > board.contents.size()) {
    r.why = "the part is larger than what its ROM window shows, so the window cannot put all of it back";
  } else if (backup.contents == board.contents) {
    // Identical bytes mean no record is opened and nothing is written.
    r.status = RestoreResult::Status::AlreadyHeld;
  } else {
    return std::nullopt;
  }
  return r;
}

// The board as the restore's record names it: the restore erases and
// rewrites the whole part, so nothing outside its range is left to
// fingerprint; identity and part alone.
BoardIdentity RestoreIdentity(RunState& rs, std::uint8_t bn, std::uint8_t dn, const BoardBackup& board) {
  BoardIdentity id = recovery::ReadBoardIdentity(rs.hw, bn, dn);
  id.serial = board.serial;
  // For a serial part the record stores the strap as the part, and for a parallel part its ID.
  id.part = board.serial ? board.strap : board.part_id;
  id.permuted = board.permuted;
  id.part_known = true;
  id.size = std::min(board.part_size, hw::WindowSize);  // its own bytes, for the next run's check
  return id;
}

// The restore's record, holding the backup until it reads back; false (with
// why) when it cannot be made: nothing is written then.
bool OpenRestoreRecord(const RestoreWrite& w, RestoreResult& r) {
  RecoveryRange whole;
  // The whole backup is kept as a single range in the record.
  whole.bytes = w.backup.contents;
  recovery::SetRecoveryBoard(w.rs.Log(), w.id);
  // On success the board tag stays on the log until RestoreBoard closes the record; on failure it
  // is cleared here.
  if (recovery::OpenRecovery(w.rs.Log(), w.crom, RecoveryStep::Restore, {whole})) return true;
  r.why = NoRecordWhy;
  recovery::ClearRecoveryBoard(w.rs.Log());
  return false;
}

// A serial part programmed whole with its family's algorithm; true once the
// record was made (something may have been written).
bool WriteSerial(const RestoreWrite& w, RestoreResult& r) {
  // The chip revision is stored in the run state before any programming starts.
  w.rs.discovery.chip_revision = discovery::ReadChipRevision(w.rs.hw, w.bn, w.dn);
  flash::SetSerialRunBit(w.regs);
  const std::uint8_t romid = flash::StrapRomId(w.regs);
  bool written = false;
  // The strap is read again; if it changed, the restore is refused before any record is made.
  if (romid != w.board.strap) {
    r.why = "the board's strap changed since it was identified";
  } else if ((written = OpenRestoreRecord(w, r))) {
    const flash::SerialRomType& type = flash::SerialRomTypeOf(romid);
    // The opcode family is programmed with the type's own erase opcode; the controller family has
    // its own algorithm. Both write part_size bytes from the source.
    const flash::SerialProgramResult program =
        type.family == flash::SerialFamily::OpcodeFamily
            ? flash::SerialProgramOpcode(w.rom, w.regs, w.crom, w.source, w.board.part_size, type.erase_opcode)
            : flash::SerialProgramController(w.rom, w.regs, w.crom, w.source, w.board.part_size);
    (void)flash::SerialWriteDisable(w.rom, type.family, w.regs, w.crom);
    // The part is put back in read mode after write-disable, before the read-back count.
    flash::SerialSetReadMode(w.regs);
    // A program failure leaves its message, but the read-back count decides the status;
    // RestoreBoard clears the message if every byte matches.
    if (!program.ok()) r.why = program.message();
  }
  // The read-back covers the whole window, including any mirror copies the backup holds above the
  // part's size.
  if (written) r.differing = CountDiffering(w.crom, w.backup.contents);
  // The run bit is cleared on every path.
  flash::ClearSerialRunBit(w.regs);
  return written;
}

// A parallel part written whole with its own algorithm, once it answers with
// the ID it was identified by; true once the record was made.
bool WriteParallel(const RestoreWrite& w, const config::AsicEntry& entry, RestoreResult& r) {
  (void)discovery::ApplyWrEnRows(w.regs, entry);
  flash::BuildBusTables(w.rs.discovery.bus, 0);
  // The ROM write bit is set before the ID probe, which runs with the flag cleared.
  flash::SetRomWriteBit(w.regs, true);
  const flash::PartIdentity part = flash::IdentifyParallelPart(w.rom, w.crom, 0);
  bool written = false;
  // A changed ID or a changed wiring refuses the restore without a record.
  if (part.part_id != w.board.part_id || (part.permuted != 0) != w.board.permuted) {
    r.why = "the part no longer answers with the ID it was identified by";
    (void)flash::RestoreWindow(w.rom, w.crom, w.source, r.length, w.board.part_id);
  } else if ((written = OpenRestoreRecord(w, r))) {
    std::uint32_t kept_lost = 0;
    const flash::WriteResult wrote =
        flash::WriteRomImage(w.rom, w.crom, w.source, w.board.part_size, w.board.part_id, &kept_lost);
    if (wrote.failed()) {
      // A page or byte that failed gets its own few attempts more.
      (void)flash::RestoreWindow(w.rom, w.crom, w.source, r.length, w.board.part_id);
    }
  }
  (void)discovery::ApplyWrDisRows(w.regs, entry);
  // The write-disable rows and the write bit are undone on every path.
  flash::SetRomWriteBit(w.regs, false);
  // differing is filled only after the record opened; RestoreBoard closes the record from it.
  if (written) r.differing = CountDiffering(w.crom, w.backup.contents);
  return written;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadTwice(hw::Window window, std::size_t length, std::size_t* differs_at) {
  std::vector<std::uint8_t> first(length);
  const auto n = static_cast<std::uint32_t>(length);
  window.ReadBytes(0, n, first.data());
  // MatchBytes gives the count of leading bytes that match, so n means the second read equals the
  // first; otherwise that count is the first differing offset.
  const std::uint32_t same = window.MatchBytes(0, n, first.data());
  if (same != n) {
    if (differs_at != nullptr) *differs_at = same;
    return std::nullopt;
  }
  return first;
}

void ReadConfigWords(hw::HardwarePort& port, BoardBackup& b) {
  namespace pci = hw::pci;
  // Vendor, device and subsystem come from the board identity; the rest are read directly from
  // config space.
  const BoardIdentity id = recovery::ReadBoardIdentity(port, b.bus, b.devfn);
  b.vendor_id = id.vendor_id;
  b.device_id = id.device_id;
  b.subsystem = id.subsystem;
  b.revision = port.PciReadByte(b.bus, b.devfn, pci::Revision);
  b.command = port.PciReadWord(b.bus, b.devfn, pci::Command);
  for (std::size_t i = 0; i < b.bars.size(); ++i) {
    // The BARs are consecutive dwords starting at FrameBar.
    b.bars[i] = port.PciReadDword(b.bus, b.devfn, static_cast<std::uint8_t>(pci::FrameBar + 4 * i));
  }
  b.rom_bar = port.PciReadDword(b.bus, b.devfn, pci::RomBase);
}

// Writes the keys ParseBackupDescription reads, with the domain always 0000, the strap in decimal
// and the size as the contents length. sha256 follows, and machine appears only when set.
std::string DescribeBackup(const BoardBackup& b) {
  char buf[768];
  std::snprintf(buf, sizeof buf,
                "function 0000:%02X:%02X.%u\nvendor_id 0x%04X\ndevice_id 0x%04X\nrevision 0x%02X\nsubsystem 0x%08" PRIX32
                "\ncommand 0x%04X\nbars 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32
                " 0x%08" PRIX32 "\nrom_bar 0x%08" PRIX32 "\nstrap %u\nkind %s\npart_id 0x%04X\npart %s\npart_size 0x%" PRIX32
                "\nwiring %s\nsize %zu\n",
                b.bus, static_cast<unsigned>(b.devfn >> 3), static_cast<unsigned>(b.devfn & 7), b.vendor_id,
                b.device_id, b.revision, b.subsystem, b.command, b.bars[0], b.bars[1], b.bars[2], b.bars[3], b.bars[4],
                b.bars[5], b.rom_bar, b.strap, b.serial ? "serial" : "parallel", b.part_id, b.part.c_str(),
                b.part_size, b.permuted ? "permuted" : "straight", b.contents.size());
  std::string text = std::string(buf) + "sha256 " + b.sha256 + "\n";
  if (!b.machine.empty()) text += "machine " + b.machine + "\n";
  return text;
}

// This text has no kind, part, strap or command lines, so ParseBackupDescription refuses it as a
// description.
std::string DescribeUnidentified(const BoardBackup& b, const std::string& function, std::size_t size) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "function %s\nvendor_id 0x%04X\ndevice_id 0x%04X\nrevision 0x%02X\nsubsystem 0x%08" PRIX32
                "\nbars 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32
                "\nrom_bar 0x%08" PRIX32 "\nsize %zu\n",
                function.c_str(), b.vendor_id, b.device_id, b.revision, b.subsystem, b.bars[0], b.bars[1], b.bars[2],
                b.bars[3], b.bars[4], b.bars[5], b.rom_bar, size);
  return std::string(buf) + "sha256 " + b.sha256 + "\n";
}

std::optional<BoardBackup> ParseBackupDescription(std::string_view text, std::string* error) {
  BoardBackup b;
  DescriptionSeen seen;
  int line_no = 0;
  // Lines split on newline; a trailing CR is dropped and blank lines are skipped but still counted
  // for line numbers. The value is everything after the first space, so bars keeps its spaces, and
  // a repeated key overwrites the earlier value.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t sp = line.find(' ');
    const std::string_view key = line.substr(0, sp);
    const std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (!ParseDescriptionLine(key, value, b, seen)) {
      if (error != nullptr) *error = "line " + std::to_string(line_no) + ": " + std::string(key) + ": not understood";
      return std::nullopt;
    }
  }
  // All six required keys must appear; vendor_id, bars, wiring and the others are optional.
  if (!seen.function || !seen.ids || !seen.kind || !seen.part || !seen.size || !seen.sha) {
    if (error != nullptr) {
      *error = "it does not name the board's function, IDs, part, size and SHA-256 (an older backup's description "
               "has no part lines)";
    }
    return std::nullopt;
  }
  if (seen.size_value > hw::WindowSize) {
    if (error != nullptr) *error = "its size is larger than a ROM window";
    return std::nullopt;
  }
  // The zero-filled contents only carry the size, which WithContents checks against the ROM file.
  b.contents.resize(static_cast<std::size_t>(seen.size_value));
  return b;
}

std::optional<BoardBackup> TakeBoardBackup(RunState& rs, std::uint16_t index, std::uint32_t window_length,
                                           std::string* error) {
  BoardBackup b;
  b.bus = rs.discovery.adapters.bn[index];
  b.devfn = rs.discovery.adapters.dn[index];
  ReadConfigWords(rs.hw, b);
  b.strap = discovery::ReadRomId(rs.hw, b.bus, b.devfn);
  // A ROM type of 0 marks the part as serial, and the run state's parallel flag follows from it.
  // sha256 is not filled here.
  b.serial = discovery::ReadRomType(rs.hw, b.bus, b.devfn) == 0;
  rs.discovery.rom_is_parallel = b.serial ? 0 : 1;
  config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, rs.discovery.adapters.asictype[index]);
  if (entry == nullptr) {
    *error = "the configuration has no entry for its chip";
    return std::nullopt;
  }
  discovery::OpenAccess access = discovery::SetupAccess(rs, b.bus, b.devfn, entry);
  if (access.error() != nullptr) {
    *error = std::string("its ROM could not be opened (") + access.error() + ")";
    return std::nullopt;
  }
  // At most one window is read.
  const std::uint32_t length = std::min(window_length, hw::WindowSize);
  const bool ok = b.serial ? ReadSerial(access.rom(), b, length, error)
                           : IdentifyParallel(access.rom(), b, *entry, length, error);
  if (!ok) return std::nullopt;
  return b;
}

RestoreResult RestoreBoard(RunState& rs, std::uint16_t index, const BoardBackup& backup, const BoardBackup& board) {
  if (auto early = NotToWrite(backup, board)) return *early;
  RestoreResult r;
  r.length = static_cast<std::uint32_t>(board.contents.size());
  const std::uint8_t bn = rs.discovery.adapters.bn[index];
  const std::uint8_t dn = rs.discovery.adapters.dn[index];
  config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, rs.discovery.adapters.asictype[index]);
  if (entry == nullptr) {
    r.why = "the configuration has no entry for its chip";
    return r;
  }
  discovery::OpenAccess access = discovery::SetupAccess(rs, bn, dn, entry);
  if (access.error() != nullptr) {
    r.why = std::string("its ROM could not be opened (") + access.error() + ")";
    return r;
  }
  // The whole part from the backup (a part smaller than the window shows
  // itself again above its size: the backup holds those copies too).
  auto source = rs.heap.Obtain<std::uint8_t>(hw::WindowSize);
  if (!source) {
    r.why = "no memory for the backup's copy";
    return r;
  }
  // The 0xFF padding fills the buffer beyond the backup's bytes up to a full window.
  std::fill_n(source.get(), hw::WindowSize, std::uint8_t{0xFF});
  std::copy(backup.contents.begin(), backup.contents.end(), source.get());
  const RestoreWrite w{rs, bn, dn, access.rom(), access.regs(), access.crom(), backup, board, source.get(),
                       RestoreIdentity(rs, bn, dn, board)};
  // A false return means no record was opened, so there is nothing to close; r carries the reason.
  if (!(board.serial ? WriteSerial(w, r) : WriteParallel(w, *entry, r))) return r;  // Refused, with why
  // The record is closed as succeeded only when every byte of the window reads back as the backup.
  recovery::CloseRecovery(rs.Log(), r.differing == 0);
  recovery::ClearRecoveryBoard(rs.Log());
  r.status = r.differing == 0 ? RestoreResult::Status::Restored : RestoreResult::Status::Failed;
  // A program message left by WriteSerial is dropped once the read-back matches.
  if (r.status == RestoreResult::Status::Restored) r.why.clear();
  return r;
}

}  // namespace bbflash::backup
