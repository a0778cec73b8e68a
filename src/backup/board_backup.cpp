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
#include "recovery/record/open_close.h"
#include "flash/serial/serial_controller.h"
#include "flash/parallel/write_gate.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"

namespace bbflash::backup {
namespace {

constexpr const char* NoRecordWhy = "its recovery record could not be made";

std::string Hex(std::uint32_t v, int digits) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%0*" PRIX32, digits, v);
  return t;
}

// The window read twice into `out`; false (with the first differing offset)
// when the two reads differ.
bool ReadSteady(hw::Window crom, std::uint32_t length, std::vector<std::uint8_t>& out, std::uint32_t* differs_at) {
  std::size_t at = 0;
  auto read = backup::ReadTwice(crom, length, &at);
  if (!read) {
    *differs_at = static_cast<std::uint32_t>(at);
    return false;
  }
  out = std::move(*read);
  return true;
}

std::uint32_t CountDiffering(hw::Window crom, const std::vector<std::uint8_t>& want) {
  std::uint32_t n = 0;
  for (std::uint32_t k = 0; k < want.size(); ++k) n += crom.Read8(k) != want[k] ? 1 : 0;
  return n;
}

void ReadConfigWords(hw::HardwarePort& port, BoardBackup& b) {
  namespace pci = hw::pci;
  const BoardIdentity id = recovery::ReadBoardIdentity(port, b.bus, b.devfn);
  b.vendor_id = id.vendor_id;
  b.device_id = id.device_id;
  b.subsystem = id.subsystem;
  b.revision = port.PciReadByte(b.bus, b.devfn, pci::Revision);
  b.command = port.PciReadWord(b.bus, b.devfn, pci::Command);
  for (std::size_t i = 0; i < b.bars.size(); ++i) {
    b.bars[i] = port.PciReadDword(b.bus, b.devfn, static_cast<std::uint8_t>(pci::FrameBar + 4 * i));
  }
  b.rom_bar = port.PciReadDword(b.bus, b.devfn, pci::RomBase);
}

// Parallel: identification as the listing runs it, under a record of the
// window, and everything it changed put back.
bool IdentifyParallel(const RomAccess& rom, BoardBackup& b, const config::AsicEntry& entry, std::uint32_t length,
                      std::string* error) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;
  const ChipRevision revision = discovery::ReadChipRevision(rom.hw, b.bus, b.devfn);
  (void)discovery::ApplyWrEnRows(regs, entry);
  const int inverted =
      revision.device_id == Qv20DeviceId && revision.prvid == 0 && discovery::RomTypeIsParallel(b.strap) ? 1 : 0;
  std::uint32_t at = 0;
  if (!ReadSteady(crom, length, b.contents, &at)) {
    (void)discovery::ApplyWrDisRows(regs, entry);
    *error = "its ROM read differently twice, first at offset " + Hex(at, 1);
    return false;
  }
  recovery::SetRecoveryBoard(rom.recovery, recovery::ReadBoardIdentity(rom.hw, b.bus, b.devfn));
  const auto listed = static_cast<std::uint32_t>(b.contents.size());
  if (!recovery::OpenListingRecovery(rom.recovery, crom, b.contents.data(), listed,
                                     flash::IdentificationReach(rom.cfg, std::min(listed, hw::WindowSize)))) {
    recovery::ClearRecoveryBoard(rom.recovery);
    (void)discovery::ApplyWrDisRows(regs, entry);
    *error = "its recovery record could not be made, so its part was not identified";
    return false;
  }
  const flash::PartIdentity part = flash::IdentifyParallelPart(rom, crom, inverted);
  recovery::NoteRecoveryPart(rom.recovery, part.part_id, part.permuted != 0);
  std::uint32_t unrestored = CountDiffering(crom, b.contents);
  if (unrestored != 0) {
    std::uint16_t id = part.part_id;
    if (config::RomPartSize(rom.cfg, id) == 0) id = flash::IdentifyParallelPart(rom, crom, 0).part_id;
    auto copy = rom.heap.Obtain<std::uint8_t>(hw::WindowSize);
    if (copy) {
      std::fill_n(copy.get(), hw::WindowSize, std::uint8_t{0xFF});
      std::copy(b.contents.begin(), b.contents.end(), copy.get());
      unrestored = flash::RestoreWindow(rom, crom, copy.get(), length, id);
    }
  }
  recovery::CloseRecovery(rom.recovery, unrestored == 0);
  recovery::ClearRecoveryBoard(rom.recovery);
  (void)discovery::ApplyWrDisRows(regs, entry);
  if (unrestored != 0) {
    *error = "identifying its part changed " + std::to_string(unrestored) + " bytes that could not be put back";
    return false;
  }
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
  out = std::strtoull(s.c_str(), &end, 0);
  return end != nullptr && *end == '\0' && s[0] != '-';
}

}  // namespace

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

