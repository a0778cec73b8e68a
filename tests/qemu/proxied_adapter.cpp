/*
 * Serves one adapter's side of the proxy protocol. Serve decodes each message and hands it to a
 * config or BAR handler, which forwards to the simulated machine at this adapter's bus and devfn.
 * A few configuration offsets are answered here instead and never reach the machine. Memory writes
 * are tallied into the current phase, and each one-byte read at 0xFF closes that phase. Bad
 * accesses are recorded once each through Unexpected.
 */
#include "proxied_adapter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "sim/display_adapter.h"

namespace bbflash::qemutest {
namespace {

constexpr std::uint32_t QuirkRomSizingOffset = 0x28;
constexpr std::uint32_t MarkOffset = 0xFF;
constexpr std::uint32_t PagesQueryOffset = 0xFE;

std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
  return buf;
}

}  // namespace

// Function 0 of the slot: device 5 gives devfn 0x28.
ProxiedAdapter::ProxiedAdapter(sim::Machine& machine, std::size_t adapter)
    : machine_(machine),
      index_(adapter),
      bus_(machine.adapter(adapter).config().bus),
      devfn_(static_cast<std::uint8_t>(machine.adapter(adapter).config().device << 3)) {}

// The reply starts at 0, so it is defined even for commands that return false. DeviceReset is not
// counted in accesses_.
bool ProxiedAdapter::Serve(const ProxyMessage& message, std::uint64_t& reply) {
  reply = 0;
  ConfigAccess c;
  BarAccess b;
  switch (message.command) {
    case ProxyCommand::ConfigRead:
      if (!message.ToConfig(c)) break;
      ++accesses_;
      reply = ConfigRead(c);
      return true;
    case ProxyCommand::ConfigWrite:
      if (!message.ToConfig(c)) break;
      ++accesses_;
      ConfigWrite(c);
      return true;
    case ProxyCommand::BarRead:
      if (!message.ToBar(b)) break;
      ++accesses_;
      reply = BarRead(b);
      return true;
    case ProxyCommand::BarWrite:
      if (!message.ToBar(b)) break;
      ++accesses_;
      BarWrite(b);
      return true;
    case ProxyCommand::DeviceReset:
      Reset();
      return true;
    case ProxyCommand::SyncSysmem:
    case ProxyCommand::SetIrqfd:
    case ProxyCommand::Ret:
      return false;  // no reply; the adapter makes no DMA and no interrupt
  }
  // Reached only through a break, when the payload would not decode. QEMU still waits on these
  // commands, so it gets all ones.
  if (message.command == ProxyCommand::ConfigRead || message.command == ProxyCommand::ConfigWrite ||
      message.command == ProxyCommand::BarRead || message.command == ProxyCommand::BarWrite) {
    Unexpected("a request with a short payload (command " + std::to_string(static_cast<int>(message.command)) + ")");
    reply = ~std::uint64_t{0};
    return true;
  }
  Unexpected("an unknown command " + std::to_string(static_cast<int>(message.command)));
  return false;
}

std::uint32_t ProxiedAdapter::ConfigRead(const ConfigAccess& a) {
  // Only while a write of all ones at 0x28 is in force: a 0x20000-byte window would give
  // 0xFFFE0000. Otherwise the read falls through to the machine's own register at 0x28.
  if (a.offset == QuirkRomSizingOffset && a.length == 4 && sizing_rom_) return ~(sim::RomWindowSize - 1);
  if (a.offset == MarkOffset && a.length == 1) {
    // The first mark only sets marked_ and drops the boot's writes. Each later mark pushes the
    // phase it ends. The read itself still falls through and returns the machine's byte at 0xFF.
    if (marked_) marks_.push_back(current_);
    marked_ = true;
    current_ = {};
  }
  if (a.offset == PagesQueryOffset && a.length == 2) {
    const sim::FlashPart* part = machine_.adapter(index_).flash();
    const std::uint64_t pages = part != nullptr ? part->counters().pages_programmed : 0;
    // Saturates, so a count past 0xFFFF reads as 0xFFFF.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, 0xFFFF));
  }
  const auto off = static_cast<std::uint8_t>(a.offset);
  // The offset is checked before it is narrowed to a byte, and it must be a multiple of the
  // length. Lengths that pass but are not 1, 2 or 4 reach the default case.
  if (a.offset > 0xFF || (a.offset & static_cast<std::uint32_t>(a.length - 1)) != 0) {
    Unexpected("a configuration read of " + std::to_string(a.length) + " bytes at " + Hex(a.offset));
    return 0xFFFFFFFFu;
  }
  switch (a.length) {
    case 1: return machine_.PciReadByte(bus_, devfn_, off);
    case 2: return machine_.PciReadWord(bus_, devfn_, off);
    case 4: return machine_.PciReadDword(bus_, devfn_, off);
    default: break;
  }
  Unexpected("a configuration read of " + std::to_string(a.length) + " bytes at " + Hex(a.offset));
  return 0xFFFFFFFFu;
}

