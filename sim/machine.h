#pragma once
// The simulated PC: PCI configuration space, physical memory, I/O ports, the
// DOS clock and keyboard, the privilege level and the restart, all on one
// virtual clock. It implements the updater's HardwarePort, the bus behind its
// windows, and the DOS time-of-day source.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/trace.h"
#include "hw/dos_clock.h"
#include "hw/hardware_port.h"
#include "hw/window.h"
#include "sim/machine_config.h"
#include "sim/pci_function.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

class DisplayAdapter;

// What the machine saw of the program, for tests.
struct MachineStats {
  std::uint64_t pci_accesses = 0;   // configuration reads and writes, present function or not
  std::uint64_t maps = 0;           // successful MapPhysical calls
  std::uint64_t map_failures = 0;
  std::uint64_t unmaps = 0;
  std::uint64_t bad_unmaps = 0;     // releases of a window that was not mapped
  std::uint64_t restarts = 0;       // Restart calls
  std::uint64_t reset_pulses = 0;   // 0xFE written to port 0x64
  std::uint64_t key_polls = 0;
};

class Machine final : public hw::HardwarePort, public hw::WindowBus, public hw::TimeOfDaySource {
 public:
  explicit Machine(MachineConfig config);
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Records the clock start (ClockMs counts from here); call once, when the run starts.
  void StartRun();