std::optional<BoardBackup> ParseBackupDescription(std::string_view text, std::string* error) {
  BoardBackup b;
  std::uint64_t size = 0;
  bool have_function = false, have_ids = false, have_kind = false, have_part = false, have_size = false,
       have_sha = false;
  int line_no = 0;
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
    const auto bad = [&] {
      if (error != nullptr) *error = "line " + std::to_string(line_no) + ": " + std::string(key) + ": not understood";
      return std::nullopt;
    };
    std::uint64_t n = 0;
    if (key == "function") {
      unsigned dom = 0, bus = 0, dev = 0, fn = 0;
      const std::string v(value);
      if (std::sscanf(v.c_str(), "%x:%x:%x.%u", &dom, &bus, &dev, &fn) != 4 || bus > 255 || dev > 31 || fn > 7) {
        return bad();
      }
      b.bus = static_cast<std::uint8_t>(bus);
      b.devfn = static_cast<std::uint8_t>(dev << 3 | fn);
      have_function = true;
    } else if (key == "vendor_id" || key == "device_id" || key == "revision" || key == "subsystem" ||
               key == "command" || key == "rom_bar" || key == "strap" || key == "part_id" || key == "part_size" ||
               key == "size") {
      if (!ParseNumber(value, n) || n > 0xFFFFFFFFu) return bad();
      if (key == "vendor_id") b.vendor_id = static_cast<std::uint16_t>(n);
      if (key == "device_id") b.device_id = static_cast<std::uint16_t>(n), have_ids = true;
      if (key == "revision") b.revision = static_cast<std::uint8_t>(n);
      if (key == "subsystem") b.subsystem = static_cast<std::uint32_t>(n);
      if (key == "command") b.command = static_cast<std::uint16_t>(n);
      if (key == "rom_bar") b.rom_bar = static_cast<std::uint32_t>(n);
      if (key == "strap") b.strap = static_cast<std::uint8_t>(n & 15);
      if (key == "part_id") b.part_id = static_cast<std::uint16_t>(n);
      if (key == "part_size") b.part_size = static_cast<std::uint32_t>(n);
      if (key == "size") size = n, have_size = true;
    } else if (key == "bars") {
      std::size_t i = 0;
      std::string_view rest = value;
      while (!rest.empty() && i < b.bars.size()) {
        const std::size_t s2 = rest.find(' ');
        if (!ParseNumber(rest.substr(0, s2), n) || n > 0xFFFFFFFFu) return bad();
        b.bars[i++] = static_cast<std::uint32_t>(n);
        rest = s2 == std::string_view::npos ? std::string_view() : rest.substr(s2 + 1);
      }
      if (i != b.bars.size() || !rest.empty()) return bad();
    } else if (key == "kind") {
      if (value != "serial" && value != "parallel") return bad();
      b.serial = value == "serial";
      have_kind = true;
    } else if (key == "part") {
      b.part = std::string(value);
      have_part = true;
    } else if (key == "wiring") {
      if (value != "permuted" && value != "straight") return bad();
      b.permuted = value == "permuted";
    } else if (key == "machine") {
      if (value.empty() || value.size() > 64 || value.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return bad();
      }
      b.machine = std::string(value);
    } else if (key == "sha256") {
      if (value.size() != 64 || value.find_first_not_of("0123456789abcdef") != std::string_view::npos) return bad();
      b.sha256 = std::string(value);
      have_sha = true;
    } else {
      return bad();
    }
  }
  if (!have_function || !have_ids || !have_kind || !have_part || !have_size || !have_sha) {
    if (error != nullptr) {
      *error = "it does not name the board's function, IDs, part, size and SHA-256 (an older backup's description "
               "has no part lines)";
    }
    return std::nullopt;
  }
  b.contents.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, hw::WindowSize)));
  b.contents.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, hw::WindowSize)));
  if (size > hw::WindowSize) {
    if (error != nullptr) *error = "its size is larger than a ROM window";
    return std::nullopt;
  }
  return b;
}

