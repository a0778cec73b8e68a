#pragma once
// A serial flash part on the display chip's serial bus.
//
// The part sees whole transactions: the bytes clocked in while its chip select
// is low (opcode, address, data) and how many bytes are clocked out after them.
// It acts when chip select rises, which the controller tells it (`ends_at`).
//
// Opcode-family parts (M25P, AT25F) have a status register: bit 0 busy, bit 1
// write-enable latch, bits 2-3 block protect, bit 7 status-register write
// disable. Controller-family parts (AT45DB011, NexFlash) are reached through the
// controller's own protocol: the same opcode numbers for latch set/clear,
// status, read and page program, a status byte with bit 7 busy and bit 4
// write-enabled, and pages that replace their contents.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/flash_part.h"

namespace bbflash::sim {

namespace serial_opcode {
inline constexpr std::uint8_t PageProgram = 0x02;
inline constexpr std::uint8_t Read = 0x03;
inline constexpr std::uint8_t WriteDisable = 0x04;
inline constexpr std::uint8_t ReadStatus = 0x05;
inline constexpr std::uint8_t WriteEnable = 0x06;
}  // namespace serial_opcode

class SerialFlash final : public FlashPart {
 public:
  SerialFlash(const PartSpec& spec, VirtualClock& clock, FlashFaults faults,
              bool protected_at_start);

  // One transaction. Returns the `read_count` bytes the part drives after the
  // bytes sent (0xFF where it drives nothing).
  std::vector<std::uint8_t> Transact(std::span<const std::uint8_t> sent, std::size_t read_count,
                                     Nanos ends_at);
  // The same, the bytes driven going into `out` (read_count = out.size()).
  void Transact(std::span<const std::uint8_t> sent, std::span<std::uint8_t> out, Nanos ends_at);

  void Settle() override;
  // A program interrupted keeps a prefix of its bytes programmed in proportion
  // to the time it ran; an erase interrupted keeps a proportional prefix of the
  // array erased. A hung operation had done nothing. Volatile state (the
  // write-enable latch) is lost; block-protect bits are non-volatile and stay.
  void LosePower() override;
  [[nodiscard]] bool Erasing() const override { return op_ == Operation::Erase && !faults_.hang && clock_.now() < busy_until_; }

  // Inspection for tests: no cost, no side effect beyond settling.
  [[nodiscard]] std::uint8_t status();
  [[nodiscard]] bool busy();
  [[nodiscard]] bool write_enabled() const { return write_enabled_; }
  [[nodiscard]] bool opcode_family() const { return spec_.kind == PartKind::SerialOpcode; }
  // No program or erase under way (settled or not): a READ transaction then
  // answers the array and changes nothing.
  [[nodiscard]] bool idle() const { return op_ == Operation::Idle; }

 private:
  enum class Operation { Idle, Program, Erase };
  struct PageByte {
    std::uint32_t addr;
    std::uint8_t value;
  };
  using Out = std::span<std::uint8_t>;
  using Handler = void (SerialFlash::*)(std::span<const std::uint8_t> sent, Out out, Nanos ends_at);

  void DoWriteEnable(std::span<const std::uint8_t>, Out, Nanos);
  void DoWriteDisable(std::span<const std::uint8_t>, Out, Nanos);
  void DoReadStatus(std::span<const std::uint8_t>, Out out, Nanos);
  void DoRead(std::span<const std::uint8_t> sent, Out out, Nanos);
  void DoPageProgram(std::span<const std::uint8_t> sent, Out, Nanos ends_at);
  void DoChipErase(std::span<const std::uint8_t>, Out, Nanos ends_at);

  [[nodiscard]] std::uint8_t StatusByte() const;
  [[nodiscard]] bool MayChange() const;  // write enable given (or not needed)
  [[nodiscard]] bool Protected(std::uint32_t addr) const;
  [[nodiscard]] bool AnyProtected() const;
  void Start(Operation op, Nanos ends_at, Nanos duration);
  void Finish();
  void ApplyProgram(std::size_t count);
  void ApplyErase(std::size_t count);
  void Store(std::uint32_t addr, std::uint8_t value);
  void Ignore() { ++counters_.commands_ignored; }

  std::array<Handler, 256> commands_{};  // by opcode; null: not a command of this part
  bool write_enabled_ = false;
  std::uint8_t block_protect_ = 0;  // opcode family: status bits 2-3 (0 or 3)
  bool protected_ = false;          // controller family: the whole part
  Operation op_ = Operation::Idle;
  Nanos op_start_ = 0;
  Nanos busy_until_ = 0;
  Nanos duration_ = 0;
  std::vector<PageByte> page_;  // the page being programmed, in the order it is written
  std::vector<std::int16_t> latch_;  // page latch while a page program is taken in: byte, or -1
};

[[nodiscard]] std::unique_ptr<SerialFlash> MakeSerialFlash(const PartSpec& spec,
                                                           VirtualClock& clock, FlashFaults faults,
                                                           bool protected_at_start);

}  // namespace bbflash::sim
