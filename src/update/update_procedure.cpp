// The update: common front (scan, adapter, ROM type) and the parallel path.
// All hardware work happens with access open; the outcome is printed after
// access is closed, so a failure is reported with the ROM in its final state.

#include "update/update_procedure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/device_ids.h"
#include "config/lookups.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/parallel/bus_tables.h"
#include "flash/parallel/parallel_write.h"
#include "flash/parallel/write_gate.h"
#include "flash/parallel/part_id.h"
#include "record/open_close.h"
#include "image/option_rom.h"
#include "update/update_serial.h"

namespace bbflash::update {
namespace {

constexpr std::size_t WorkBufferSize = 0x30000;  // 196,608 bytes
constexpr std::uint32_t StrapReg = 0xE4;
constexpr std::uint32_t MaxWriteLength = 0x10000;
constexpr std::uint32_t LockSettleMs = 300;

// What the write found and did, kept for the lines printed once the access is
// closed.
struct WriteAttempt {
  std::uint16_t part_id = 0;
  bool hdcp = false;
  std::uint32_t write_length = 0;  // 0: the part is not one the configuration can size
  bool already = false;            // the ROM held the image: nothing written
  flash::WriteResult result;
  int locked = 0;
  std::uint32_t verified = 0;
  std::uint32_t kept_lost = 0;   // bytes past the write size the write could not put back
  std::uint32_t unrestored = 0;  // bytes the lock probe changed and could not put back
  bool record_left = false;      // a record an earlier run left for the board stays
  bool probe_barred = false;     // so the lock probe was not run after the write
};

class ParallelUpdate {
 public:
  ParallelUpdate(RunState& rs, bool reboot, int n) : rs_(rs), reboot_(reboot), n_(n) {}
  int Run();

 private:
  void Bell() {
    if (reboot_) rs_.out.Print("\a\a");
  }
  // The ROM write bit off, then the access closed.
  static void CloseAccess(discovery::OpenAccess& access) {
    flash::SetRomWriteBit(access.regs(), false);
    access.Close();
  }
  void PrintRomPartNumber(hw::Window crom);
  [[nodiscard]] int CheckCarriedImage(discovery::OpenAccess& access);
  [[nodiscard]] bool RefusedInvertedWiring(discovery::OpenAccess& access);
  [[nodiscard]] WriteAttempt WriteImage(const RomAccess& rom);
  [[nodiscard]] int Conclude(const WriteAttempt& a);
  void PrintKeptLost(std::uint32_t n) {
    if (n != 0) rs_.out.Print("Error: %d bytes past the written range not restored\n", static_cast<int>(n));
  }
  void Say(UpdateOutcome outcome, const char* line) { rs_.flow.verdict.Say(rs_.out, outcome, "%s", line); }
  // A record an earlier run left for this board could not be applied: it
  // holds bytes the board no longer has, so no success over them.
  int FailRecordLeft() {
    rs_.flow.verdict.Say(rs_.out, UpdateOutcome::Failed, "Error: %s", recovery::RecordLeftText);
    Bell();
    return 1;
  }