std::optional<BoardBackup> TakeBoardBackup(RunState& rs, std::uint16_t index, std::uint32_t window_length,
                                           std::string* error) {
  BoardBackup b;
  b.bus = rs.adapters.bn[index];
  b.devfn = rs.adapters.dn[index];
  ReadConfigWords(rs.hw, b);
  b.strap = discovery::ReadRomId(rs.hw, b.bus, b.devfn);
  b.serial = discovery::ReadRomType(rs.hw, b.bus, b.devfn) == 0;
  rs.rom_is_parallel = b.serial ? 0 : 1;
  config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, rs.adapters.asictype[index]);
  if (entry == nullptr) {
    *error = "the configuration has no entry for its chip";
    return std::nullopt;
  }
  discovery::OpenAccess access = discovery::SetupAccess(rs, b.bus, b.devfn, entry);
  if (access.error() != nullptr) {
    *error = std::string("its ROM could not be opened (") + access.error() + ")";
    return std::nullopt;
  }
  const std::uint32_t length = std::min(window_length, hw::WindowSize);
  const bool ok = b.serial ? ReadSerial(access.rom(), b, length, error)
                           : IdentifyParallel(access.rom(), b, *entry, length, error);
  if (!ok) return std::nullopt;
  return b;
}

std::vector<std::string> IdentityDifferences(const BoardBackup& backup, const BoardBackup& board) {
  std::vector<std::string> d;
  const auto differ = [&d](const char* what, const std::string& a, const std::string& b) {
    if (a != b) d.push_back(std::string(what) + ": backup " + a + ", board " + b);
  };
  differ("vendor ID", Hex(backup.vendor_id, 4), Hex(board.vendor_id, 4));
  differ("device ID", Hex(backup.device_id, 4), Hex(board.device_id, 4));
  differ("subsystem word", Hex(backup.subsystem, 8), Hex(board.subsystem, 8));
  differ("ROM kind", backup.serial ? "serial" : "parallel", board.serial ? "serial" : "parallel");
  differ("flash part", backup.part + (backup.serial ? "" : " (" + Hex(backup.part_id, 4) + ")"),
         board.part + (board.serial ? "" : " (" + Hex(board.part_id, 4) + ")"));
  differ("part size", Hex(backup.part_size, 1), Hex(board.part_size, 1));
  differ("window order", backup.permuted ? "permuted" : "straight", board.permuted ? "permuted" : "straight");
  differ("backup size", std::to_string(backup.contents.size()), std::to_string(board.contents.size()));
  return d;
}

