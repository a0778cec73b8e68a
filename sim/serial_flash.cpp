#include "sim/serial_flash.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace bbflash::sim {
namespace {

std::uint32_t Address24(std::span<const std::uint8_t> sent) {
  return (std::uint32_t{sent[1]} << 16) | (std::uint32_t{sent[2]} << 8) | sent[3];
}

}  // namespace

SerialFlash::SerialFlash(const PartSpec& spec, VirtualClock& clock, FlashFaults faults,
                         bool protected_at_start)
    : FlashPart(spec, clock, std::move(faults)) {
  commands_[serial_opcode::WriteEnable] = &SerialFlash::DoWriteEnable;
  commands_[serial_opcode::WriteDisable] = &SerialFlash::DoWriteDisable;
  commands_[serial_opcode::ReadStatus] = &SerialFlash::DoReadStatus;
  commands_[serial_opcode::Read] = &SerialFlash::DoRead;
  commands_[serial_opcode::PageProgram] = &SerialFlash::DoPageProgram;
  if (opcode_family()) {
    // The erase opcode is the part's own; a command above keeps its number.
    if (commands_[spec.erase_opcode] == nullptr) commands_[spec.erase_opcode] = &SerialFlash::DoChipErase;
    block_protect_ = protected_at_start ? 3 : 0;
  } else {
    protected_ = protected_at_start;
  }
  // A latch stuck set reads set from power-on and never clears.
  write_enabled_ = faults_.wel_stuck;
}

std::vector<std::uint8_t> SerialFlash::Transact(std::span<const std::uint8_t> sent,
                                                std::size_t read_count, Nanos ends_at) {
  std::vector<std::uint8_t> out(read_count);
  Transact(sent, std::span<std::uint8_t>(out), ends_at);
  return out;
}

void SerialFlash::Transact(std::span<const std::uint8_t> sent, std::span<std::uint8_t> out,
                           Nanos ends_at) {
  Settle();
  if (out.size() == 1) {  // what the controller reads
    out[0] = 0xFF;
  } else {
    std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
  }
  if (sent.empty()) return;
  const std::uint8_t opcode = sent[0];
  const Handler handler = commands_[opcode];
  if (handler == nullptr) {
    Ignore();
    return;
  }
  // While busy the part answers READ STATUS only; a data read returns 0xFF.
  if (op_ != Operation::Idle && opcode != serial_opcode::ReadStatus) {
    Ignore();
    return;
  }
  (this->*handler)(sent, out, ends_at);
}

void SerialFlash::DoWriteEnable(std::span<const std::uint8_t>, Out, Nanos) {
  write_enabled_ = true;
}

void SerialFlash::DoWriteDisable(std::span<const std::uint8_t>, Out, Nanos) {
  if (!faults_.wel_stuck) write_enabled_ = false;
}

void SerialFlash::DoReadStatus(std::span<const std::uint8_t>, Out out, Nanos) {
  std::fill(out.begin(), out.end(), StatusByte());
}

void SerialFlash::DoRead(std::span<const std::uint8_t> sent, Out out, Nanos) {
  if (sent.size() < 4) return;  // chip select rose before the address was complete
  const std::uint32_t addr = Address24(sent);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = array_[(addr + i) & (spec_.size - 1)];
  }
}

void SerialFlash::DoPageProgram(std::span<const std::uint8_t> sent, Out, Nanos ends_at) {
  if (sent.size() < 5 || !MayChange()) {
    Ignore();
    return;
  }
  const std::uint32_t addr = Address24(sent) & (spec_.size - 1);
  if (Protected(addr)) {
    Ignore();
    return;
  }
  // The page latch: data past the end of the page wraps to its start, a later
  // byte for the same cell replaces an earlier one.
  const std::uint32_t page = spec_.page;
  const std::uint32_t base = addr & ~(page - 1);
  const std::uint32_t first = addr - base;
  latch_.assign(page, -1);
  const auto data = sent.subspan(4);
  for (std::size_t i = 0; i < data.size(); ++i) latch_[(first + i) % page] = data[i];

  page_.clear();
  std::size_t loaded = 0;
  for (std::uint32_t i = 0; i < page; ++i) {
    const std::uint32_t pos = (first + i) % page;
    const bool sent_here = latch_[pos] >= 0;
    if (sent_here) ++loaded;
    if (sent_here || !opcode_family()) {
      // A controller-family page replaces the whole page: cells not sent erase.
      page_.push_back({base + pos, sent_here ? static_cast<std::uint8_t>(latch_[pos]) : std::uint8_t{0xFF}});
    }
  }
  ++counters_.pages_programmed;
  counters_.bytes_programmed += loaded;
  Start(Operation::Program, ends_at, ProgramTime() + loaded * spec_.program_time_per_byte);
}

