#include "update/update_serial.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "config/device_ids.h"
#include "config/lookups.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/serial/serial_controller.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"
#include "record/open_close.h"
#include "image/option_rom.h"

namespace bbflash::update {
namespace {

constexpr std::uint32_t ImageBufferSize = 0x20000;
constexpr const char* HdcpNotRestored = "top 1k HDCP ROM area not restored";

std::uint32_t CountMatching(hw::Window crom, const std::uint8_t* buf, std::uint32_t length) {
  return crom.MatchBytes(0, length, buf);
}

// What the write of a detected serial part found and did, kept for the lines
// printed once the access is closed.
struct SerialWrite {
  bool already = false;  // the ROM held the image: nothing written
  bool refused = false;  // the HDCP area's record could not be made: nothing erased
  flash::SerialProgramResult program;
  const char* disable = nullptr;
  std::uint32_t verified = 0;
  bool hdcp_kept = true;
  bool record_left = false;  // the erase's record stays: the store could not remove it
};

// Steps 12-14 for a detected part, the access open and the image in `buf`
// (write_length bytes, and room past them for the HDCP area): compared,
// and unless already there, programmed with the family's algorithm, the HDCP
// area kept under a recovery record when the erase takes it, and verified.
SerialWrite WriteSerialPart(const RomAccess& rom, std::uint8_t bn, std::uint8_t dn, std::uint8_t romid,
                            std::uint32_t size, std::uint32_t write_length, bool hdcp, std::uint8_t* buf) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;
  SerialWrite w;
  // step 12
  w.already = CountMatching(crom, buf, write_length) == write_length;
  if (w.already) return w;

  // step 13
  flash::SetSerialRunBit(regs);
  rom.out.Print("Flash type = %s\n", discovery::RomTypeName(romid));
  const flash::SerialRomType& type = flash::SerialRomTypeOf(romid);
  const bool opcode = type.family == flash::SerialFamily::OpcodeFamily;
  // The opcode family's chip erase clears the HDCP area too: take its bytes
  // into the buffer; they are programmed back right after the erase, before
  // the image, and checked after the write whatever its outcome.
  const bool keep_hdcp = opcode && hdcp && write_length + HdcpAreaSize == size;
  if (keep_hdcp) {
    crom.ReadBytes(write_length, size - write_length, buf + write_length);
    // The HDCP area outlives the run in a recovery record until it is back.
    recovery::SetRecoveryBoard(rom.recovery, recovery::ReadSerialBoardIdentity(rom.hw, bn, dn, romid, size));
    RecoveryRange area;
    area.offset = write_length;
    area.bytes.assign(buf + write_length, buf + size);
    if (!recovery::OpenRecovery(rom.recovery, crom, RecoveryStep::SerialErase, {area}, {{0, write_length}})) {
      // No record, no erase: the board stays as it is.
      w.refused = true;
      recovery::ClearRecoveryBoard(rom.recovery);
      flash::ClearSerialRunBit(regs);
      return w;
    }
  }
  w.program = opcode ? flash::SerialProgramOpcode(rom, regs, crom, buf, write_length, type.erase_opcode,
                                                  keep_hdcp ? size : 0)
                     : flash::SerialProgramController(rom, regs, crom, buf, write_length);
  w.disable = flash::SerialWriteDisable(rom, type.family, regs, crom);
  flash::SerialSetReadMode(regs);
  flash::ClearSerialRunBit(regs);