void ProxiedAdapter::ConfigWrite(const ConfigAccess& a) {
  if (a.offset == QuirkRomSizingOffset && a.length == 4) {
    // Any other value, such as QEMU writing the original back, ends sizing. The write is not
    // counted and never reaches the machine.
    sizing_rom_ = a.value == 0xFFFFFFFFu;
    return;
  }
  if (a.offset > 0xFF || (a.offset & static_cast<std::uint32_t>(a.length - 1)) != 0) {
    Unexpected("a configuration write of " + std::to_string(a.length) + " bytes at " + Hex(a.offset));
    return;
  }
  // Counted once the checks pass, even if the length then turns out to be unsupported.
  ++current_.config;
  const auto off = static_cast<std::uint8_t>(a.offset);
  switch (a.length) {
    case 1: return machine_.PciWriteByte(bus_, devfn_, off, static_cast<std::uint8_t>(a.value));
    case 2: return machine_.PciWriteWord(bus_, devfn_, off, static_cast<std::uint16_t>(a.value));
    case 4: return machine_.PciWriteDword(bus_, devfn_, off, a.value);
    default: break;
  }
  Unexpected("a configuration write of " + std::to_string(a.length) + " bytes at " + Hex(a.offset));
}

std::uint64_t ProxiedAdapter::BarRead(const BarAccess& a) {
  // The machine takes 32-bit physical addresses, so memory accesses above 4 GiB are refused.
  if (a.memory && a.address <= 0xFFFFFFFFu && (a.size == 1 || (a.size == 4 && a.address % 4 == 0))) {
    const auto phys = static_cast<std::uint32_t>(a.address);
    return a.size == 1 ? machine_.MemRead8(phys) : machine_.MemRead32(phys);
  }
  if (!a.memory && a.size == 4 && a.address % 4 == 0 && a.address <= 0xFFFF) {
    return machine_.PortRead32(static_cast<std::uint16_t>(a.address));
  }
  Unexpected(std::string("a ") + std::to_string(a.size) + "-byte " + (a.memory ? "memory" : "I/O") + " read at " +
             Hex(a.address));
  // All ones of the access width: a 2-byte read gives 0xFFFF. Widths of 8 or more avoid a shift by
  // 64.
  return a.size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * a.size)) - 1;
}

void ProxiedAdapter::BarWrite(const BarAccess& a) {
  if (a.memory && a.address <= 0xFFFFFFFFu && (a.size == 1 || (a.size == 4 && a.address % 4 == 0))) {
    ++current_.memory;
    const auto phys = static_cast<std::uint32_t>(a.address);
    // The write is filed by the decoding in force before it lands, and only under the first region
    // that matches: the register block, then the ROM window, then the frame buffer.
    const sim::DisplayAdapter& d = machine_.adapter(index_);
    // Comparing phys - base against size avoids overflowing base + size.
    const auto inside = [phys](std::uint32_t base, std::uint32_t size) { return phys >= base && phys - base < size; };
    if (!d.memory_enabled()) {
      current_.nowhere = true;
    } else if (inside(d.register_base(), sim::RegisterBlockSize)) {
      current_.registers = true;
    } else if (d.rom_enabled() && inside(d.rom_base(), sim::RomWindowSize)) {
      current_.rom_bases.insert(d.rom_base());
    } else if (inside(d.frame_buffer_base(), sim::FrameBufferSize)) {
      current_.frame_buffer = true;
    } else {
      current_.nowhere = true;
    }
    if (a.size == 1) {
      machine_.MemWrite8(phys, static_cast<std::uint8_t>(a.value));
    } else {
      machine_.MemWrite32(phys, static_cast<std::uint32_t>(a.value));
    }
    return;
  }
  // Only one-byte port writes are served.
  if (!a.memory && a.size == 1 && a.address <= 0xFFFF) {
    ++current_.io;
    machine_.PortWrite8(static_cast<std::uint16_t>(a.address), static_cast<std::uint8_t>(a.value));
    return;
  }
  Unexpected(std::string("a ") + std::to_string(a.size) + "-byte " + (a.memory ? "memory" : "I/O") + " write at " +
             Hex(a.address));
}

void ProxiedAdapter::Reset() {
  // The configuration as at power-on; the flash part keeps its contents.
  const sim::AdapterConfig& cfg = machine_.adapter(index_).config();
  sizing_rom_ = false;
  // The bases go in before the command word, which is written last. The phase tallies, marks and
  // unexpected list are left as they are.
  machine_.PciWriteDword(bus_, devfn_, 0x30, cfg.rom_base);
  machine_.PciWriteDword(bus_, devfn_, 0x10, cfg.bar0.value_or(0));
  machine_.PciWriteDword(bus_, devfn_, 0x14, cfg.bar1.value_or(0));
  machine_.PciWriteDword(bus_, devfn_, 0x18, cfg.bar2.value_or(0));
  machine_.PciWriteWord(bus_, devfn_, 0x04, cfg.command);
}

void ProxiedAdapter::Unexpected(const std::string& line) {
  // A linear search keeps each line once, in the order it was first seen.
  if (std::find(unexpected_.begin(), unexpected_.end(), line) == unexpected_.end()) unexpected_.push_back(line);
}

}  // namespace bbflash::qemutest
