/*
 * Models the adapter's PCI function: configuration words with per-field writable masks, a register
 * block, I/O ports whose only content is the prvid value, and a ROM window that sends each byte to
 * the serial controller or, through the board wiring, to a parallel part. The constructor fills
 * configuration space, sets the strap register and loads the part's array. Decoding then depends
 * on the command word and the ROM enable bit, which ConfigWrite changes. Register writes that
 * reach the serial control register are passed to the controller after the merge. QuickRomReads
 * reproduces a run of window reads in bulk while the clock allows it.
 */
#include "sim/display_adapter.h"

#include <algorithm>
#include <array>

#include "sim/byte_runs.h"
#include "sim/word_access.h"

namespace bbflash::sim {
namespace {

// The ROM-type strap: which straps name a serial ROM, and of which family.
constexpr std::array<RomPath, 16> StrapPaths = {
    RomPath::Parallel,         RomPath::Parallel,         RomPath::Parallel,
    RomPath::Parallel,         RomPath::Parallel,         RomPath::SerialOpcode,      // 5
    RomPath::SerialOpcode,     RomPath::SerialController, RomPath::Parallel,          // 6 7 8
    RomPath::SerialOpcode,     RomPath::SerialController, RomPath::SerialOpcode,      // 9 10 11
    RomPath::SerialOpcode,     RomPath::Parallel,         RomPath::Parallel,          // 12 13 14
    RomPath::SerialController,                                                        // 15
};

// Configuration-space words with writable bits; every other bit is read-only.
// `ones` are bits that always read 1 (the I/O BAR's space indicator).
struct ConfigField {
  // Byte offset of the word in configuration space, a multiple of 4.
  std::uint8_t off;
  std::uint32_t writable;
  std::uint32_t ones;
};
// The masks come from the region sizes, so writing all ones reads back the size: 0xFFFFFFFF to
// 0x10 stores 0xFF000000 (16 MiB), to 0x14 stores 0xFFFFFF01 (256 ports), to 0x30 stores
// 0xFFFE0001 (128 KiB, enabled).
constexpr std::array<ConfigField, 5> ConfigFields = {{
    {0x04, 0x00000003u, 0},                        // command: I/O and memory space
    {0x10, ~(FrameBufferSize - 1), 0},              // frame buffer, 32-bit memory
    {0x14, ~(IoPorts - 1), 1},                      // I/O ports
    {0x18, ~(RegisterBlockSize - 1), 0},            // register block, 32-bit memory
    {0x30, ~(RomWindowSize - 1) | 1u, 0},           // expansion-ROM base and enable
}};

// A linear search of the five fields. Null means the word has no writable bits.
const ConfigField* FieldAt(std::uint32_t word) {
  const auto it = std::find_if(ConfigFields.begin(), ConfigFields.end(),
                               [word](const ConfigField& f) { return f.off == word; });
  return it == ConfigFields.end() ? nullptr : &*it;
}

// Applies a field's masks to a starting value; for example, Fit(0x10, 0x12345678) gives
// 0x12000000. The word must be one listed in ConfigFields, as the constructor's four offsets are.
std::uint32_t Fit(std::uint32_t word, std::uint32_t value) {
  const ConfigField* f = FieldAt(word);
  return (value & f->writable) | f->ones;
}

// Bits 20-23 of the strap register, which hold the strap's low four bits.
constexpr std::uint32_t StrapBits = 0x00F00000u;
constexpr std::uint32_t FlashPresentBit = 1u << 10;
constexpr std::uint32_t WriteGateBit = 1u << 7;

// Compares addr - base with size, so base + size is never formed and cannot wrap. An addr below
// base fails the first test.
bool Inside(std::uint32_t addr, std::uint32_t base, std::uint32_t size) {
  return addr >= base && addr - base < size;
}

}  // namespace

// Only the strap's low four bits are used, so every value maps to one of the 16 entries.
RomPath RomPathForStrap(std::uint8_t strap) { return StrapPaths[strap & 0xFu]; }

DisplayAdapter::DisplayAdapter(const AdapterConfig& cfg, VirtualClock& clock,
                               std::unique_ptr<FlashPart> part)
    : cfg_(cfg),
      clock_(clock),
      config_(64, 0),
      regs_(RegisterBlockSize, cfg.registers),
      wiring_(BoardWiring::For(cfg.wiring)),
      rom_path_(RomPathForStrap(cfg.strap)),
      part_(std::move(part)) {
  // The vendor ID goes in bits 0-15 and the device ID in bits 16-31.
  config_[0x00 / 4] = cfg.vendor_id | (std::uint32_t{cfg.device_id} << 16);
  config_[0x04 / 4] = cfg.command;  // status word reads 0
  // The revision goes in the low byte, with the 24-bit class code above it.
  config_[0x08 / 4] = cfg.revision | ((cfg.class_code & 0xFFFFFFu) << 8);
  // A missing BAR starts at 0. Each BAR goes through Fit, so its read-only bits, and bit 0 of the
  // I/O BAR, read correctly from the start.
  config_[0x10 / 4] = Fit(0x10, cfg.bar0.value_or(0));
  config_[0x14 / 4] = Fit(0x14, cfg.bar1.value_or(0));
  config_[0x18 / 4] = Fit(0x18, cfg.bar2.value_or(0));
  config_[0x2C / 4] = cfg.subsystem;
  // Fit keeps bit 0 of rom_base, so the ROM window can start out already enabled.
  config_[0x30 / 4] = Fit(0x30, cfg.rom_base);

  // The mask covers the strap field and the flash-present bit. Bits 20-23 come from the strap and
  // bit 10 from cfg.flash_present.
  regs_.FixBits(StrapRegister, StrapBits | FlashPresentBit,
                (std::uint32_t{cfg.strap & 0xFu} << 20) | (cfg.flash_present ? FlashPresentBit : 0));

  if (part_ != nullptr) {
    auto& array = part_->array();
    // Contents longer than the array are cut to the array's size. A shorter image leaves the rest
    // of the array as the part holds it.
    std::copy_n(cfg.contents.begin(), std::min(cfg.contents.size(), array.size()), array.begin());
    // parallel_ is set only for a ParallelFlash and serial_ only for a SerialFlash. Both stay null
    // when no part is fitted.
    parallel_ = dynamic_cast<ParallelFlash*>(part_.get());
    // This is used as a mask, which needs a power-of-two size. Every part address is ANDed with
    // it, so the window wraps over a part smaller than the window.
    part_mask_ = part_->spec().size - 1;
    serial_ = dynamic_cast<SerialFlash*>(part_.get());
  }
  // A controller is made for every serial strap, even when the fitted part is not serial, in which
  // case serial_ is null. Once made, it takes every ROM window access ahead of any parallel part.
  if (rom_path_ != RomPath::Parallel) {
    const SerialFamily family =
        rom_path_ == RomPath::SerialOpcode ? SerialFamily::Opcode : SerialFamily::Controller;
    controller_ = std::make_unique<SerialController>(family, clock_, serial_);
  }
}

std::uint32_t DisplayAdapter::ConfigRead(std::uint8_t off, unsigned width) {
  // An injected read fault returns the mask of the accessed lanes instead of the stored words.
  if (cfg_.faults.pci_read_fails) return LaneMask(0, width);
  std::uint32_t value = 0;
  ForEachWord(off, width, [&](std::uint32_t word, unsigned lane, unsigned count, unsigned done) {
    // ForEachWord splits an access at word boundaries. A piece whose word lies at or past offset
    // 256 adds nothing.
    if (word < 256) value |= ResultOf(config_[word / 4], lane, count, done);
  });
  return value;
}

void DisplayAdapter::ConfigWrite(std::uint8_t off, unsigned width, std::uint32_t value) {
  ForEachWord(off, width, [&](std::uint32_t word, unsigned lane, unsigned count, unsigned done) {
    const ConfigField* f = word < 256 ? FieldAt(word) : nullptr;
    // Words not listed in ConfigFields ignore writes; these include the IDs, the class code and
    // the subsystem word.
    if (f == nullptr) return;  // read-only word
    const std::uint32_t lanes = LaneMask(lane, count) & f->writable;
    auto& cell = config_[word / 4];
    // Only the writable bits of the written lanes change, and the field's fixed ones are put back,
    // so the I/O BAR keeps bit 0 set.
    cell = (cell & ~lanes) | (PieceOf(value, lane, count, done) & lanes) | f->ones;
  });
}

// Inlined into the window access, the path of almost every access.
[[gnu::always_inline]] inline std::uint8_t DisplayAdapter::RomRead(std::uint32_t off) {
  // The controller gets the current serial command register value with each window access.
  if (controller_ != nullptr) return controller_->WindowRead(off, regs_.Value(SerialCommandReg));
  if (parallel_ == nullptr) return 0xFF;  // nothing drives the ROM lines
  // The offset goes through the board's address lines and the part's mask. The part's byte comes
  // back through the data lines into the chip's bit order.
  return wiring_.LogicalData(parallel_->Read(PartAddress(off)));
}

std::uint8_t DisplayAdapter::ReadRom8(std::uint32_t offset) { return RomRead(offset); }

void DisplayAdapter::WriteRom8(std::uint32_t offset, std::uint8_t value) { RomWrite(offset, value); }

void DisplayAdapter::WriteRegister32(std::uint32_t offset, std::uint32_t value) {
  // Records the write with the current time and a full-word mask. The controller is told after the
  // merge, so it sees the new control value.
  regs_.Merge(offset, 0xFFFFFFFFu, value, RegisterWrite{clock_.now(), offset, 4, value, 0});
  if (offset == SerialControlReg && controller_ != nullptr) controller_->WriteControl(regs_.Value(SerialControlReg));
}

void DisplayAdapter::MemRanges(std::vector<MemRange>& out) const {
  // With memory decoding off (command bit 1 clear), no range is claimed. The ROM window also needs
  // bit 0 of the expansion-ROM word.
  if (!memory_enabled()) return;
  out.push_back({register_base(), RegisterBlockSize, Region::Registers});
  if (rom_enabled()) out.push_back({rom_base(), RomWindowSize, Region::Rom});
  // The frame buffer range is claimed but holds nothing: RangeRead returns 0 for it and RangeWrite
  // drops its writes.
  out.push_back({frame_buffer_base(), FrameBufferSize, Region::FrameBuffer});
}

std::uint32_t DisplayAdapter::RangeRead(Region region, std::uint32_t offset, unsigned width) {
  switch (region) {
    case Region::Registers:
      return ReadRegisters(offset, width);
    case Region::Rom: {
      if (width == 1) return RomRead(offset);
      std::uint32_t value = 0;
      for (unsigned i = 0; i < width; ++i) {
        // A wider read is one RomRead per byte, assembled little-endian and wrapping at the
        // window's end. For example, 4 bytes at 0x1FFFE read offsets 0x1FFFE, 0x1FFFF, 0 and 1.
        value |= std::uint32_t{RomRead((offset + i) % RomWindowSize)} << (8 * i);
      }
      return value;
    }
    case Region::FrameBuffer:
    case Region::None:
      break;
  }
  return 0;
}

void DisplayAdapter::RangeWrite(Region region, std::uint32_t offset, unsigned width, std::uint32_t value) {
  switch (region) {
    case Region::Registers:
      WriteRegisters(offset, width, value);
      return;
    case Region::Rom:
      for (unsigned i = 0; i < width; ++i) {
        // Each byte goes through RomWrite separately, so each one faces the write gate, and is
        // counted if dropped, on its own.
        RomWrite((offset + i) % RomWindowSize, static_cast<std::uint8_t>(value >> (8 * i)));
      }
      return;
    case Region::FrameBuffer:
    case Region::None:
      return;
  }
}

bool DisplayAdapter::IoRead32(std::uint16_t port, std::uint32_t& value) {
  // Returns false, leaving value untouched, when I/O decoding is off or the port lies outside the
  // 256 ports at io_base.
  if (!io_enabled() || !Inside(port, io_base(), IoPorts)) return false;
  // The only I/O register with content: bits 16-19 of the one at 0xE0 carry prvid.
  const std::uint32_t prvid_reg = std::uint32_t{cfg_.prvid & 0xFu} << 16;
  value = 0;
  const std::uint32_t off = port - io_base();
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint32_t at = off + i;
    // Each byte at off + i takes byte (at - PrvidPort) of prvid_reg when it falls in 0xE0-0xE3. A
    // read at 0xE0 gives prvid << 16, and a read at 0xDF puts prvid in bits 24-27.
    if (Inside(at, PrvidPort, 4)) value |= ((prvid_reg >> (8 * (at - PrvidPort))) & 0xFFu) << (8 * i);
  }
  return true;
}

