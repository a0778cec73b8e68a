#include "flash/serial/serial_program.h"

#include <algorithm>
#include <cstdio>

#include "flash/serial/serial_rom_type.h"
#include "flash/serial/serial_steps.h"

namespace bbflash::flash {
namespace {

constexpr std::uint32_t StepLimitMs = 2000;
constexpr int MaxPageFailures = 10;
// Attempts per page when putting back bytes the updater does not own.
constexpr int RestorePageAttempts = 3;

// Compares one page of the window with the source; on a difference stores the
// offset of the first differing byte in *bad.
bool PageMatches(hw::Window crom, const std::uint8_t* source, std::uint32_t offset,
                 std::uint32_t page, std::uint32_t* bad) {
  const std::uint32_t same = crom.MatchBytes(offset, page, source + offset);
  if (same == page) return true;
  *bad = offset + same;
  return false;
}

// The opcode family needs the write-enable latch set before every page; the
// page program clears it when it finishes.
const char* EnableBeforePage(const SerialLink& link) {
  const std::uint8_t write_enabled = TraitsOf(link.family).write_enabled_bit;
  std::uint8_t status = ReadStatus(link);
  RestoreCommand(link);
  if ((status & write_enabled) != 0) return nullptr;
  IssueCommand(link, ControlCommand1, OpWriteEnable);
  if (!WaitControllerIdle(link, StepLimitMs)) {
    RestoreCommand(link);
    return "timeout 2: poll idle after write enable";
  }
  status = ReadStatus(link);
  RestoreCommand(link);
  if ((status & write_enabled) == 0) return "cannot set write enable";
  return nullptr;
}

struct PageMessages {
  const char* controller_timeout;
  const char* flash_timeout;
};

constexpr PageMessages OpcodePageMessages{"timeout : poll asic idle after rom write",
                                          "timeout : poll rom idle after rom write"};
constexpr PageMessages ControllerPageMessages{"timeout : asic not idle after rom write",
                                              "timeout : rom not idle after rom write"};

// Programs and verifies page after page; a page that does not verify is
// written again, until the eleventh failed verification of the call.
SerialProgramResult ProgramPages(const SerialLink& link, const std::uint8_t* source, std::uint32_t count) {
  const bool opcode = link.family == SerialFamily::OpcodeFamily;
  const PageMessages& msg = opcode ? OpcodePageMessages : ControllerPageMessages;
  const std::uint32_t page = TraitsOf(link.family).page_size;
  int failures = 0;
  std::uint32_t i = 0;
  while (i < count) {
    if (opcode) {
      if (const char* e = EnableBeforePage(link)) return e;
    }
    WritePage(link, i, source, false);
    if (!WaitControllerIdle(link, StepLimitMs)) return msg.controller_timeout;
    if (!WaitFlashReady(link, StepLimitMs)) return msg.flash_timeout;
    EndTransaction(link);
    std::uint32_t bad = 0;
    if (PageMatches(link.crom, source, i, page, &bad)) {
      i += page;
      link.rom.Progress(ProgressPhase::Write, i, count);
      continue;
    }
    ++failures;
    if (failures > MaxPageFailures) return SerialProgramResult::WriteErrorAt(bad);
  }
  link.rom.hw.WaitMs(10);
  return nullptr;
}

}  // namespace

const char* SerialChipErase(const SerialLink& link, const SerialRomType& type, std::uint32_t progress_total) {
  // write enable for the erase
  IssueCommand(link, ControlCommand1, OpWriteEnable);
  if (!WaitControllerIdle(link, StepLimitMs)) {
    RestoreCommand(link);
    return "timeout 1: poll idle after write enable";
  }
  if (!WaitFlashReady(link, StepLimitMs)) return "timeout 1: poll rom idle after write enable";

  // chip erase
  if (progress_total != 0) link.rom.Progress(ProgressPhase::Erase, 0, progress_total);
  IssueCommand(link, ControlCommand1, type.erase_opcode);
  if (!WaitControllerIdle(link, StepLimitMs)) {
    RestoreCommand(link);
    return "timeout: poll idle after bulk erase";
  }
  // A part still erasing at the limit is polled on up to its data sheets'
  // maximum: only a part that does not finish in that time gives the timeout
  // (a healthy slow part timed out at the limit would be left blank).
  if (!WaitFlashReady(link, std::max(type.erase_ready_ms, type.erase_ready_max_ms))) {
    return type.erase_ready_message;
  }
  EndTransaction(link);
  return nullptr;
}

std::uint32_t SerialRestorePages(const SerialLink& link, const std::uint8_t* source, std::uint32_t begin,
                                 std::uint32_t end) {
  const bool opcode = link.family == SerialFamily::OpcodeFamily;
  const std::uint32_t page = TraitsOf(link.family).page_size;
  bool answering = true;
  for (std::uint32_t i = begin; i < end && answering; i += page) {
    std::uint32_t bad = 0;
    for (int a = 0; a < RestorePageAttempts && !PageMatches(link.crom, source, i, page, &bad); ++a) {
      if (opcode && EnableBeforePage(link) != nullptr) break;
      WritePage(link, i, source, false);
      if (!WaitControllerIdle(link, StepLimitMs) || !WaitFlashReady(link, StepLimitMs)) {
        answering = false;  // the part no longer answers: nothing more can be written
        break;
      }
      EndTransaction(link);
    }
  }
  SerialSetReadMode(link.regs);
  return begin >= end ? 0 : hw::CountDifferingBytes(link.crom, begin, end - begin, source + begin);
}

SerialProgramResult SerialProgramResult::WriteErrorAt(std::uint32_t offset) {
  SerialProgramResult r;
  r.write_error_ = true;
  r.offset_ = offset;
  std::snprintf(r.text_.data(), r.text_.size(), "write error at %d", static_cast<int>(offset));
  return r;
}

SerialProgramResult SerialProgramOpcode(const RomAccess& rom, hw::Window regs, hw::Window crom,
                                const std::uint8_t* source, std::uint32_t count,
                                std::uint8_t erase_opcode, std::uint32_t keep_end) {
  const SerialRomType* type = SerialRomTypeByErase(erase_opcode);
  if (type == nullptr) return "unknown bulk erase opcode";
  const SerialLink link = OpenLink(rom, SerialFamily::OpcodeFamily, regs, crom);

  // steps 2-6: write enable and chip erase
  if (const char* e = SerialChipErase(link, *type, count)) return e;

  // The kept range first, right after the erase is confirmed: whatever fails
  // below, it is back in place. The caller checks it.
  if (keep_end > count) {
    (void)SerialRestorePages(link, source, count, keep_end);
    RestoreCommand(link);
  }

  // step 7: blank check
  if (hw::MatchByteValue(crom, 0, count, 0xFF) != count) return "data not erased";

  return ProgramPages(link, source, count);
}

SerialProgramResult SerialProgramController(const RomAccess& rom, hw::Window regs, hw::Window crom,
                                    const std::uint8_t* source, std::uint32_t count) {
  const SerialLink link = OpenLink(rom, SerialFamily::ControllerFamily, regs, crom);
  const std::uint8_t write_enabled = TraitsOf(link.family).write_enabled_bit;

  // The only write enable of the call: the controller's latch stays set.
  if ((ReadStatus(link) & write_enabled) == 0) {
    IssueCommand(link, ControlCommand1, 0);
    if (!WaitControllerIdle(link, StepLimitMs)) return "timeout : not idle after write enable";
    if ((ReadStatus(link) & write_enabled) == 0) return "cannot set write enable";
  }

  return ProgramPages(link, source, count);
}

}  // namespace bbflash::flash
