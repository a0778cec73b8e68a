#pragma once
// The display chip's serial flash controller: it turns the serial control
// register (0x1C0), the serial command register (0x1C4) and ROM-window accesses
// into transactions on the serial bus.
//
// Control value: bits 8-15 = 0x02 select page program, bits 16-23 holding the
// page length minus 1; otherwise the low byte selects: 0x00 normal read (every
// window read is a READ transaction of its own), 0x01 / 0x02 command without
// data (started by a write to window offset 0), 0x10 status read (started by a
// read of window offset 0). The top byte configures and selects nothing.
//
// Timing: every byte on the wire takes `byte_time`. A window read must return
// the byte it fetches, so the access lasts until the controller is idle and its
// own transaction is shifted. A window write is posted: the controller shifts
// afterwards, showing bits 8 and 12 of the control register meanwhile; a write
// that would start a transaction while it is still shifting is lost.
//
// Page program: the controller counts byte writes (the address is the offset
// of the first one) and sends the page after the last; the next write starts
// the next page.

#include <cstdint>
#include <span>
#include <vector>

#include "sim/serial_flash.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

enum class SerialFamily { Opcode, Controller };

enum class SerialTransaction { NormalRead, CommandOne, CommandTwo, StatusRead, PageProgram, None };

inline constexpr std::uint32_t SerialControlReg = 0x1C0;
inline constexpr std::uint32_t SerialCommandReg = 0x1C4;
inline constexpr std::uint32_t SerialBusyBits = 0x1100;  // bits 8 and 12 of the control register
inline constexpr Nanos SerialByteTime = 250;              // 33 MHz / 8 (assumed)
// Bits 8-15 of the control value that select a page program.
inline constexpr std::uint32_t PageProgramSelect = 0x02;
// A READ transaction of one byte: opcode, 3 address bytes, the byte back.
inline constexpr std::uint32_t ReadTransactionBytes = 5;
// A status read: the opcode, the status byte back.
inline constexpr std::uint32_t StatusTransactionBytes = 2;

struct SerialControllerCounters {
  std::uint64_t transactions = 0;     // transactions shifted onto the bus
  std::uint64_t writes_lost = 0;      // window writes that arrived while shifting
};

class SerialController {
 public:
  // part may be null (nothing answers on the bus: reads return 0xFF).
  SerialController(SerialFamily family, VirtualClock& clock, SerialFlash* part,
                   Nanos byte_time = SerialByteTime);

  // A new value of the control register.
  void WriteControl(std::uint32_t value) {
    page_.clear();
    if (((value >> 8) & 0xFFu) == PageProgramSelect) {
      selected_ = SerialTransaction::PageProgram;
      page_length_ = ((value >> 16) & 0xFFu) + 1u;
      return;
    }
    switch (value & 0xFFu) {  // the low byte selects
      case 0x00: selected_ = SerialTransaction::NormalRead; return;
      case 0x01: selected_ = SerialTransaction::CommandOne; return;
      case 0x02: selected_ = SerialTransaction::CommandTwo; return;
      case 0x10: selected_ = SerialTransaction::StatusRead; return;
      default: selected_ = SerialTransaction::None; return;
    }
  }
  [[nodiscard]] bool shifting() const { return clock_.now() < shift_until_; }
  [[nodiscard]] Nanos shift_until() const { return shift_until_; }

  // ROM-window accesses (offset within the window). `command` is the value of
  // the serial command register at the time of the access.
  [[nodiscard]] std::uint8_t WindowRead(std::uint32_t offset, std::uint32_t command);
  // WindowRead of a normal read while the part is idle, or of a status read
  // that sends READ STATUS, without the bytes on the wire: the same wait for
  // the controller and the same transaction time on the clock, the same
  // count, the same byte (for the status, the part's status after it has
  // caught up with the clock, as its transaction answers). False (nothing
  // done) when the read is not one of those.
  [[nodiscard]] bool QuickRead(std::uint32_t offset, std::uint32_t command, std::uint8_t& value) {
    if (part_ == nullptr) return false;
    if (selected_ == SerialTransaction::NormalRead) {
      if (!part_->idle()) return false;
      Transaction(ReadTransactionBytes);
      value = part_->array()[offset & (part_->spec().size - 1)];
      return true;
    }
    if (selected_ != SerialTransaction::StatusRead || offset != 0 ||
        OpcodeFor(selected_, command) != serial_opcode::ReadStatus) {
      return false;
    }
    Transaction(StatusTransactionBytes);
    value = part_->status();
    return true;
  }
  // QuickRead of offset, offset + 1, ... (at most n), each after `access` on
  // the clock (the window access before it), into out[k] when out is given;
  // with want, it stops after the first byte that differs from want[k]. The
  // same bytes, times and counts as those calls one by one; returns how many
  // were made (0, nothing done, when the first is not a quick one); sets
  // `differed` when the last of them differed from want.
  [[nodiscard]] std::uint32_t QuickReads(std::uint32_t offset, std::uint32_t n, Nanos access, std::uint8_t* out,
                                         const std::uint8_t* want, bool& differed);
  void WindowWrite(std::uint32_t offset, std::uint8_t value, std::uint32_t command);

  // Power went: nothing is shifting any more, no page is being collected.
  void LosePower();

  [[nodiscard]] SerialTransaction selected() const { return selected_; }
  [[nodiscard]] const SerialControllerCounters& counters() const { return counters_; }
  [[nodiscard]] SerialFamily family() const { return family_; }

 private:
  // Shifts `sent` plus `read_count` bytes back. Reads stall the access until
  // the shifting is over; posted writes leave the controller busy.
  // Shifts `sent` plus one byte back when `read` (returned; 0xFF otherwise).
  std::uint8_t Shift(std::span<const std::uint8_t> sent, bool read, bool stall);
  // A read's transaction of `bytes` on the wire as Shift counts and times it
  // (the access waits for any shifting in progress, then for its own).
  void Transaction(std::uint32_t bytes) {
    ++counters_.transactions;
    if (shifting()) clock_.Advance(shift_until_ - clock_.now());
    clock_.Advance(bytes * byte_time_);
    shift_until_ = clock_.now();
  }
  // The opcode a transaction sends: the opcode family's from bits 16-23 of
  // the command register, the controller family's its own.
  [[nodiscard]] std::uint8_t OpcodeFor(SerialTransaction t, std::uint32_t command) const {
    return family_ == SerialFamily::Opcode ? static_cast<std::uint8_t>(command >> 16) : ControllerOpcodeFor(t);
  }
  [[nodiscard]] static std::uint8_t ControllerOpcodeFor(SerialTransaction t);
  // A page program's byte at `offset` (the first opens the page, the last
  // sends it).
  void TakePageByte(std::uint32_t offset, std::uint8_t value);

  SerialFamily family_;
  VirtualClock& clock_;
  SerialFlash* part_;
  Nanos byte_time_;
  SerialTransaction selected_ = SerialTransaction::NormalRead;
  std::size_t page_length_ = 0;
  std::uint32_t page_addr_ = 0;
  std::vector<std::uint8_t> page_;  // opcode, address, then the page's bytes as they come
  Nanos shift_until_ = 0;
  SerialControllerCounters counters_;
};

}  // namespace bbflash::sim
