/*
 * Models the controller's transactions on a virtual clock: Shift counts each one and either stalls
 * the clock through it (reads) or only records when shifting ends (posted writes). WindowRead and
 * WindowWrite choose the transaction from WriteControl's selection, page programs collect bytes in
 * page_ until full, and QuickReads makes many normal reads at once from the part's array.
 */
#include "sim/serial_controller.h"

#include <algorithm>
#include <array>

#include "sim/byte_runs.h"

namespace bbflash::sim {
namespace {

// What the controller family sends for its own commands.
struct ControllerOpcode {
  SerialTransaction transaction;
  std::uint8_t opcode;
};
// The only transactions for which the controller family sends an opcode of its own.
constexpr std::array<ControllerOpcode, 3> ControllerOpcodes = {{
    {SerialTransaction::CommandOne, serial_opcode::WriteEnable},
    {SerialTransaction::CommandTwo, serial_opcode::WriteDisable},
    {SerialTransaction::StatusRead, serial_opcode::ReadStatus},
}};

// Opcode, then a 24-bit address high byte first: 0x012345 gives {op, 0x01, 0x23, 0x45}.
std::array<std::uint8_t, 4> WithAddress(std::uint8_t opcode, std::uint32_t addr) {
  return {opcode, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
          static_cast<std::uint8_t>(addr)};
}

constexpr std::size_t CommandBytes = 4;  // opcode and 3-byte address ahead of a page

}  // namespace

SerialController::SerialController(SerialFamily family, VirtualClock& clock, SerialFlash* part,
                                   Nanos byte_time)
    : family_(family), clock_(clock), part_(part), byte_time_(byte_time) {}

std::uint8_t SerialController::ControllerOpcodeFor(SerialTransaction t) {
  const auto it = std::find_if(ControllerOpcodes.begin(), ControllerOpcodes.end(),
                               [t](const ControllerOpcode& c) { return c.transaction == t; });
  return it->opcode;
}

std::uint8_t SerialController::Shift(std::span<const std::uint8_t> sent, bool read, bool stall) {
  // A read adds the byte back: a READ of 4 sent bytes takes 5 byte times, 1250 ns at 250 ns each.
  const std::size_t read_count = read ? 1 : 0;
  const auto bytes = static_cast<std::uint32_t>(sent.size() + read_count);
  if (stall) {
    Transaction(bytes);
  } else {
    ++counters_.transactions;
    // Posted: the clock does not move, but shifting() stays true until the bytes would be out.
    shift_until_ = clock_.now() + bytes * byte_time_;
  }
  std::uint8_t back = 0xFF;
  // With no part, back stays 0xFF, as a floating bus reads.
  if (part_ != nullptr) part_->Transact(sent, std::span<std::uint8_t>(&back, read_count), shift_until_);
  return back;
}

std::uint8_t SerialController::WindowRead(std::uint32_t offset, std::uint32_t command) {
  if (selected_ == SerialTransaction::NormalRead) {
    return Shift(WithAddress(serial_opcode::Read, offset), true, true);
  }
  if (selected_ == SerialTransaction::StatusRead && offset == 0) {
    const std::uint8_t opcode = OpcodeFor(selected_, command);
    return Shift(std::span<const std::uint8_t>(&opcode, 1), true, true);
  }
  return 0xFF;  // nothing is started: the bus floats high
}

void SerialController::WindowWrite(std::uint32_t offset, std::uint8_t value,
                                   std::uint32_t command) {
  if (selected_ == SerialTransaction::PageProgram) {
    // The bytes of a page, one after the other: most writes only add one.
    if (shifting()) {
      ++counters_.writes_lost;
    } else if (!page_.empty() && page_.size() - CommandBytes + 1 < page_length_) {
      page_.push_back(value);
    } else {
      TakePageByte(offset, value);
    }
    return;
  }
  const bool starts_command = (selected_ == SerialTransaction::CommandOne ||
                               selected_ == SerialTransaction::CommandTwo) &&
                              offset == 0;
  // Commands start only on a write to offset 0 under CommandOne or CommandTwo; any other write
  // does nothing.
  if (!starts_command) return;
  if (shifting()) {
    ++counters_.writes_lost;
    return;
  }
  const std::uint8_t opcode = OpcodeFor(selected_, command);
  (void)Shift(std::span<const std::uint8_t>(&opcode, 1), false, false);
}

void SerialController::TakePageByte(std::uint32_t offset, std::uint8_t value) {
  if (page_.empty()) {
    page_addr_ = offset;
    const auto head = WithAddress(serial_opcode::PageProgram, page_addr_);
    page_.assign(head.begin(), head.end());
  }
  page_.push_back(value);
  // Sent once the data count reaches page_length_; with length 1 the opening byte sends it at
  // once.
  if (page_.size() - CommandBytes < page_length_) return;
  (void)Shift(page_, false, false);
  page_.clear();
}

void SerialController::LosePower() {
  shift_until_ = 0;
  page_.clear();
}

std::uint32_t SerialController::QuickReads(std::uint32_t offset, std::uint32_t n, Nanos access, std::uint8_t* out,
                                           const std::uint8_t* want, bool& differed) {
  // Refuses exactly where QuickRead would; status reads are never batched.
  if (n == 0 || selected_ != SerialTransaction::NormalRead || part_ == nullptr || !part_->idle()) return 0;
  const std::uint8_t* cells = part_->array().data();
  const std::uint32_t mask = part_->spec().size - 1;
  // Once one read has ended, the next starts after the controller has
  // stopped shifting (the window access takes time), so each read after it
  // costs exactly the access and its transaction.
  const Nanos each = access + ReadTransactionBytes * byte_time_;
  std::uint32_t k = 0;
  const auto one = [&] {  // the read the clock may stop: made as QuickRead makes it
    clock_.Advance(access);
    std::uint8_t v = 0;
    (void)QuickRead(offset + k, 0, v);
    if (out != nullptr) out[k] = v;
    ++k;
    // k has already moved on, so want[k - 1] is the byte just read.
    differed = want != nullptr && v != want[k - 1];
    return !differed;
  };
  if (!one()) return k;
  while (k < n) {
    // The clock says how many reads of `each` may pass in one step; with no access time, every
    // read goes through one().
    const auto quiet = static_cast<std::uint32_t>(access == 0 ? 0 : clock_.QuietSteps(each, n - k));
    const std::uint32_t j =
        quiet > 0 ? TakeArrayBytes(cells, mask, offset + k, quiet, BytesAfter(out, k), BytesAfter(want, k), differed)
                  : 0;
    if (j > 0) {
      counters_.transactions += j;
      // Times and counts as j separate reads: with access 30 and byte time 250, each = 30 + 5 *
      // 250 = 1280 ns.
      clock_.Advance(j * each);
      shift_until_ = clock_.now();
      k += j;
    }
    if (differed) return k;
    if (k < n && !one()) return k;
  }
  return k;
}

}  // namespace bbflash::sim
