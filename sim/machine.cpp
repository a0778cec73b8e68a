#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "sim/dos_time.h"
#include "sim/machine_costs.h"
#include "sim/plain_pci_function.h"

#include "sim/display_adapter.h"

namespace bbflash::sim {
namespace {

constexpr std::uint32_t LowestMappable = 0x100000;  // DPMI refuses conventional memory
constexpr std::uint16_t KeyboardController = 0x64;
constexpr std::uint8_t PulseReset = 0xFE;

constexpr std::uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// The one place where a machine creates an adapter model (it loads the
// machine's contents into its part).
std::unique_ptr<DisplayAdapter> MakeAdapter(const AdapterConfig& cfg, VirtualClock& clock) {
  return std::make_unique<DisplayAdapter>(cfg, clock);
}

std::string PciTarget(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X:%02X.%u+0x%02X", bus, devfn >> 3, devfn & 7u, off);
  return buf;
}

std::string MemTarget(Region region, std::uint32_t phys) {
  const char* name = "none";
  switch (region) {
    case Region::None: name = "none"; break;
    case Region::FrameBuffer: name = "fb"; break;
    case Region::Registers: name = "regs"; break;
    case Region::Rom: name = "rom"; break;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s:0x%08X", name, phys);
  return buf;
}

}  // namespace

Machine::Machine(MachineConfig config) : config_(std::move(config)), dos_clock_(*this) {
  clock_.set_limit(config_.max_virtual);
  if (config_.power_loss_at) clock_.set_power_loss_at(*config_.power_loss_at);
  for (const PlainPciConfig& p : config_.pci) {
    plain_.push_back(std::make_unique<PlainPciFunction>(p));
    AddFunction(p.bus, static_cast<std::uint8_t>(p.device << 3 | p.function), plain_.back().get(), false);
  }
  for (const AdapterConfig& a : config_.adapters) {
    std::unique_ptr<DisplayAdapter> made = MakeAdapter(a, clock_);
    AddFunction(a.bus, static_cast<std::uint8_t>(a.device << 3), made.get(), a.faults.pci_read_fails);
    adapters_.push_back(std::move(made));
  }
}

Machine::~Machine() = default;

void Machine::AddFunction(std::uint8_t bus, std::uint8_t devfn, PciFunction* fn, bool read_fails) {
  const auto key = static_cast<std::uint16_t>(bus << 8 | devfn);
  slots_[key] = Slot{fn, read_fails, 0};  // the last entry at an address wins; the loader rejects doubles
}

void Machine::StartRun() {
  run_start_ = clock_.now();
  if (config_.clock == ClockKind::Dos) dos_clock_.Start();
}

void Machine::Trace(std::string_view op, std::string_view target, std::string_view width, std::string_view value) {
  if (trace_ != nullptr) trace_->Line(clock_.now(), op, target, width, value);
}

int Machine::PrivilegeLevel() { return config_.privilege; }

// ---------------------------------------------------------------- PCI
std::uint32_t Machine::ConfigRead(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, unsigned width) {
  clock_.Advance(Costs.pci_config);
  ++stats_.pci_accesses;
  std::uint32_t v = AllOnes(width);
  const auto it = slots_.find(static_cast<std::uint16_t>(bus << 8 | devfn));
  if (it != slots_.end()) {
    ++it->second.accesses;
    if (!it->second.read_fails) v = it->second.fn->ConfigRead(off, width) & AllOnes(width);
  }
  if (trace_ != nullptr) Trace("pci-read", PciTarget(bus, devfn, off), std::to_string(width), HexOfWidth(v, width));
  return v;
}

void Machine::ConfigWrite(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, unsigned width,
                          std::uint32_t v) {
  clock_.Advance(Costs.pci_config);
  ++stats_.pci_accesses;
  const auto it = slots_.find(static_cast<std::uint16_t>(bus << 8 | devfn));
  if (it != slots_.end()) {
    ++it->second.accesses;
    it->second.fn->ConfigWrite(off, width, v);
  }
  if (trace_ != nullptr) Trace("pci-write", PciTarget(bus, devfn, off), std::to_string(width), HexOfWidth(v, width));
}

std::uint8_t Machine::PciReadByte(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  return static_cast<std::uint8_t>(ConfigRead(bus, devfn, off, 1));
}
std::uint16_t Machine::PciReadWord(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  return static_cast<std::uint16_t>(ConfigRead(bus, devfn, static_cast<std::uint8_t>(off & ~1u), 2));
}
std::uint32_t Machine::PciReadDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  return ConfigRead(bus, devfn, static_cast<std::uint8_t>(off & ~3u), 4);
}
void Machine::PciWriteByte(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint8_t v) {
  ConfigWrite(bus, devfn, off, 1, v);
}
void Machine::PciWriteWord(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint16_t v) {
  ConfigWrite(bus, devfn, static_cast<std::uint8_t>(off & ~1u), 2, v);
}
void Machine::PciWriteDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint32_t v) {
  ConfigWrite(bus, devfn, static_cast<std::uint8_t>(off & ~3u), 4, v);
}

std::uint64_t Machine::PciAccessesOf(std::uint8_t bus, std::uint8_t devfn) const {
  const auto it = slots_.find(static_cast<std::uint16_t>(bus << 8 | devfn));
  return it == slots_.end() ? 0 : it->second.accesses;
}