std::uint32_t DisplayAdapter::QuickRomReads(std::uint32_t offset, std::uint32_t n, Nanos access, std::uint8_t* out,
                                            const std::uint8_t* want, bool& differed) {
  differed = false;
  if (controller_ != nullptr) return controller_->QuickReads(offset, n, access, out, want, differed);
  // Returns 0, with nothing done, when no parallel part is fitted or the part is not reading its
  // array.
  if (parallel_ == nullptr || !parallel_->reads_array()) return 0;
  // A part reading its array stays so while it is only read, whatever the
  // time: the reads that end before the power-loss time and the limit move
  // the clock in one step.
  const std::uint8_t* cells = parallel_->array().data();
  std::uint32_t k = 0;
  // Straight wiring leaves the window offset unchanged as the part address, so the array can be
  // taken in blocks. Otherwise each 256-byte row goes through the line tables.
  const bool straight = cfg_.wiring == Wiring::Straight;  // every line to its own pin
  while (k < n) {
    // Each pass takes in bulk the reads QuietSteps allows. j is smaller than quiet only when a
    // byte differed.
    const auto quiet = static_cast<std::uint32_t>(clock_.QuietSteps(access, n - k));
    std::uint32_t j = 0;
    if (quiet > 0) {
      const std::uint32_t from = offset + k;
      j = straight ? TakeArrayBytes(cells, part_mask_, from, quiet, BytesAfter(out, k), BytesAfter(want, k), differed)
                   : TakeWiredBytes(cells, from, quiet, BytesAfter(out, k), BytesAfter(want, k), differed);
    }
    if (j > 0) {
      // The time for the bulk is added in one step: j reads at `access` each.
      clock_.Advance(j * access);
      k += j;
    }
    if (differed || k == n) return k;
    // The read that reaches the power-loss time or the limit, on its own.
    clock_.Advance(access);
    // The clock moves before the byte is taken, just as each read comes after its access time. The
    // byte uses the same address and data lines as RomRead.
    const std::uint8_t v = wiring_.LogicalData(cells[PartAddress(offset + k)]);
    if (out != nullptr) out[k] = v;
    ++k;
    // differed reflects this byte alone. If it is true, the run ends with k counting this byte.
    differed = want != nullptr && v != want[k - 1];
    if (differed) return k;
  }
  return k;
}