  // --- HardwarePort
  int PrivilegeLevel() override;
  std::uint8_t PciReadByte(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) override;
  std::uint16_t PciReadWord(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) override;
  std::uint32_t PciReadDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) override;
  void PciWriteByte(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint8_t v) override;
  void PciWriteWord(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint16_t v) override;
  void PciWriteDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint32_t v) override;
  [[nodiscard]] hw::Window MapPhysical(std::uint32_t phys) override;
  void UnmapPhysical(hw::Window window) override;
  std::uint32_t PortRead32(std::uint16_t port) override;
  void PortWrite8(std::uint16_t port, std::uint8_t v) override;
  void WaitMs(std::uint32_t ms) override;
  std::uint32_t ClockMs() override;
  bool KeyWaiting() override;
  void Restart() override;
  // The record store: kept with the machine for the run (bbflash-sim --state
  // saves and loads it). Each call costs its virtual time first, so a power
  // loss during a write leaves the old record (or none).
  bool WriteRecord(const std::string& name, const std::vector<std::uint8_t>& bytes) override;
  bool ReadRecord(const std::string& name, std::vector<std::uint8_t>& bytes) override;
  bool RemoveRecord(const std::string& name) override;
  [[nodiscard]] std::vector<std::string> RecordNames() override;

  // --- WindowBus: each access reaches whatever decodes the address now.
  std::uint8_t MemRead8(std::uint32_t phys) override;
  std::uint32_t MemRead32(std::uint32_t phys) override;
  void MemWrite8(std::uint32_t phys, std::uint8_t value) override;
  void MemWrite32(std::uint32_t phys, std::uint32_t value) override;
  void MemReadBytes(std::uint32_t phys, std::uint32_t n, std::uint8_t* out) override;
  std::uint32_t MemMatchBytes(std::uint32_t phys, std::uint32_t n, const std::uint8_t* want) override;

  // --- TimeOfDaySource: DOS INT 21h 2Ch / 2Ah.
  hw::DosTime GetTime() override;
  hw::DosDate GetDate() override;

  // --- The machine itself
  [[nodiscard]] VirtualClock& clock() { return clock_; }
  [[nodiscard]] const MachineConfig& config() const { return config_; }
  [[nodiscard]] std::size_t adapter_count() const { return adapters_.size(); }
  [[nodiscard]] DisplayAdapter& adapter(std::size_t i) { return *adapters_.at(i); }
  [[nodiscard]] const MachineStats& stats() const { return stats_; }
  // Configuration accesses that reached the function at bus/devfn (0 when absent).
  [[nodiscard]] std::uint64_t PciAccessesOf(std::uint8_t bus, std::uint8_t devfn) const;
  // Windows mapped and not yet released.
  [[nodiscard]] std::size_t open_windows() const { return open_windows_.size(); }

  // Optional: every access of the chosen kinds is written to the sink (not owned).
  void set_trace(common::TraceSink* sink, common::TraceKinds kinds = common::DefaultTraceKinds) {
    trace_ = sink;
    trace_kinds_ = sink != nullptr ? kinds : 0;
  }
  // Text the program printed, as a `console` line of the trace (when chosen).
  void TraceConsole(std::string_view text);
  // The records of the store, by name.
  [[nodiscard]] std::map<std::string, std::vector<std::uint8_t>>& records() { return records_; }
  // Where the store's changes are made durable (bbflash-sim --state: the state
  // directory): called with the record's bytes on a write, with null on a
  // removal, before the store changes; false fails the call and leaves the
  // store as it was. Without one every change is taken as durable.
  using RecordDurability = std::function<bool(const std::string& name, const std::vector<std::uint8_t>* bytes)>;
  void set_record_durability(RecordDurability d) { record_durability_ = std::move(d); }
  // The power went at clock().now(): each part keeps what its operation had
  // done; on a disk that ignores fsync (MachineConfig::disk) the record
  // store loses every change the run made.
  void LosePower();
  // Where a key comes from when the machine sets no key time (a terminal).
  void set_key_source(std::function<bool()> source) { key_source_ = std::move(source); }

 private:
  struct Slot {
    PciFunction* fn = nullptr;
    bool read_fails = false;
    std::uint64_t accesses = 0;
  };

  void AddFunction(std::uint8_t bus, std::uint8_t devfn, PciFunction* fn, bool read_fails);
  std::uint32_t ConfigRead(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, unsigned width);
  void ConfigWrite(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, unsigned width, std::uint32_t v);
  // A stretch of the 32-bit memory space and the function span that answers
  // there (fn null: nothing decodes it). The routes cover the whole space in
  // address order, each function span's claim resolved once: the first
  // function in bus/devfn order, and its first span, wins.
  struct Route {
    std::uint64_t lo = 0;
    std::uint64_t span = 0;
    PciFunction* fn = nullptr;
    MemRange range;
    // A ROM window of one of the machine's adapters: untraced byte reads ask
    // it for a quick answer first (DisplayAdapter::QuickRomRead).
    DisplayAdapter* rom = nullptr;
    // Any span of one of the machine's adapters: its byte accesses of the ROM
    // and aligned 32-bit accesses of the registers are made by direct calls
    // (the same access as RangeRead and RangeWrite make).
    DisplayAdapter* adapter = nullptr;
  };
  // The route of `phys`, with the routes worked out again after a
  // configuration write changed what may decode where.
  const Route& RouteOf(std::uint32_t phys) {
    if (routes_stale_) BuildRoutes();
    if (std::uint64_t{phys} - last_route_->lo < last_route_->span) return *last_route_;
    // A run's accesses go back and forth between two windows (the registers
    // and the ROM): the route before the last is kept too.
    if (std::uint64_t{phys} - other_route_->lo < other_route_->span) {
      std::swap(last_route_, other_route_);
      return *last_route_;
    }
    return FindRoute(phys);
  }
  void BuildRoutes();
  const Route& FindRoute(std::uint32_t phys);
  std::uint32_t MemRead(std::uint32_t phys, unsigned width);
  // The access after its cost: what answers at `route`.
  std::uint32_t MemReadAt(const Route& route, std::uint32_t phys, unsigned width);
  void MemWrite(std::uint32_t phys, unsigned width, std::uint32_t v);
  // Byte reads of phys, phys + 1, ... as MemRead8 makes them (see
  // WindowBus::MemReadBytes, MemMatchBytes; want may be null).
  std::uint32_t ReadBytes(std::uint32_t phys, std::uint32_t n, std::uint8_t* out, const std::uint8_t* want);
  [[nodiscard]] bool Tracing(common::TraceKind kind) const { return (trace_kinds_ & common::KindBit(kind)) != 0; }
  void Trace(common::TraceKind kind, std::string_view target, std::string_view width, std::string_view value);
  // Kept out of line: the untraced access stays short.
  [[gnu::noinline]] void TraceMemAccess(common::TraceKind kind, Region region, std::uint32_t phys, unsigned width,
                                        std::uint32_t v);
  // The DOS date and time now (computed once per timer tick).
  const DosDateTime& TimeOfDay();
  // Inside a DOS-clock wait, a time call that shows the same tick as the one
  // before it: steps over the calls that would show that tick again (see the
  // definition), returns the time they lead to.
  const DosDateTime& StepToNextTick();

  // The tick the time-of-day cache holds, and the virtual times it spans.
  std::uint64_t tick_ = 0;
  Nanos tick_at_ = 0;
  Nanos next_tick_at_ = 0;
  DosDateTime tick_time_;
  // The DOS clock's last reading (ClockMs), when every one of its time calls
  // showed one tick: its value, and the times a reading may start at for
  // both of its calls to show that tick too (from <= now < until); an empty
  // span otherwise.
  Nanos reading_from_ = 0;
  Nanos reading_until_ = 0;
  std::uint32_t reading_value_ = 0;
  // An untraced DOS-clock reading whose date and time calls both show the
  // tick the last reading's calls all showed: the same two calls' cost on
  // the clock, and the last reading's value (see the definition).
  bool RepeatReading(std::uint32_t& value);
  // Set while a DOS-clock wait runs; the tick its last time call showed.
  bool in_dos_wait_ = false;
  bool wait_tick_valid_ = false;
  std::uint64_t wait_tick_ = 0;
  std::vector<PciFunction*> decoders_;  // memory and I/O decoders, in bus/devfn order
  std::vector<Route> routes_;
  const Route* last_route_ = nullptr;
  const Route* other_route_ = nullptr;
  bool routes_stale_ = true;
  common::TraceKinds trace_kinds_ = 0;

  MachineConfig config_;
  std::map<std::string, std::vector<std::uint8_t>> records_;
  VirtualClock clock_;
  hw::DosClock dos_clock_;
  Nanos run_start_ = 0;
  std::vector<std::unique_ptr<PciFunction>> plain_;
  std::vector<std::unique_ptr<DisplayAdapter>> adapters_;
  std::map<std::uint16_t, Slot> slots_;  // key: bus << 8 | devfn
  std::multiset<std::uint32_t> open_windows_;
  MachineStats stats_;
  common::TraceSink* trace_ = nullptr;
  std::function<bool()> key_source_;
  RecordDurability record_durability_;
  // DiskKind::IgnoresFsync: the store as it was before the run's first change.
  void KeepFlushedRecords();
  std::map<std::string, std::vector<std::uint8_t>> flushed_records_;
  bool unflushed_ = false;
};

}  // namespace bbflash::sim
