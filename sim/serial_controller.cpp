#include "sim/serial_controller.h"

#include <algorithm>
#include <array>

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

std::vector<std::uint8_t> WithAddress(std::uint8_t opcode, std::uint32_t addr) {
  return {opcode, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
          static_cast<std::uint8_t>(addr)};
}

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

std::vector<std::uint8_t> SerialController::Shift(const std::vector<std::uint8_t>& sent,
                                                  std::size_t read_count, bool stall) {
  ++counters_.transactions;
  const Nanos wire = (sent.size() + read_count) * byte_time_;
  if (stall) {
    // The access waits for any shifting in progress, then for its own.
    if (shifting()) clock_.Advance(shift_until_ - clock_.now());
    clock_.Advance(wire);
    shift_until_ = clock_.now();
  } else {
    shift_until_ = clock_.now() + wire;
  }
  if (part_ == nullptr) return std::vector<std::uint8_t>(read_count, 0xFF);
  return part_->Transact(sent, read_count, shift_until_);
}

std::uint8_t SerialController::WindowRead(std::uint32_t offset, std::uint32_t command) {
  if (selected_ == SerialTransaction::NormalRead) {
    return Shift(WithAddress(serial_opcode::Read, offset), 1, true)[0];
  }
  if (selected_ == SerialTransaction::StatusRead && offset == 0) {
    return Shift({OpcodeFor(selected_, command)}, 1, true)[0];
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
    (void)Shift({OpcodeFor(selected_, command)}, 0, false);
    return;
  }
  if (page_.empty()) page_addr_ = offset;
  page_.push_back(value);
  if (page_.size() < page_length_) return;
  std::vector<std::uint8_t> sent = WithAddress(serial_opcode::PageProgram, page_addr_);
  sent.insert(sent.end(), page_.begin(), page_.end());
  page_.clear();
  (void)Shift(sent, 0, false);
}

void SerialController::LosePower() {
  shift_until_ = 0;
  page_.clear();
}

}  // namespace bbflash::sim