std::uint32_t DisplayAdapter::TakeWiredBytes(const std::uint8_t* cells, std::uint32_t from, std::uint32_t n,
                                             std::uint8_t* out, const std::uint8_t* want, bool& differed) const {
  differed = false;
  const std::uint32_t mask = part_mask_;
  std::uint32_t k = 0;
  while (k < n) {
    // A row of offsets that differ in their low byte only: one address on
    // the high lines.
    const std::uint32_t at = from + k;
    const std::uint32_t low = at & 0xFFu;
    // len stops at the end of the row. For example, from 0x12F0 with n = 0x20, the first row takes
    // 0x10 bytes and the next row, at 0x1300, takes the other 0x10.
    const std::uint32_t len = std::min(n - k, 0x100u - low);
    // The high lines are looked up once per row. PartAddress(at) is the row's address ORed with
    // LowLines(low), and masking distributes over OR, so row | (LowLines(low + i) & mask) equals
    // PartAddress(at + i) & mask.
    const std::uint32_t row = wiring_.PartAddress(at & ~0xFFu) & mask;
    k += TakeBytes(
        len, [&](std::uint32_t i) { return wiring_.LogicalData(cells[row | (wiring_.LowLines(low + i) & mask)]); },
        BytesAfter(out, k), BytesAfter(want, k), differed);
    // TakeBytes counted the differing byte, so k already includes it.
    if (differed) break;
  }
  return k;
}