RestoreResult RestoreBoard(RunState& rs, std::uint16_t index, const BoardBackup& backup, const BoardBackup& board) {
  RestoreResult r;
  r.length = static_cast<std::uint32_t>(board.contents.size());
  if (backup.contents.size() != board.contents.size()) {
    r.why = "the backup is not the size of the board's ROM window";
    return r;
  }
  if (board.part_size == 0 || board.part_size > hw::WindowSize || board.part_size > board.contents.size()) {
    r.why = "the part is larger than what its ROM window shows, so the window cannot put all of it back";
    return r;
  }
  if (backup.contents == board.contents) {
    r.status = RestoreResult::Status::AlreadyHeld;
    return r;
  }
  const std::uint8_t bn = rs.adapters.bn[index];
  const std::uint8_t dn = rs.adapters.dn[index];
  config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, rs.adapters.asictype[index]);
  if (entry == nullptr) {
    r.why = "the configuration has no entry for its chip";
    return r;
  }
  discovery::OpenAccess access = discovery::SetupAccess(rs, bn, dn, entry);
  if (access.error() != nullptr) {
    r.why = std::string("its ROM could not be opened (") + access.error() + ")";
    return r;
  }
  const hw::Window regs = access.regs();
  const hw::Window crom = access.crom();
  const RomAccess& rom = access.rom();
  // The whole part from the backup (a part smaller than the window shows
  // itself again above its size: the backup holds those copies too).
  auto source = rs.heap.Obtain<std::uint8_t>(hw::WindowSize);
  if (!source) {
    r.why = "no memory for the backup's copy";
    return r;
  }
  std::fill_n(source.get(), hw::WindowSize, std::uint8_t{0xFF});
  std::copy(backup.contents.begin(), backup.contents.end(), source.get());

  BoardIdentity id = recovery::ReadBoardIdentity(rs.hw, bn, dn);
  id.serial = board.serial;
  id.part = board.serial ? board.strap : board.part_id;
  id.permuted = board.permuted;
  id.part_known = true;
  id.size = std::min(board.part_size, hw::WindowSize);  // its own bytes, for the next run's check
  // The restore erases and rewrites the whole part: nothing outside its range
  // is left to fingerprint, so its record names the board by identity and
  // part alone.
  RecoveryRange whole;
  whole.bytes = backup.contents;
  bool written = false;
  if (board.serial) {
    rs.chip_revision = discovery::ReadChipRevision(rs.hw, bn, dn);
    flash::SetSerialRunBit(regs);
    const std::uint8_t romid = flash::StrapRomId(regs);
    if (romid != board.strap) {
      r.why = "the board's strap changed since it was identified";
    } else {
      const flash::SerialRomType& type = flash::SerialRomTypeOf(romid);
      recovery::SetRecoveryBoard(rs.Log(), id);
      written = recovery::OpenRecovery(rs.Log(), crom, RecoveryStep::Restore, {whole});
      flash::SerialProgramResult program;
      if (!written) {
        r.why = NoRecordWhy;
        recovery::ClearRecoveryBoard(rs.Log());
      } else {
        program = type.family == flash::SerialFamily::OpcodeFamily
                                ? flash::SerialProgramOpcode(rom, regs, crom, source.get(), board.part_size,
                                                             type.erase_opcode)
                                : flash::SerialProgramController(rom, regs, crom, source.get(), board.part_size);
        (void)flash::SerialWriteDisable(rom, type.family, regs, crom);
        flash::SerialSetReadMode(regs);
      }
      if (!program.ok()) r.why = program.message();
    }
    if (written) r.differing = CountDiffering(crom, backup.contents);
    flash::ClearSerialRunBit(regs);
  } else {
    (void)discovery::ApplyWrEnRows(regs, *entry);
    flash::BuildBusTables(rs.bus, 0);
    flash::SetRomWriteBit(regs, true);
    const flash::PartIdentity part = flash::IdentifyParallelPart(rom, crom, 0);
    if (part.part_id != board.part_id || (part.permuted != 0) != board.permuted) {
      r.why = "the part no longer answers with the ID it was identified by";
      (void)flash::RestoreWindow(rom, crom, source.get(), r.length, board.part_id);
    } else {
      recovery::SetRecoveryBoard(rs.Log(), id);
      written = recovery::OpenRecovery(rs.Log(), crom, RecoveryStep::Restore, {whole});
      if (!written) {
        r.why = NoRecordWhy;
        recovery::ClearRecoveryBoard(rs.Log());
      } else {
        std::uint32_t kept_lost = 0;
        const flash::WriteResult w =
            flash::WriteRomImage(rom, crom, source.get(), board.part_size, board.part_id, &kept_lost);
        if (w.failed()) {
          // A page or byte that failed gets its own few attempts more.
          (void)flash::RestoreWindow(rom, crom, source.get(), r.length, board.part_id);
        }
      }
    }
    (void)discovery::ApplyWrDisRows(regs, *entry);
    flash::SetRomWriteBit(regs, false);
    if (written) r.differing = CountDiffering(crom, backup.contents);
  }
  if (written) {
    recovery::CloseRecovery(rs.Log(), r.differing == 0);
    recovery::ClearRecoveryBoard(rs.Log());
  }
  if (!written) return r;  // Refused, with why
  r.status = r.differing == 0 ? RestoreResult::Status::Restored : RestoreResult::Status::Failed;
  if (r.status == RestoreResult::Status::Restored) r.why.clear();
  return r;
}

}  // namespace bbflash::backup