void SerialFlash::DoChipErase(std::span<const std::uint8_t>, Out, Nanos ends_at) {
  if (!MayChange() || AnyProtected()) {
    Ignore();
    return;
  }
  ++counters_.erases;
  Start(Operation::Erase, ends_at, EraseTime());
}

std::uint8_t SerialFlash::StatusByte() const {
  const bool is_busy = op_ != Operation::Idle;
  if (opcode_family()) {
    return static_cast<std::uint8_t>((is_busy ? 0x01 : 0) | (write_enabled_ ? 0x02 : 0) |
                                     (block_protect_ << 2));
  }
  return static_cast<std::uint8_t>((is_busy ? 0x80 : 0) | (write_enabled_ ? 0x10 : 0));
}

bool SerialFlash::MayChange() const { return write_enabled_ || faults_.unprotectable; }

// The block-protect bits are set at power-on or not at all: the controller
// sends commands without data, so no status-register write can reach the part
// and the bits never take the values that guard only part of the array.
bool SerialFlash::Protected(std::uint32_t addr) const {
  (void)addr;
  return AnyProtected();
}

bool SerialFlash::AnyProtected() const {
  if (faults_.unprotectable) return false;
  return opcode_family() ? block_protect_ != 0 : protected_;
}

void SerialFlash::Start(Operation op, Nanos ends_at, Nanos duration) {
  op_ = op;
  op_start_ = ends_at;
  duration_ = duration;
  busy_until_ = faults_.hang ? Never : ends_at + duration;
}

void SerialFlash::Finish() {
  op_ = Operation::Idle;
  page_.clear();
  // The opcode family clears its latch when a program or erase ends; the
  // controller family's latch stays set across pages.
  if (opcode_family() && !faults_.wel_stuck) write_enabled_ = false;
}

void SerialFlash::Settle() {
  if (op_ == Operation::Idle || clock_.now() < busy_until_) return;
  if (op_ == Operation::Program) ApplyProgram(page_.size());
  if (op_ == Operation::Erase) ApplyErase(array_.size());
  Finish();
}

void SerialFlash::LosePower() {
  Settle();
  if (op_ != Operation::Idle && !faults_.hang) {
    const Nanos now = clock_.now();
    const Nanos ran = now > op_start_ ? now - op_start_ : 0;
    const auto part_of = [&](std::size_t total) {
      return duration_ == 0 ? total : static_cast<std::size_t>(total * ran / duration_);
    };
    if (op_ == Operation::Program) ApplyProgram(part_of(page_.size()));
    if (op_ == Operation::Erase) {
      // A cut erase leaves every cell of the part indeterminate.
      for (std::uint32_t a = 0; a < array_.size(); ++a) Store(a, CutEraseCell(a, array_[a]));
    }
  }
  op_ = Operation::Idle;
  page_.clear();
  write_enabled_ = faults_.wel_stuck;
}

void SerialFlash::ApplyProgram(std::size_t count) {
  for (std::size_t i = 0; i < count && i < page_.size(); ++i) {
    const auto& b = page_[i];
    Store(b.addr, opcode_family() ? static_cast<std::uint8_t>(array_[b.addr] & b.value) : b.value);
  }
}

void SerialFlash::ApplyErase(std::size_t count) {
  for (std::uint32_t a = 0; a < count && a < array_.size(); ++a) Store(a, 0xFF);
}

void SerialFlash::Store(std::uint32_t addr, std::uint8_t value) {
  std::uint8_t stuck = 0;
  for (const auto& s : faults_.stuck) {
    if (s.offset == addr) stuck |= s.mask;
  }
  array_[addr] = static_cast<std::uint8_t>((value & ~stuck) | (array_[addr] & stuck));
}

std::uint8_t SerialFlash::status() {
  Settle();
  return StatusByte();
}

bool SerialFlash::busy() {
  Settle();
  return op_ != Operation::Idle;
}

std::unique_ptr<SerialFlash> MakeSerialFlash(const PartSpec& spec, VirtualClock& clock,
                                             FlashFaults faults, bool protected_at_start) {
  if (spec.kind != PartKind::SerialOpcode && spec.kind != PartKind::SerialController) {
    throw std::invalid_argument("not a serial part");
  }
  return std::make_unique<SerialFlash>(spec, clock, std::move(faults), protected_at_start);
}

}  // namespace bbflash::sim
