// The lock probe of a serial flash and the lock test the adapter report runs.

#include <algorithm>

#include "config/device_ids.h"
#include "config/lookups.h"
#include "discovery/scan.h"
#include "discovery/setup_access.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"
#include "recovery/open_close.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t StepLimitMs = 2000;

bool WindowMatches(hw::Window crom, const std::uint8_t* copy, std::uint32_t length, std::uint32_t from = 0) {
  for (std::uint32_t k = from; k < length; ++k) {
    if (crom.Read8(k) != copy[k]) return false;
  }
  return true;
}

// Puts back what the probe changed; returns the number of window bytes that
// still differ from the copy. The opcode family can only clear bits, so the
// part is erased and rewritten whole: first everything at and past count (the
// HDCP area and what else the erase takes), then the probed bytes; every page
// gets its own attempts. The controller family replaces pages, so the probed
// pages that differ are enough.
std::uint32_t RestoreAfterProbe(RunState& rs, const SerialRomType& type, hw::Window regs,
                                hw::Window crom, const std::uint8_t* copy, std::uint32_t count) {
  const SerialLink link = OpenLink(rs, type.family, regs, crom);
  if (type.family != SerialFamily::OpcodeFamily) return SerialRestorePages(link, copy, 0, count);
  if (SerialChipErase(link, type) == nullptr) {
    (void)SerialRestorePages(link, copy, count, hw::WindowSize);
    RestoreCommand(link);
    (void)SerialRestorePages(link, copy, 0, count);
    RestoreCommand(link);
  }
  SerialSetReadMode(regs);
  std::uint32_t differ = 0;
  for (std::uint32_t k = 0; k < hw::WindowSize; ++k) {
    if (crom.Read8(k) != copy[k]) ++differ;
  }
  return differ;
}

}  // namespace

const char* SerialLockProbe(RunState& rs, std::uint8_t romid, hw::Window regs, hw::Window crom,
                            const std::uint8_t* copy, std::uint32_t count, std::uint32_t* unrestored,
                            std::uint32_t* shown) {
  if (unrestored != nullptr) *unrestored = 0;
  if (shown != nullptr) *shown = 0;
  const SerialRomType& type = SerialRomTypeOf(romid);
  const SerialLink link = OpenLink(rs, type.family, regs, crom);
  const bool opcode = type.family == SerialFamily::OpcodeFamily;
  const SerialFamilyTraits& traits = TraitsOf(type.family);

  // step 1: a part that is write-enabled would take the probe for real
  const std::uint8_t status = ReadStatus(link);
  if (opcode) RestoreCommand(link);
  if ((status & traits.write_enabled_bit) != 0) return "write is not disabled.";

  // step 2: the complement, page by page, without a write enable
  const char* result = nullptr;
  for (std::uint32_t i = 0; i < count && result == nullptr; i += traits.page_size) {
    WritePage(link, i, copy, true);
    if (!WaitControllerIdle(link, StepLimitMs)) {
      result = opcode ? "timeout : poll asic idle after rom write"
                      : "timeout : asic not idle after rom write";
    } else if (!WaitFlashReady(link, StepLimitMs)) {
      result = opcode ? "timeout : poll rom idle after rom write"
                      : "timeout : rom not idle after rom write";
    } else {
      EndTransaction(link);
    }
  }

  if (result == nullptr) {
    // steps 3-4: did anything change?
    rs.hw.WaitMs(10);
    if (WindowMatches(crom, copy, count)) {
      if (shown != nullptr) *shown = count;
      return nullptr;
    }
    result = "Serial Flash ROM is not locked.";
  } else {
    // A page may have been taken before the timeout: look in normal mode.
    SerialSetReadMode(regs);
    if (WindowMatches(crom, copy, count)) {
      if (shown != nullptr) *shown = count;
      return result;
    }
  }

  const std::uint32_t left = RestoreAfterProbe(rs, type, regs, crom, copy, count);
  if (unrestored != nullptr) *unrestored = left;
  // The opcode family's restore reads back the whole window, the controller
  // family's the probed bytes.
  if (left == 0 && shown != nullptr) *shown = opcode ? hw::WindowSize : count;
  if (left != 0) return SerialProbeRestoreFailed;
  return result;
}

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
  hw::Window regs;
  hw::Window crom;
  if (const char* e = discovery::SetupAccess(rs, bn, dn, entry, &regs, &crom,
                                             discovery::AccessOpen)) {
    rs.out.Print("%s.\n", e);
    return 0;
  }

  // steps 3-6
  discovery::ReadChipRevision(rs, bn, dn);
  SetSerialRunBit(regs);
  const std::uint8_t romid = StrapRomId(regs);
  const std::uint32_t size = discovery::SerialRomSize(romid);
  std::uint32_t count = hw::WindowSize;
  if (IsHdcpDevice(rs.chip_revision.device_id)) {
    if (size == 0x20000) count = 0x20000 - HdcpAreaSize;
    if (size == 0x10000) count = 0x10000 - HdcpAreaSize;
  }

  // step 7: the probed bytes, and past them what a restore by erase needs too
  for (std::uint32_t k = 0; k < hw::WindowSize; ++k) copy[k] = crom.Read8(k);
  rs.hw.WaitMs(10);
  SetSerialRunBit(regs);

  // The probe and its restore put the whole part at risk: it outlives the run
  // in a recovery record until the window shows the copy again. The restore's
  // erase reaches every byte, so nothing is left to fingerprint: the record
  // names the board by identity, romid and size alone.
  const std::uint32_t at_risk = size == 0x10000 || size == 0x20000 ? size : hw::WindowSize;
  BoardIdentity board = ReadBoardIdentity(rs, bn, dn);
  board.serial = true;
  board.part = romid;
  board.part_known = true;
  board.size = at_risk;
  SetRecoveryBoard(rs, board);
  RecoveryRange whole;
  whole.bytes.assign(copy.get(), copy.get() + at_risk);
  if (!OpenRecovery(rs, crom, RecoveryStep::SerialProbe, {whole})) {
    // No record, no probe: the part is left as it is and shown as not tested.
    ClearRecoveryBoard(rs);
    SerialSetReadMode(regs);
    ClearSerialRunBit(regs);
    static_cast<void>(discovery::SetupAccess(rs, bn, dn, entry, &regs, &crom, discovery::AccessClose));
    return -1;
  }

  // step 8
  std::uint32_t shown = 0;
  const char* probe = SerialLockProbe(rs, romid, regs, crom, copy.get(), count, unrestored, &shown);
  const char* disable = SerialWriteDisable(rs, SerialFamilyOf(romid), regs, crom);
  SerialSetReadMode(regs);
  // The bytes the probe has just read back as the copy are not read again (the
  // write disable that followed changes no array byte); a write disable that
  // failed leaves the part in a state no earlier reading vouches for.
  if (disable != nullptr) shown = 0;
  CloseRecovery(rs, WindowMatches(crom, copy.get(), at_risk, std::min(shown, at_risk)));
  ClearRecoveryBoard(rs);

  // step 9
  SerialSetReadMode(regs);
  ClearSerialRunBit(regs);
  static_cast<void>(discovery::SetupAccess(rs, bn, dn, entry, &regs, &crom, discovery::AccessClose));

  // step 10: the probe's and the write disable's texts are not printed (a
  // restore that failed included); either makes the result 0.
  return probe == nullptr && disable == nullptr ? 1 : 0;
}

}  // namespace bbflash::flash
