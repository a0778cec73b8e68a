#include "sim/serial_controller.h"

#include <algorithm>
#include <array>

#include "sim/byte_runs.h"

namespace bbflash::sim {
namespace {

struct Selection {
  std::uint8_t low_byte;
  SerialTransaction transaction;
};

constexpr std::array<Selection, 4> Selections = {{
    {0x00, SerialTransaction::NormalRead},
    {0x01, SerialTransaction::CommandOne},
    {0x02, SerialTransaction::CommandTwo},
    {0x10, SerialTransaction::StatusRead},
}};

constexpr std::uint8_t PageProgramSelect = 0x02;  // bits 8-15

// What the controller family sends for its own commands.
struct ControllerOpcode {
  SerialTransaction transaction;
  std::uint8_t opcode;
};
constexpr std::array<ControllerOpcode, 3> ControllerOpcodes = {{
    {SerialTransaction::CommandOne, serial_opcode::WriteEnable},
    {SerialTransaction::CommandTwo, serial_opcode::WriteDisable},
    {SerialTransaction::StatusRead, serial_opcode::ReadStatus},
}};

std::array<std::uint8_t, 4> WithAddress(std::uint8_t opcode, std::uint32_t addr) {
  return {opcode, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
          static_cast<std::uint8_t>(addr)};
}

constexpr std::size_t CommandBytes = 4;  // opcode and 3-byte address ahead of a page

}  // namespace

SerialController::SerialController(SerialFamily family, VirtualClock& clock, SerialFlash* part,
                                   Nanos byte_time)
    : family_(family), clock_(clock), part_(part), byte_time_(byte_time) {}

void SerialController::WriteControl(std::uint32_t value) {
  page_.clear();
  if (((value >> 8) & 0xFF) == PageProgramSelect) {
    selected_ = SerialTransaction::PageProgram;
    page_length_ = ((value >> 16) & 0xFF) + 1u;
    return;
  }
  const auto low = static_cast<std::uint8_t>(value);
  const auto it = std::find_if(Selections.begin(), Selections.end(),
                               [low](const Selection& s) { return s.low_byte == low; });
  selected_ = it == Selections.end() ? SerialTransaction::None : it->transaction;
}

std::uint8_t SerialController::OpcodeFor(SerialTransaction t, std::uint32_t command) const {
  if (family_ == SerialFamily::Opcode) return static_cast<std::uint8_t>(command >> 16);
  const auto it = std::find_if(ControllerOpcodes.begin(), ControllerOpcodes.end(),
                               [t](const ControllerOpcode& c) { return c.transaction == t; });
  return it->opcode;
}

std::uint8_t SerialController::Shift(std::span<const std::uint8_t> sent, bool read, bool stall) {
  const std::size_t read_count = read ? 1 : 0;
  const auto bytes = static_cast<std::uint32_t>(sent.size() + read_count);
  if (stall) {
    Transaction(bytes);
  } else {
    ++counters_.transactions;
    shift_until_ = clock_.now() + bytes * byte_time_;
  }
  std::uint8_t back = 0xFF;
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
  const bool starts_command = (selected_ == SerialTransaction::CommandOne ||
                               selected_ == SerialTransaction::CommandTwo) &&
                              offset == 0;
  const bool page_write = selected_ == SerialTransaction::PageProgram;
  if (!starts_command && !page_write) return;
  if (shifting()) {
    ++counters_.writes_lost;
    return;
  }
  if (starts_command) {
    const std::uint8_t opcode = OpcodeFor(selected_, command);
    (void)Shift(std::span<const std::uint8_t>(&opcode, 1), false, false);
    return;
  }
  if (page_.empty()) {
    page_addr_ = offset;
    const auto head = WithAddress(serial_opcode::PageProgram, page_addr_);
    page_.assign(head.begin(), head.end());
  }
  page_.push_back(value);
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
    differed = want != nullptr && v != want[k - 1];
    return !differed;
  };
  if (!one()) return k;
  while (k < n) {
    const auto quiet = static_cast<std::uint32_t>(access == 0 ? 0 : clock_.QuietSteps(each, n - k));
    const std::uint32_t j =
        quiet > 0 ? TakeArrayBytes(cells, mask, offset + k, quiet, BytesAfter(out, k), BytesAfter(want, k), differed)
                  : 0;
    if (j > 0) {
      counters_.transactions += j;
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
