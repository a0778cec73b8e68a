#pragma once
// Serial flash erase and program with per-page verification, the lock probe,
// and the lock test the adapter report runs.

#include <array>
#include <cstdint>

#include "core/run_state.h"
#include "flash/serial/serial_controller.h"
#include "hw/window.h"

namespace bbflash::flash {

// How a serial program routine ended: written and verified, a fixed message
// text, or a page that did not verify ("write error at %d", the first byte of
// it that differed). The text of a write error lives in the value itself.
class [[nodiscard]] SerialProgramResult {
 public:
  SerialProgramResult() = default;
  // A fixed message (null: written and verified).
  SerialProgramResult(const char* message) : message_(message) {}
  static SerialProgramResult WriteErrorAt(std::uint32_t offset);

  [[nodiscard]] bool ok() const { return message_ == nullptr && !write_error_; }
  [[nodiscard]] bool write_error() const { return write_error_; }
  [[nodiscard]] std::uint32_t offset() const { return offset_; }  // of a write error
  // Null when ok; valid as long as this value.
  [[nodiscard]] const char* message() const { return write_error_ ? text_.data() : message_; }

 private:
  const char* message_ = nullptr;
  bool write_error_ = false;
  std::uint32_t offset_ = 0;
  std::array<char, 32> text_{};
};

// With keep_end past count, source bytes [count, keep_end) (a kept range the
// erase takes with it) are programmed back right after the erase, before the
// first byte below count, each page with its own attempts; the caller checks
// them afterwards.
[[nodiscard]] SerialProgramResult SerialProgramOpcode(RunState& rs, hw::Window regs, hw::Window crom,
                                              const std::uint8_t* source, std::uint32_t count,
                                              std::uint8_t erase_opcode, std::uint32_t keep_end = 0);
[[nodiscard]] SerialProgramResult SerialProgramController(RunState& rs, hw::Window regs, hw::Window crom,
                                                  const std::uint8_t* source, std::uint32_t count);

struct SerialLink;
struct SerialRomType;
// Write enable and chip erase of an opcode-family part, waited for; null when
// the part reports the erase done, else the message of the step that failed.
// A progress_total other than 0 reports the erase to the progress hook.
[[nodiscard]] const char* SerialChipErase(const SerialLink& link, const SerialRomType& type,
                                          std::uint32_t progress_total = 0);
// Programs source's pages over [begin, end) (page-aligned), each page with its
// own few attempts and skipped when it already matches; a page that fails does
// not stop the others, a part that stops answering does. Ends in read mode and
// returns the number of bytes of the range that differ from source.
[[nodiscard]] std::uint32_t SerialRestorePages(const SerialLink& link, const std::uint8_t* source,
                                               std::uint32_t begin, std::uint32_t end);

// Writes the complement of the first count bytes without any write enable and
// tells whether the flash ignored it: null (locked), else a message text. copy
// holds the whole window (hw::WindowSize bytes) as read before the probe; when
// the flash took the writes it is put back from copy (the opcode family erases
// and rewrites the whole part, so everything past count is kept too) and
// checked, and the result stays "Serial Flash ROM is not locked."; a restore
// that fails gives SerialProbeRestoreFailed instead.
// unrestored, when given, receives the number of window bytes that still
// differ from the copy after the restore; shown, when given, the number of
// window bytes from offset 0 the probe has just read back as the copy (count
// after a probe the flash ignored; after a restore that brought every byte
// back, the whole window for the opcode family and count for the controller
// family; else 0).
[[nodiscard]] const char* SerialLockProbe(RunState& rs, std::uint8_t romid, hw::Window regs,
                                          hw::Window crom, const std::uint8_t* copy,
                                          std::uint32_t count, std::uint32_t* unrestored = nullptr,
                                          std::uint32_t* shown = nullptr);
inline constexpr const char* SerialProbeRestoreFailed =
    "Serial Flash ROM contents not restored after lock test";

// 1 locked, 0 not locked or failed, 2 copy buffer not obtained, -1 not probed
// (its recovery record could not be made).
// unrestored, when given, receives the number of bytes the probe changed and
// could not put back.
[[nodiscard]] int TestSerialRomLocked(RunState& rs, std::uint8_t bn, std::uint8_t dn, std::uint16_t asictype,
                                      std::uint32_t* unrestored = nullptr);

}  // namespace bbflash::flash