void DisplayAdapter::LosePower() {
  // Either the part or the controller may be absent; each one present is told.
  if (part_ != nullptr) part_->LosePower();
  if (controller_ != nullptr) controller_->LosePower();
}

std::uint32_t DisplayAdapter::RegisterRead(std::uint32_t reg) const {
  std::uint32_t value = regs_.Value(reg);
  if (reg == SerialControlReg && controller_ != nullptr && controller_->shifting()) {
    // The busy bits are ORed in on a read while the controller is shifting. They are never stored,
    // so register_value does not show them.
    value |= SerialBusyBits;
  }
  return value;
}

std::uint32_t DisplayAdapter::ReadRegisters(std::uint32_t off, unsigned width) const {
  std::uint32_t value = 0;
  ForEachWord(off, width, [&](std::uint32_t word, unsigned lane, unsigned count, unsigned done) {
    value |= ResultOf(RegisterRead(word), lane, count, done);
  });
  return value;
}

void DisplayAdapter::WriteRegisters(std::uint32_t off, unsigned width, std::uint32_t value) {
  // A single record, with the value cut to the access width, goes with every word's merge. A write
  // that spans two words is therefore logged with the same time and value in both.
  const RegisterWrite w{clock_.now(), off, width, value & LaneMask(0, width), 0};
  ForEachWord(off, width, [&](std::uint32_t word, unsigned lane, unsigned count, unsigned done) {
    regs_.Merge(word, LaneMask(lane, count), PieceOf(value, lane, count, done), w);
    if (word == SerialControlReg && controller_ != nullptr) {
      // The controller is told per word, right after that word's merge, just as in
      // WriteRegister32.
      controller_->WriteControl(regs_.Value(SerialControlReg));
    }
  });
}

void DisplayAdapter::RomWrite(std::uint32_t off, std::uint8_t value) {
  if (!rom_writes_open()) {
    // With the gate closed, the write is only counted and neither the controller nor the part sees
    // it. The gate is bit 0x80 of the register at cfg_.write_gate, rounded down to a whole word.
    ++rom_writes_dropped_;
    return;
  }
  if (controller_ != nullptr) {
    controller_->WindowWrite(off, value, regs_.Value(SerialCommandReg));
    return;
  }
  // The data goes out through the data lines into the part's bit order. With neither a controller
  // nor a parallel part, the write is dropped without being counted.
  if (parallel_ != nullptr) parallel_->Write(PartAddress(off), wiring_.PartData(value));
}

}  // namespace bbflash::sim