  RunState& rs_;
  const bool reboot_;
  const int n_;
  std::uint8_t bn_ = 0;
  std::uint8_t dn_ = 0;
  config::AsicEntry* entry_ = nullptr;
  std::unique_ptr<std::uint8_t[]> image_;
  std::unique_ptr<std::uint8_t[]> image_copy_;
  std::unique_ptr<std::uint8_t[]> rom_copy_;
};

// The ROM's own length byte says how much of it to search; the signature is
// not looked at.
void ParallelUpdate::PrintRomPartNumber(hw::Window crom) {
  const std::uint32_t len = std::uint32_t{crom.Read8(2)} * 512;
  crom.ReadBytes(0, len, rom_copy_.get());
  char text[14] = {};
  if (image::FindPartNumber(rom_copy_.get(), len, text) == 0) {
    rs_.out.Print("ROM BiosP/N  = %s\n", text);
  } else {
    rs_.out.Print("ROM BiosP/N  = n/a \n");
  }
  rom_copy_.reset();
}

// The carried image into the work buffer, its IDs and part number shown and
// its header checked: 0 when it may be written; otherwise the access is closed
// and the refusal said.
int ParallelUpdate::CheckCarriedImage(discovery::OpenAccess& access) {
  const std::uint32_t image_len = image::PayloadLength;
  std::copy_n(rs_.payload.begin(), std::min<std::size_t>(rs_.payload.size(), image_len), image_.get());
  std::copy_n(image_.get(), image_len, image_copy_.get());

  if (image::PciDataOffset(image_.get()) == 0) {
    CloseAccess(access);
    Say(UpdateOutcome::Refused, "File read error.");
    return 1;
  }
  rs_.out.Print("   BIOS DeviceID = 0x%04X \n   ASIC DeviceID = 0x%04X\n",
                image::ImageDeviceId(image_.get()), rs_.discovery.last_dev_id);
  char text[14] = {};
  if (image::FindPartNumber(image_copy_.get(), image_len, text) == 0) {
    rs_.out.Print("   File BiosP/N = %s\n", text);
  } else {
    rs_.out.Print("   File BiosP/N  = n/a \n");
  }
  if (const int code = image::CheckImage(image_.get()); code != 0) {
    CloseAccess(access);
    Say(UpdateOutcome::Refused, image::CheckImageMessage(code));
    Bell();
    return 1;
  }
  return 0;
}

// The ROM write-enabled through the straight wiring; a QV20 whose parallel ROM
// is wired inverted is refused (and the access closed).
bool ParallelUpdate::RefusedInvertedWiring(discovery::OpenAccess& access) {
  const hw::Window regs = access.regs();
  (void)discovery::ApplyWrEnRows(regs, *entry_);
  flash::BuildBusTables(rs_.discovery.bus, 0);
  flash::SetRomWriteBit(regs, true);

  const auto romid = static_cast<std::uint8_t>((regs.Read32(StrapReg) >> 20) & 0xF);
  rs_.discovery.chip_revision = discovery::ReadChipRevision(rs_.hw, bn_, dn_);
  if (rs_.discovery.chip_revision.device_id == Qv20DeviceId && rs_.discovery.chip_revision.prvid == 0 &&
      discovery::RomTypeIsParallel(romid)) {
    Say(UpdateOutcome::Refused, "QV20 Parallel ROM: TVO/DVO inverted.");
    rs_.out.Print("Use '-pi' option to write inverted BIOS image.\n");
    CloseAccess(access);
    return true;
  }
  return false;
}

// The part identified and named in the recovery records, then, when the image
// fits it and is not there yet, written, lock-tested and verified; the ROM is
// write-disabled again whatever happened.
WriteAttempt ParallelUpdate::WriteImage(const RomAccess& rom) {
  const hw::Window crom = rom.crom;
  const std::uint32_t image_len = image::PayloadLength;
  std::uint8_t* image = image_.get();
  WriteAttempt a;
  const flash::PartIdentity part = flash::IdentifyParallelPart(rom, crom, 0);
  a.part_id = part.part_id;
  // The board the write's recovery records name.
  BoardIdentity board = recovery::ReadBoardIdentity(rs_.hw, bn_, dn_);
  board.part = part.part_id;
  board.permuted = part.permuted != 0;
  board.part_known = true;
  const std::uint32_t part_size = config::RomPartSize(rs_.cfg, part.part_id);
  board.size = part_size;
  recovery::SetRecoveryBoard(rs_.Log(), board);
  a.hdcp = IsHdcpDevice(rs_.discovery.chip_revision.device_id);
  // The HDCP chips leave out the top 1 KB below 64 KB; a part smaller than that
  // keeps its own size, so an image it cannot hold is refused, not wrapped over.
  if (part_size != 0) a.write_length = std::min(part_size, a.hdcp ? MaxWriteLength - HdcpAreaSize : MaxWriteLength);

  if (image_len <= a.write_length) {
    std::fill(image + image_len, image + a.write_length, std::uint8_t{0xFF});
    if (flash::CountMatchingBytes(crom, image, a.write_length) == a.write_length) {
      a.already = true;
    } else {
      a.result = flash::WriteRomImage(rom, crom, image, a.write_length, part.part_id, &a.kept_lost);
      if (!a.result.failed()) {
        // A record an earlier run left for this board bars the lock probe (it
        // could make no record of its own): the image, now written, is only
        // verified, and the run fails on the record.
        a.probe_barred = rs_.records.recovery.left;
        if (!a.probe_barred) {
          rs_.hw.WaitMs(LockSettleMs);
          a.locked = flash::TestRomLocked(rom, crom, image_len, &a.unrestored);
          rs_.hw.WaitMs(LockSettleMs);
        }
        (void)discovery::ApplyWrDisRows(rom.regs, *entry_);
        rs_.flow.Progress(ProgressPhase::Verify, 0, a.write_length);
        a.verified = flash::CountMatchingBytes(crom, image, a.write_length);
        rs_.flow.Progress(ProgressPhase::Verify, a.verified, a.write_length);
      }
    }
  }
  // A record an earlier run left for this board that could not be applied
  // holds bytes this board no longer has: no success over them.
  a.record_left = rs_.records.recovery.left;
  recovery::ClearRecoveryBoard(rs_.Log());
  (void)discovery::ApplyWrDisRows(rom.regs, *entry_);
  return a;
}

// The lines that say how the write ended, in order, and the restart after a
// success.
int ParallelUpdate::Conclude(const WriteAttempt& a) {
  if (a.write_length == 0) {
    Say(UpdateOutcome::Refused, "Flash type unknown.");
    Bell();
    return 1;
  }
  rs_.out.Print("Flash type = %04X, %s\n", a.part_id, config::RomPartName(rs_.cfg, a.part_id));
  if (image::PayloadLength > a.write_length) {
    Say(UpdateOutcome::Refused, "File too large.");
    return 1;
  }
  if (a.already) {
    Say(UpdateOutcome::AlreadyProgrammed, "Rom already programmed.");
    if (a.record_left) return FailRecordLeft();
    if (reboot_) rs_.hw.Restart();
    return 2;
  }
  const int length = static_cast<int>(a.write_length);
  if (a.result.failed()) {
    rs_.flow.verdict.Say(rs_.out, UpdateOutcome::Failed, "Write Error %02X: %d of %d bytes written", a.result.code(),
                         static_cast<int>(a.result.count()), length);
    rs_.flow.verdict.code = a.result.code();
    PrintKeptLost(a.kept_lost);
    Bell();
    return 1;
  }
  if (a.hdcp) {
    rs_.out.Print("%d of %d bytes written (top 1k HDCP ROM area skipped)\n", static_cast<int>(a.result.count()),
                  length);
  } else {
    rs_.out.Print("%d of %d bytes written\n", static_cast<int>(a.result.count()), length);
  }
  // Bytes the update does not own that the erase took and could not be put
  // back: never a success.
  if (a.kept_lost != 0) {
    rs_.flow.verdict.Say(rs_.out, UpdateOutcome::Failed, "Error: %d bytes past the written range not restored",
                         static_cast<int>(a.kept_lost));
    Bell();
    return 1;
  }
  if (!a.probe_barred) {
    if (a.locked == 0) {
      Say(UpdateOutcome::Failed, "Flash ROM is unlocked.");
      if (a.unrestored != 0) {
        rs_.out.Print("Error: %d bytes changed by the lock test not restored\n", static_cast<int>(a.unrestored));
      }
      Bell();
      return 1;
    }
    rs_.out.Print("Flash ROM is locked.\n");
  }
  if (a.verified != a.write_length) {
    rs_.flow.verdict.Say(rs_.out, UpdateOutcome::Failed, "Verify Error: %d of %d bytes verified",
                         static_cast<int>(a.verified), length);
    rs_.flow.verdict.first_difference = a.verified;
    Bell();
    return 1;
  }
  if (a.record_left) return FailRecordLeft();
  rs_.flow.verdict.Say(rs_.out, UpdateOutcome::Written, "%d of %d bytes verified.", static_cast<int>(a.verified),
                       length);
  if (reboot_) rs_.hw.Restart();
  return 0;
}

int ParallelUpdate::Run() {
  bn_ = rs_.discovery.adapters.bn[static_cast<std::size_t>(n_)];
  dn_ = rs_.discovery.adapters.dn[static_cast<std::size_t>(n_)];
  // A row whose asictype names no defined entry gets no entry: the open fails.
  const std::uint16_t asictype = rs_.discovery.adapters.asictype[static_cast<std::size_t>(n_)];
  entry_ = config::DefinedAsicEntry(rs_.cfg, asictype);

  image_ = rs_.heap.Obtain<std::uint8_t>(WorkBufferSize);
  image_copy_ = rs_.heap.Obtain<std::uint8_t>(WorkBufferSize);
  rom_copy_ = rs_.heap.Obtain<std::uint8_t>(WorkBufferSize);
  if (!image_ || !image_copy_ || !rom_copy_) {
    Say(UpdateOutcome::Refused, "Memory allocation error");
    Bell();
    return 1;
  }

  (void)discovery::IsActiveAdapter(rs_.hw, bn_, dn_, rs_.discovery.last_dev_id);
  discovery::OpenAccess access = discovery::SetupAccess(rs_, bn_, dn_, entry_);
  if (access.error() != nullptr) {
    rs_.flow.verdict.Say(rs_.out, UpdateOutcome::NotFound, "%s.", access.error());
    return 3;
  }
  PrintRomPartNumber(access.crom());
  if (const int refused = CheckCarriedImage(access); refused != 0) return refused;
  if (RefusedInvertedWiring(access)) return 1;

  const WriteAttempt attempt = WriteImage(access.rom());
  image_.reset();
  image_copy_.reset();
  CloseAccess(access);
  // A step whose recovery record could not be made did not start: the run
  // ends with the line that says why (the main sequence prints it).
  if (rs_.records.trouble.refused) {
    rs_.flow.verdict.Note(UpdateOutcome::Refused, std::string("Error: ") + rs_.records.trouble.why.data());
    return 1;
  }
  return Conclude(attempt);
}

}  // namespace

int UpdateProcedure(RunState& rs, const char* adapter, const char* image_name, const char* reboot,
                    int write_mode) {
  (void)image_name;  // the image is always the carried one
  (void)write_mode;  // plain write is the only mode
  const bool reboot_flag =
      reboot != nullptr && (std::strcmp(reboot, "r") == 0 || std::strcmp(reboot, "R") == 0);

  rs.flow.verdict = {};
  (void)discovery::ScanAdapters(rs.hw, rs.cfg, rs.discovery);
  const long n = adapter != nullptr ? std::strtol(adapter, nullptr, 10) : 0;
  if (n < 0 || n >= rs.discovery.adapters.na) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::NotFound, "Adapter %d not found.", static_cast<int>(n));
    if (reboot_flag) rs.out.Print("\a\a");
    return 1;
  }
  const auto i = static_cast<std::size_t>(n);
  const AdapterTable& t = rs.discovery.adapters;
  rs.discovery.rom_is_parallel = discovery::ReadRomType(rs.hw, t.bn[i], t.dn[i]);
  if (rs.discovery.rom_is_parallel == 0) {
    rs.out.Print("Serial ROM\n");
    return UpdateSerialRom(rs, static_cast<int>(n));
  }
  rs.out.Print("Parallel ROM\n");
  ParallelUpdate update(rs, reboot_flag, static_cast<int>(n));
  return update.Run();
}

}  // namespace bbflash::update