  // step 14
  rom.Progress(ProgressPhase::Verify, 0, write_length);
  w.verified = CountMatching(crom, buf, write_length);
  rom.Progress(ProgressPhase::Verify, w.verified, write_length);
  if (keep_hdcp && crom.MatchBytes(write_length, size - write_length, buf + write_length) != size - write_length) {
    w.hdcp_kept = false;
  }
  if (keep_hdcp) {
    recovery::CloseRecovery(rom.recovery, w.hdcp_kept);
    // A record of an earlier run would have kept the erase from starting:
    // one left now is this run's, which the store could not remove.
    w.record_left = rom.recovery.state.left && w.hdcp_kept;
    recovery::ClearRecoveryBoard(rom.recovery);
  }
  return w;
}

// Step 16 for a detected part: the lines that say how the write ended.
int ConcludeSerialWrite(RunState& rs, const SerialWrite& w, std::uint8_t romid, std::uint32_t write_length,
                        bool hdcp) {
  if (w.already) {
    rs.out.Print("Flash type = %s\n", discovery::RomTypeName(romid));
    rs.flow.verdict.Say(rs.out, UpdateOutcome::AlreadyProgrammed, "Rom already programmed.");
    return 2;
  }
  // Every failure says so, and says too when the HDCP area did not come back.
  const char* failure = !w.program.ok() ? w.program.message() : w.disable;
  if (failure != nullptr) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Failed, "Error: %s", failure);
    if (!w.hdcp_kept) rs.out.Print("Error: %s\n", HdcpNotRestored);
    return 1;
  }
  if (w.verified != write_length) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Failed, "Verify Error: %d of %d bytes verified",
                        static_cast<int>(w.verified), static_cast<int>(write_length));
    rs.flow.verdict.first_difference = w.verified;
    if (!w.hdcp_kept) rs.out.Print("Error: %s\n", HdcpNotRestored);
    return 1;
  }
  if (!w.hdcp_kept) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Failed, "Error: %s", HdcpNotRestored);
    return 1;
  }
  if (w.record_left) {
    // The image and the HDCP bytes are in place, but their record stays and
    // would be replayed: the run fails with the store's own line, which the
    // main sequence prints.
    rs.flow.verdict.Note(UpdateOutcome::Failed, std::string("Error: ") + rs.records.trouble.why.data());
    return 1;
  }
  if (hdcp) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Written, "%d of %d bytes verified (top 1k HDCP ROM area skipped)",
                        static_cast<int>(w.verified), static_cast<int>(write_length));
  } else {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Written, "%d of %d bytes verified.", static_cast<int>(w.verified),
                        static_cast<int>(write_length));
  }
  return 0;
}

}  // namespace

int UpdateSerialRom(RunState& rs, int adapter) {
  // step 1 (the caller has checked the index; an index outside the table is refused)
  if (adapter < 0 || adapter >= rs.discovery.adapters.na) return 1;
  const auto n = static_cast<std::size_t>(adapter);
  const std::uint8_t bn = rs.discovery.adapters.bn[n];
  const std::uint8_t dn = rs.discovery.adapters.dn[n];
  const std::uint16_t asictype = rs.discovery.adapters.asictype[n];

  // step 2: records LastDevId
  static_cast<void>(discovery::IsActiveAdapter(rs.hw, bn, dn, rs.discovery.last_dev_id));

  // steps 3-4
  std::unique_ptr<std::uint8_t[]> buf = rs.heap.Obtain<std::uint8_t>(ImageBufferSize);
  if (!buf) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Refused, "Memory allocation error");
    return 1;
  }
  std::fill_n(buf.get(), ImageBufferSize, std::uint8_t{0xFF});
  const std::size_t image_length = std::min<std::size_t>(rs.payload.size(), image::PayloadLength);
  std::copy_n(rs.payload.data(), image_length, buf.get());
  std::uint32_t write_length = image::PayloadLength;

  // steps 5-6
  if (image::PciDataOffset(buf.get()) == 0) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Refused, "File read error.");
    return 1;
  }
  rs.out.Print("BIOS DeviceID = 0x%04X \nASIC DeviceID = 0x%04X\n",
               static_cast<unsigned>(image::ImageDeviceId(buf.get())),
               static_cast<unsigned>(rs.discovery.last_dev_id));

  // step 7
  config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, asictype);
  discovery::OpenAccess access = discovery::SetupAccess(rs, bn, dn, entry);
  if (access.error() != nullptr) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Refused, "%s.", access.error());
    return 1;
  }

  // steps 8-10
  rs.discovery.chip_revision = discovery::ReadChipRevision(rs.hw, bn, dn);
  const bool hdcp = IsHdcpDevice(rs.discovery.chip_revision.device_id);
  flash::SetSerialRunBit(access.regs());
  const std::uint8_t romid = flash::StrapRomId(access.regs());
  const std::uint32_t size = discovery::SerialRomSize(romid);
  if (size == 0x20000 || size == 0x10000) write_length = hdcp ? size - HdcpAreaSize : size;

  const bool detected = romid > 4;
  SerialWrite w;
  if (detected) {
    w = WriteSerialPart(access.rom(), bn, dn, romid, size, write_length, hdcp, buf.get());
    if (w.refused) {
      // The run ends with the line that says why (the main sequence prints it).
      rs.flow.verdict.Note(UpdateOutcome::Refused, std::string("Error: ") + rs.records.trouble.why.data());
      return 1;
    }
  }

  // step 15
  flash::ClearSerialRunBit(access.regs());
  access.Close();
  buf.reset();

  // step 16
  if (!detected) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::NotFound, "Serial flash not detected");
    return 3;
  }
  return ConcludeSerialWrite(rs, w, romid, write_length, hdcp);
}

}  // namespace bbflash::update
