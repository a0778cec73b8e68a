#pragma once
// One simulated board with a parallel flash part behind an open, write-enabled
// ROM window, and a run state with the built-in configuration: what the
// parallel algorithms expect to find when they are called.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/builtin_config.h"
#include "config/parser.h"
#include "core/run_state.h"
#include "flash/parallel/bus_tables.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"

namespace bbflash::testing {

struct RomSetup {
  std::string part = "AT29C512";
  sim::Wiring wiring = sim::Wiring::Straight;
  std::vector<std::uint8_t> contents;  // the part's array from address 0
  std::optional<bool> protect;
  sim::FlashFaults faults;
};

class SimRom {
 public:
  static constexpr std::uint32_t RomBase = 0xF0000000;

  explicit SimRom(const RomSetup& s) : machine(MakeConfig(s)), rs(machine, console) {
    machine.StartRun();
    rs.cfg.asic = std::make_unique<config::AsicEntry[]>(config::MaxAsicEntries);
    rs.cfg.rom = std::make_unique<config::RomPart[]>(config::MaxRomParts);
    config::ParseConfiguration(config::BuiltinConfigText(), rs.cfg);
    flash::BuildBusTables(rs.discovery.bus, s.wiring == sim::Wiring::Permuted ? 1 : 0);
    machine.PciWriteDword(1, 0, 0x30, RomBase | 1);
    regs = machine.MapPhysical(adapter().register_base());
    regs.Write32(0x30, 0x80);  // the ROM write gate
    crom = machine.MapPhysical(RomBase);
  }

  sim::DisplayAdapter& adapter() { return machine.adapter(0); }
  std::vector<std::uint8_t>& array() { return adapter().flash()->array(); }
  const sim::FlashCounters& counters() { return adapter().flash()->counters(); }

  sim::Machine machine;
  StringConsole console;
  RunState rs;
  hw::Window regs;
  hw::Window crom;

 private:
  static sim::MachineConfig MakeConfig(const RomSetup& s) {
    sim::MachineConfig m;
    sim::AdapterConfig a;
    a.device_id = 0x0501;
    a.bar0 = sim::DefaultFrameBufferBar(0);
    a.bar1 = sim::DefaultIoBar(0);
    a.bar2 = sim::DefaultRegisterBar(0);
    a.strap = 4;
    a.flash = s.part;
    a.wiring = s.wiring;
    a.contents = s.contents;
    // Unless told otherwise: page parts with software protection on, byte
    // parts without protected sectors.
    const sim::PartSpec* spec = sim::FindPart(s.part);
    a.protect = s.protect ? *s.protect : (spec != nullptr && spec->kind == sim::PartKind::ParallelPage);
    a.faults.flash = s.faults;
    m.adapters.push_back(a);
    return m;
  }
};

// Deterministic bytes that differ from 0xFF and from their neighbours.
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
    if (b == 0xFF) b = 0x5A;
  }
  return v;
}

}  // namespace bbflash::testing