// ---------------------------------------------------------------- memory
hw::Window Machine::MapPhysical(std::uint32_t phys) {
  clock_.Advance(Costs.mapping);
  const std::uint32_t base = phys & ~0xFu;
  bool fails = base < LowestMappable;
  for (std::uint32_t f : config_.map_faults) fails = fails || (f & ~0xFu) == base;
  if (fails) {
    ++stats_.map_failures;
    Trace("map", Hex(phys), Hex(hw::WindowSize), "fail");
    return hw::Window();
  }
  ++stats_.maps;
  open_windows_.insert(base);
  Trace("map", Hex(phys), Hex(hw::WindowSize), Hex(base));
  return hw::Window(hw::BusAccess(this, base));
}

void Machine::UnmapPhysical(hw::Window window) {
  clock_.Advance(Costs.mapping);
  ++stats_.unmaps;
  const std::uint32_t base = window.access().phys_base();
  const auto it = window.valid() ? open_windows_.find(base) : open_windows_.end();
  if (it == open_windows_.end()) {
    ++stats_.bad_unmaps;
    Trace("unmap", Hex(base), "", "not-mapped");
    return;
  }
  open_windows_.erase(it);
  Trace("unmap", Hex(base), "", "ok");
}

std::uint32_t Machine::MemRead(std::uint32_t phys, unsigned width) {
  clock_.Advance(Costs.window_access);
  std::uint32_t v = AllOnes(width);
  Region region = Region::None;
  for (auto& [key, slot] : slots_) {
    std::uint32_t got = 0;
    region = slot.fn->MemRead(phys, width, got);
    if (region != Region::None) {
      v = got & AllOnes(width);
      break;
    }
  }
  if (trace_ != nullptr) Trace("mem-read", MemTarget(region, phys), std::to_string(width), HexOfWidth(v, width));
  return v;
}

void Machine::MemWrite(std::uint32_t phys, unsigned width, std::uint32_t v) {
  clock_.Advance(Costs.window_access);
  Region region = Region::None;
  for (auto& [key, slot] : slots_) {
    region = slot.fn->MemWrite(phys, width, v);
    if (region != Region::None) break;
  }
  if (trace_ != nullptr) Trace("mem-write", MemTarget(region, phys), std::to_string(width), HexOfWidth(v, width));
}

std::uint8_t Machine::MemRead8(std::uint32_t phys) { return static_cast<std::uint8_t>(MemRead(phys, 1)); }
std::uint32_t Machine::MemRead32(std::uint32_t phys) { return MemRead(phys, 4); }
void Machine::MemWrite8(std::uint32_t phys, std::uint8_t value) { MemWrite(phys, 1, value); }
void Machine::MemWrite32(std::uint32_t phys, std::uint32_t value) { MemWrite(phys, 4, value); }

// ---------------------------------------------------------------- I/O
std::uint32_t Machine::PortRead32(std::uint16_t port) {
  clock_.Advance(Costs.io_port);
  std::uint32_t v = 0xFFFFFFFFu;
  for (auto& [key, slot] : slots_) {
    std::uint32_t got = 0;
    if (slot.fn->IoRead32(port, got)) {
      v = got;
      break;
    }
  }
  if (trace_ != nullptr) Trace("io-read", HexOfWidth(port, 2), "4", HexOfWidth(v, 4));
  return v;
}

void Machine::PortWrite8(std::uint16_t port, std::uint8_t v) {
  clock_.Advance(Costs.io_port);
  if (trace_ != nullptr) Trace("io-write", HexOfWidth(port, 2), "1", HexOfWidth(v, 1));
  if (port == KeyboardController && v == PulseReset) {
    ++stats_.reset_pulses;
    if (config_.restart == RestartKind::Resets) {
      Trace("reset", "", "", "keyboard-controller");
      throw MachineReset{};
    }
  }
}

// ---------------------------------------------------------------- time and keyboard
hw::DosTime Machine::GetTime() {
  clock_.Advance(Costs.time_call);
  const DosDateTime t = DosTimeAfter(config_.start, clock_.now());
  if (trace_ != nullptr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%02u", t.hours, t.minutes, t.seconds, t.hundredths);
    Trace("time", "", "", buf);
  }
  return hw::DosTime{t.hours, t.minutes, t.seconds, t.hundredths};
}

hw::DosDate Machine::GetDate() {
  clock_.Advance(Costs.time_call);
  const DosDateTime t = DosTimeAfter(config_.start, clock_.now());
  if (trace_ != nullptr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
    Trace("date", "", "", buf);
  }
  return hw::DosDate{t.year, t.month, t.day};
}

void Machine::WaitMs(std::uint32_t ms) {
  if (config_.clock == ClockKind::Dos) {
    dos_clock_.WaitMs(ms);
  } else {
    clock_.Advance(Nanos{ms} * Ms);
  }
  Trace("wait-ms", "", "", std::to_string(ms));
}

std::uint32_t Machine::ClockMs() {
  std::uint32_t v = 0;
  if (config_.clock == ClockKind::Dos) {
    v = dos_clock_.ClockMs();
  } else {
    clock_.Advance(Costs.time_call);
    const Nanos ms = (clock_.now() - run_start_) / Ms;
    v = ms >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
  }
  Trace("clock-ms", "", "", std::to_string(v));
  return v;
}

bool Machine::KeyWaiting() {
  clock_.Advance(Costs.keyboard);
  ++stats_.key_polls;
  bool key = false;
  if (config_.key_at) {
    key = clock_.now() >= *config_.key_at;
  } else if (key_source_) {
    key = key_source_();
  }
  Trace("key", "", "", key ? "1" : "0");
  return key;
}

void Machine::Restart() {
  ++stats_.restarts;
  Trace("restart", "", "", config_.restart == RestartKind::Resets ? "resets" : "returns");
  if (config_.restart == RestartKind::Resets) throw MachineReset{};
  // The video BIOS vector did not reset the machine: pulse the reset line.
  PortWrite8(KeyboardController, PulseReset);
}

}  // namespace bbflash::sim
