#pragma once
// A simulated PC for the discovery tests, seen through a port that also keeps
// what the updater asked of it (configuration writes, waits).

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "config/builtin_config.h"
#include "config/parser.h"
#include "core/console.h"
#include "core/run_state.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"

namespace bbflash::testing {

struct PciWrite {
  int bus, devfn, off, width;
  std::uint32_t value;
  bool operator==(const PciWrite&) const = default;
};

// Forwards every operation to the machine and records configuration writes
// and waits.
class RecordingPort final : public hw::HardwarePort {
 public:
  explicit RecordingPort(sim::Machine& m) : m_(m) {}
  std::vector<PciWrite> writes;
  std::vector<std::uint32_t> waits;
  std::function<void()> on_wait;  // called after each wait is recorded (a test's machine stopping there)

  int PrivilegeLevel() override { return m_.PrivilegeLevel(); }
  std::uint8_t PciReadByte(std::uint8_t b, std::uint8_t d, std::uint8_t o) override { return m_.PciReadByte(b, d, o); }
  std::uint16_t PciReadWord(std::uint8_t b, std::uint8_t d, std::uint8_t o) override { return m_.PciReadWord(b, d, o); }
  std::uint32_t PciReadDword(std::uint8_t b, std::uint8_t d, std::uint8_t o) override {
    return m_.PciReadDword(b, d, o);
  }
  void PciWriteByte(std::uint8_t b, std::uint8_t d, std::uint8_t o, std::uint8_t v) override {
    writes.push_back({b, d, o, 1, v});
    m_.PciWriteByte(b, d, o, v);
  }
  void PciWriteWord(std::uint8_t b, std::uint8_t d, std::uint8_t o, std::uint16_t v) override {
    writes.push_back({b, d, o, 2, v});
    m_.PciWriteWord(b, d, o, v);
  }
  void PciWriteDword(std::uint8_t b, std::uint8_t d, std::uint8_t o, std::uint32_t v) override {
    writes.push_back({b, d, o, 4, v});
    m_.PciWriteDword(b, d, o, v);
  }
  hw::Window MapPhysical(std::uint32_t phys) override { return m_.MapPhysical(phys); }
  void UnmapPhysical(hw::Window w) override { m_.UnmapPhysical(w); }
  std::uint32_t PortRead32(std::uint16_t port) override { return m_.PortRead32(port); }
  void PortWrite8(std::uint16_t port, std::uint8_t v) override { m_.PortWrite8(port, v); }
  void WaitMs(std::uint32_t ms) override {
    waits.push_back(ms);
    if (on_wait) on_wait();
    m_.WaitMs(ms);
  }
  std::uint32_t ClockMs() override { return m_.ClockMs(); }
  bool KeyWaiting() override { return m_.KeyWaiting(); }
  void Restart() override { m_.Restart(); }
  bool WriteRecord(const std::string& name, const std::vector<std::uint8_t>& bytes) override {
    return m_.WriteRecord(name, bytes);
  }
  bool ReadRecord(const std::string& name, std::vector<std::uint8_t>& bytes) override {
    return m_.ReadRecord(name, bytes);
  }
  bool RemoveRecord(const std::string& name) override { return m_.RemoveRecord(name); }
  std::vector<std::string> RecordNames() override { return m_.RecordNames(); }

  // Configuration writes to one offset of one function.
  [[nodiscard]] std::vector<PciWrite> WritesTo(int bus, int devfn, int off) const {
    std::vector<PciWrite> r;
    for (const PciWrite& w : writes) {
      if (w.bus == bus && w.devfn == devfn && w.off == off) r.push_back(w);
    }
    return r;
  }

 private:
  sim::Machine& m_;
};

// An adapter of the maker with placed BARs (index picks distinct addresses).
inline sim::AdapterConfig Adapter(std::uint8_t bus, std::uint8_t device, std::uint16_t device_id,
                                  std::uint8_t strap, std::size_t index = 0) {
  sim::AdapterConfig a;
  a.bus = bus;
  a.device = device;
  a.device_id = device_id;
  a.strap = strap;
  a.bar0 = sim::DefaultFrameBufferBar(index);
  a.bar1 = sim::DefaultIoBar(index);
  a.bar2 = sim::DefaultRegisterBar(index);
  return a;
}

// A run state on a simulated PC, with the tables the main sequence would make.
struct SimRun {
  sim::Machine machine;
  RecordingPort port{machine};
  StringConsole out;
  RunState rs{port, out};

  explicit SimRun(sim::MachineConfig config, std::string_view config_text = config::BuiltinConfigText())
      : machine(std::move(config)) {
    machine.StartRun();
    rs.cfg.asic = rs.heap.Obtain<config::AsicEntry>(config::MaxAsicEntries);
    rs.cfg.rom = rs.heap.Obtain<config::RomPart>(config::MaxRomParts);
    config::ParseConfiguration(config_text, rs.cfg);
  }
  sim::DisplayAdapter& adapter(std::size_t i) { return machine.adapter(i); }
};

inline sim::MachineConfig MachineWith(std::vector<sim::AdapterConfig> adapters) {
  sim::MachineConfig m;
  m.adapters = std::move(adapters);
  return m;
}

}  // namespace bbflash::testing
