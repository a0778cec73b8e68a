// The lock test of a serial flash as the adapter listing runs it: open the
// access, probe under a recovery record, close the access.

#include <algorithm>
#include <memory>

#include "config/device_ids.h"
#include "config/lookups.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/serial/serial_controller.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"
#include "record/open_close.h"
#include "report/report.h"

namespace bbflash::report {
namespace {


bool WindowMatches(hw::Window crom, const std::uint8_t* copy, std::uint32_t length, std::uint32_t from = 0) {
  return from >= length || crom.MatchBytes(from, length - from, copy + from) == length - from;
}

// Steps 3-10 of the lock test, with the access open: the probe under its
// recovery record, the window put back, the part back in read mode.
int ProbeSerialLock(const RomAccess& rom, std::uint8_t bn, std::uint8_t dn, std::uint8_t* copy,
                    std::uint32_t* unrestored) {
  const hw::Window regs = rom.regs;
  const hw::Window crom = rom.crom;

  // steps 3-6
  const ChipRevision revision = discovery::ReadChipRevision(rom.hw, bn, dn);
  flash::SetSerialRunBit(regs);
  const std::uint8_t romid = flash::StrapRomId(regs);
  const std::uint32_t size = discovery::SerialRomSize(romid);
  std::uint32_t count = hw::WindowSize;
  if (IsHdcpDevice(revision.device_id)) {
    if (size == 0x20000) count = 0x20000 - HdcpAreaSize;
    if (size == 0x10000) count = 0x10000 - HdcpAreaSize;
  }

  // step 7: the probed bytes, and past them what a restore by erase needs too
  crom.ReadBytes(0, hw::WindowSize, copy);
  rom.hw.WaitMs(10);
  flash::SetSerialRunBit(regs);

  // The probe and its restore put the whole part at risk: it outlives the run
  // in a recovery record until the window shows the copy again. The restore's
  // erase reaches every byte, so nothing is left to fingerprint: the record
  // names the board by identity, romid and size alone.
  const std::uint32_t at_risk = size == 0x10000 || size == 0x20000 ? size : hw::WindowSize;
  recovery::SetRecoveryBoard(rom.recovery, recovery::ReadSerialBoardIdentity(rom.hw, bn, dn, romid, at_risk));
  RecoveryRange whole;
  whole.bytes.assign(copy, copy + at_risk);
  if (!recovery::OpenRecovery(rom.recovery, crom, RecoveryStep::SerialProbe, {whole})) {
    // No record, no probe: the part is left as it is and shown as not tested.
    recovery::ClearRecoveryBoard(rom.recovery);
    flash::SerialSetReadMode(regs);
    flash::ClearSerialRunBit(regs);
    return -1;
  }

  // step 8
  std::uint32_t shown = 0;
  const char* probe = flash::SerialLockProbe(rom, romid, regs, crom, copy, count, unrestored, &shown);
  const char* disable = flash::SerialWriteDisable(rom, flash::SerialFamilyOf(romid), regs, crom);
  flash::SerialSetReadMode(regs);
  // The bytes the probe has just read back as the copy are not read again (the
  // write disable that followed changes no array byte); a write disable that
  // failed leaves the part in a state no earlier reading vouches for.
  if (disable != nullptr) shown = 0;
  recovery::CloseRecovery(rom.recovery, WindowMatches(crom, copy, at_risk, std::min(shown, at_risk)));
  recovery::ClearRecoveryBoard(rom.recovery);

  // step 9
  flash::SerialSetReadMode(regs);
  flash::ClearSerialRunBit(regs);

  // step 10: the probe's and the write disable's texts are not printed (a
  // restore that failed included); either makes the result 0.
  return probe == nullptr && disable == nullptr ? 1 : 0;
}

}  // namespace

int TestSerialRomLocked(RunState& rs, std::uint8_t bn, std::uint8_t dn, std::uint16_t asictype,
                        std::uint32_t* unrestored) {
  if (unrestored != nullptr) *unrestored = 0;
  // step 1
  std::unique_ptr<std::uint8_t[]> copy = rs.heap.Obtain<std::uint8_t>(hw::WindowSize);
  if (!copy) {
    rs.out.Print("Memory allocation error\n");
    return 2;
  }
  std::fill_n(copy.get(), hw::WindowSize, std::uint8_t{0xFF});

  // step 2
  config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, asictype);
  discovery::OpenAccess access = discovery::SetupAccess(rs, bn, dn, entry);
  if (access.error() != nullptr) {
    rs.out.Print("%s.\n", access.error());
    return 0;
  }
  return ProbeSerialLock(access.rom(), bn, dn, copy.get(), unrestored);
}

}  // namespace bbflash::report
