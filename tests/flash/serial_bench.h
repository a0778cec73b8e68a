#pragma once
// A simulated PC with one display adapter whose serial flash the tests drive
// directly: the register block and the ROM window are mapped and the ROM
// write gate is open, as a caller of the serial routines leaves them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/run_state.h"
#include "flash/serial/serial_steps.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "common/trace.h"

namespace bbflash::flash::testing {

inline constexpr std::uint32_t BenchRomBase = 0xD0000000;
inline constexpr std::uint32_t BenchRegBase = 0xE0000000;
inline constexpr std::uint32_t BenchCommand = 0x12345678;  // SerialCommand as found

// Records the accesses that make up serial transactions: writes of the two
// controller registers, the ROM window's offset 0, and page writes (collapsed).
class TriggerLog final : public common::TraceSink {
 public:
  void Line(sim::Nanos, std::string_view op, std::string_view target, std::string_view width,
            std::string_view value) override {
    const std::string t(target);
    const std::string regs = "regs:0x" + Hex8(BenchRegBase);
    const bool control = t == "regs:0x" + Hex8(BenchRegBase + 0x1C0);
    const bool command = t == "regs:0x" + Hex8(BenchRegBase + 0x1C4);
    const bool rom0 = t == "rom:0x" + Hex8(BenchRomBase);
    if (op == "mem-write" && (control || command)) {
      lines.push_back(std::string(control ? "control " : "command ") + std::string(value));
    } else if (rom0 && op == "mem-write" && width == "1") {
      lines.push_back("rom0 write " + std::string(value));
    } else if (rom0 && op == "mem-read" && width == "1") {
      lines.push_back("rom0 read");
    } else if (command && op == "mem-read") {
      lines.push_back("command read");
    }
  }
  std::vector<std::string> lines;

 private:
  static std::string Hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
  }
};

struct BenchSetup {
  std::uint8_t strap = 11;
  std::string part = "M25P10";
  std::uint16_t device_id = 0x0510;
  std::vector<std::uint8_t> contents;
  sim::FlashFaults faults;
  bool protect = false;
};

inline sim::MachineConfig BenchConfig(const BenchSetup& s) {
  sim::MachineConfig m;
  sim::AdapterConfig a;
  a.device_id = s.device_id;
  a.bar0 = 0xC0000000;
  a.bar1 = 0xE001;
  a.bar2 = BenchRegBase;
  a.strap = s.strap;
  a.flash = s.part;
  a.contents = s.contents;
  a.protect = s.protect;
  a.registers[0x1C4] = BenchCommand;
  a.faults.flash = s.faults;
  m.adapters.push_back(a);
  return m;
}

class SerialBench {
 public:
  explicit SerialBench(const BenchSetup& s)
      : machine(BenchConfig(s)), rs(machine, console) {
    machine.StartRun();
    const std::uint8_t devfn = 0;
    machine.PciWriteWord(1, devfn, 0x04, 0x0003);
    machine.PciWriteDword(1, devfn, 0x30, BenchRomBase | 1u);
    regs = machine.MapPhysical(BenchRegBase);
    crom = machine.MapPhysical(BenchRomBase);
    SetSerialRunBit(regs);
  }

  sim::DisplayAdapter& adapter() { return machine.adapter(0); }
  sim::SerialFlash& part() { return *adapter().serial_flash(); }
  std::vector<std::uint8_t>& array() { return part().array(); }
  std::uint32_t command() { return adapter().register_value(0x1C4); }
  std::uint64_t ms() { return machine.clock().now() / sim::Ms; }
  // How often SerialControl was given this value.
  std::size_t ControlWrites(std::uint32_t value) {
    std::size_t n = 0;
    for (const sim::RegisterWrite& w : adapter().register_history(0x1C0)) n += w.value == value;
    return n;
  }
  // The window's contents as the updater sees them, in normal mode.
  std::vector<std::uint8_t> Window(std::uint32_t length) {
    SerialSetReadMode(regs);
    std::vector<std::uint8_t> v(length);
    for (std::uint32_t k = 0; k < length; ++k) v[k] = crom.Read8(k);
    return v;
  }

  sim::Machine machine;
  StringConsole console;
  RunState rs;
  hw::Window regs;
  hw::Window crom;
};

// A deterministic pattern with every byte value, different per offset.
inline std::vector<std::uint8_t> Pattern(std::uint32_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> v(length);
  std::uint32_t x = 0x9E3779B9u ^ seed;
  for (std::uint32_t k = 0; k < length; ++k) {
    x = x * 1664525u + 1013904223u;
    v[k] = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

}  // namespace bbflash::flash::testing
