// The lock probe of a serial flash and the lock test the adapter report runs.

#include <algorithm>

#include "config/device_ids.h"
#include "config/lookups.h"
#include "flash/serial/serial_program.h"
#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"
#include "record/open_close.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t StepLimitMs = 2000;

bool WindowMatches(hw::Window crom, const std::uint8_t* copy, std::uint32_t length, std::uint32_t from = 0) {
  return from >= length || crom.MatchBytes(from, length - from, copy + from) == length - from;
}

// Puts back what the probe changed; returns the number of window bytes that
// still differ from the copy. The opcode family can only clear bits, so the
// part is erased and rewritten whole: first everything at and past count (the
// HDCP area and what else the erase takes), then the probed bytes; every page
// gets its own attempts. The controller family replaces pages, so the probed
// pages that differ are enough.
std::uint32_t RestoreAfterProbe(const RomAccess& rom, const SerialRomType& type, hw::Window regs,
                                hw::Window crom, const std::uint8_t* copy, std::uint32_t count) {
  const SerialLink link = OpenLink(rom, type.family, regs, crom);
  if (type.family != SerialFamily::OpcodeFamily) return SerialRestorePages(link, copy, 0, count);
  if (SerialChipErase(link, type) == nullptr) {
    (void)SerialRestorePages(link, copy, count, hw::WindowSize);
    RestoreCommand(link);
    (void)SerialRestorePages(link, copy, 0, count);
    RestoreCommand(link);
  }
  SerialSetReadMode(regs);
  return hw::CountDifferingBytes(crom, 0, hw::WindowSize, copy);
}

}  // namespace

const char* SerialLockProbe(const RomAccess& rom, std::uint8_t romid, hw::Window regs, hw::Window crom,
                            const std::uint8_t* copy, std::uint32_t count, std::uint32_t* unrestored,
                            std::uint32_t* shown) {
  if (unrestored != nullptr) *unrestored = 0;
  if (shown != nullptr) *shown = 0;
  const SerialRomType& type = SerialRomTypeOf(romid);
  const SerialLink link = OpenLink(rom, type.family, regs, crom);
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
    rom.hw.WaitMs(10);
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

  const std::uint32_t left = RestoreAfterProbe(rom, type, regs, crom, copy, count);
  if (unrestored != nullptr) *unrestored = left;
  // The opcode family's restore reads back the whole window, the controller
  // family's the probed bytes.
  if (left == 0 && shown != nullptr) *shown = opcode ? hw::WindowSize : count;
  if (left != 0) return SerialProbeRestoreFailed;
  return result;
}

}  // namespace bbflash::flash
