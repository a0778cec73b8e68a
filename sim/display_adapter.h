#pragma once
// The display adapter: the maker's PCI function with its configuration space,
// frame buffer, I/O registers, register block, ROM decoder, board wiring and
// the flash part fitted on the board (parallel on the ROM lines, or serial
// behind the chip's serial controller, as the ROM-type strap says).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/board_wiring.h"
#include "sim/flash_part.h"
#include "sim/machine_config.h"
#include "sim/pci_function.h"
#include "sim/register_block.h"
#include "sim/serial_controller.h"
#include "sim/serial_flash.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

// Where the ROM window goes for a strap value.
enum class RomPath { Parallel, SerialOpcode, SerialController };
[[nodiscard]] RomPath RomPathForStrap(std::uint8_t strap);

inline constexpr std::uint32_t FrameBufferSize = 16u << 20;
inline constexpr std::uint32_t IoPorts = 256;
inline constexpr std::uint32_t RegisterBlockSize = 128u << 10;
inline constexpr std::uint32_t RomWindowSize = 128u << 10;
inline constexpr std::uint32_t StrapRegister = 0xE4;
inline constexpr std::uint32_t PrvidPort = 0xE0;  // I/O offset

// The part a machine file's adapter fits: null for "none". Throws
// std::invalid_argument for a name the catalogue does not know.
[[nodiscard]] std::unique_ptr<FlashPart> MakeAdapterFlash(const AdapterConfig& cfg,
                                                          VirtualClock& clock);

class DisplayAdapter final : public PciFunction {
 public:
  // Fits the part cfg.flash names (the machine's way).
  DisplayAdapter(const AdapterConfig& cfg, VirtualClock& clock);
  // Fits the given part (null: none). cfg.contents is loaded at offset 0.
  DisplayAdapter(const AdapterConfig& cfg, VirtualClock& clock, std::unique_ptr<FlashPart> part);

  std::uint32_t ConfigRead(std::uint8_t off, unsigned width) override;
  void ConfigWrite(std::uint8_t off, unsigned width, std::uint32_t value) override;
  void MemRanges(std::vector<MemRange>& out) const override;
  std::uint32_t RangeRead(Region region, std::uint32_t offset, unsigned width) override;
  void RangeWrite(Region region, std::uint32_t offset, unsigned width, std::uint32_t value) override;
  bool IoRead32(std::uint16_t port, std::uint32_t& value) override;

  // The power went at clock.now(): the part keeps what its operation had done.
  void LosePower();

  // RangeRead(Region::Rom, offset, 1), RangeWrite(Region::Rom, offset, 1,
  // value) and, for an offset that is a multiple of 4, RangeWrite(
  // Region::Registers, offset, 4, value): the same access, called directly.
  [[nodiscard]] std::uint8_t ReadRom8(std::uint32_t offset);
  void WriteRom8(std::uint32_t offset, std::uint8_t value);
  void WriteRegister32(std::uint32_t offset, std::uint32_t value);

  // A byte read of the ROM window that needs none of the part's machinery: a
  // parallel part reading its array, a normal read of an idle serial part, or
  // a serial status read. The same byte, the same time on the clock and the
  // same counts as RangeRead(Region::Rom, offset, 1); false (nothing done)
  // otherwise.
  [[nodiscard]] bool QuickRomRead(std::uint32_t offset, std::uint8_t& value) {
    if (controller_ != nullptr) return controller_->QuickRead(offset, regs_.Value(SerialCommandReg), value);
    if (parallel_ == nullptr || !parallel_->reads_array()) return false;
    value = wiring_.LogicalData(parallel_->array()[PartAddress(offset)]);
    return true;
  }

  // QuickRomRead of offset, offset + 1, ... (at most n), each after `access`
  // on the clock (the window access before it), into out[k] when out is
  // given; with want, it stops after the first byte that differs from
  // want[k]. The same bytes, times and counts as those window reads one by
  // one; returns how many were made (0, nothing done, when the first is not
  // a quick one); sets `differed` when the last of them differed from want.
  [[nodiscard]] std::uint32_t QuickRomReads(std::uint32_t offset, std::uint32_t n, Nanos access, std::uint8_t* out,
                                            const std::uint8_t* want, bool& differed);

  // Inspection for tests: no cost, no trace, no side effect.
  [[nodiscard]] const AdapterConfig& config() const { return cfg_; }
  [[nodiscard]] FlashPart* flash() const { return part_.get(); }
  [[nodiscard]] ParallelFlash* parallel_flash() const { return parallel_; }
  [[nodiscard]] SerialFlash* serial_flash() const { return serial_; }
  [[nodiscard]] SerialController* serial_controller() const { return controller_.get(); }
  [[nodiscard]] RomPath rom_path() const { return rom_path_; }
  [[nodiscard]] std::uint32_t register_value(std::uint32_t reg) const { return regs_.Value(reg & ~3u); }
  [[nodiscard]] const std::vector<RegisterWrite>& register_history(std::uint32_t reg) const {
    return regs_.History(reg & ~3u);
  }
  [[nodiscard]] std::uint32_t config_value(std::uint8_t off) const { return config_[off / 4]; }
  [[nodiscard]] bool memory_enabled() const { return (config_[1] & 0x2u) != 0; }
  [[nodiscard]] bool io_enabled() const { return (config_[1] & 0x1u) != 0; }
  [[nodiscard]] bool rom_enabled() const { return (config_[12] & 1u) != 0; }
  [[nodiscard]] std::uint32_t rom_base() const { return config_[12] & ~(RomWindowSize - 1); }
  [[nodiscard]] std::uint32_t register_base() const { return config_[6] & ~(RegisterBlockSize - 1); }
  [[nodiscard]] std::uint32_t frame_buffer_base() const { return config_[4] & ~(FrameBufferSize - 1); }
  [[nodiscard]] std::uint32_t io_base() const { return config_[5] & ~(IoPorts - 1); }
  [[nodiscard]] bool rom_writes_open() const { return (regs_.Value(cfg_.write_gate & ~3u) & 0x80u) != 0; }
  [[nodiscard]] std::uint64_t rom_writes_dropped() const { return rom_writes_dropped_; }

 private:
  std::uint32_t RegisterRead(std::uint32_t reg) const;
  std::uint32_t ReadRegisters(std::uint32_t off, unsigned width) const;
  void WriteRegisters(std::uint32_t off, unsigned width, std::uint32_t value);
  std::uint8_t RomRead(std::uint32_t off);
  void RomWrite(std::uint32_t off, std::uint8_t value);
  [[nodiscard]] std::uint32_t PartAddress(std::uint32_t off) const { return wiring_.PartAddress(off) & part_mask_; }
  // TakeBytes (sim/byte_runs.h) of the part's cells at window offsets from,
  // from + 1, ... through the board's lines.
  [[nodiscard]] std::uint32_t TakeWiredBytes(const std::uint8_t* cells, std::uint32_t from, std::uint32_t n,
                                             std::uint8_t* out, const std::uint8_t* want, bool& differed) const;

  AdapterConfig cfg_;
  VirtualClock& clock_;
  std::vector<std::uint32_t> config_;  // 64 words of configuration space
  RegisterBlock regs_;
  BoardWiring wiring_;
  RomPath rom_path_;
  std::unique_ptr<FlashPart> part_;
  ParallelFlash* parallel_ = nullptr;
  std::uint32_t part_mask_ = 0;  // the part's size less one
  SerialFlash* serial_ = nullptr;
  std::unique_ptr<SerialController> controller_;
  std::uint64_t rom_writes_dropped_ = 0;
};

}  // namespace bbflash::sim
