#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

std::string_view PciTargetTo(char* buf, std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  // "BB:DD.F+0xOO"
  constexpr char D[] = "0123456789ABCDEF";
  const unsigned dev = devfn >> 3u;
  buf[0] = D[bus >> 4];
  buf[1] = D[bus & 0xFu];
  buf[2] = ':';
  buf[3] = D[dev >> 4];
  buf[4] = D[dev & 0xFu];
  buf[5] = '.';
  buf[6] = static_cast<char>('0' + (devfn & 7u));
  buf[7] = '+';
  buf[8] = '0';
  buf[9] = 'x';
  buf[10] = D[off >> 4];
  buf[11] = D[off & 0xFu];
  return {buf, 12};
}

// The name of a memory region in the trace.
constexpr std::string_view RegionName(Region region) {
  switch (region) {
    case Region::FrameBuffer: return "fb";
    case Region::Registers: return "regs";
    case Region::Rom: return "rom";
    case Region::None: break;
  }
  return "none";
}

// Appends `value` with at least `digits` digits (as %0*u).
char* Digits(char* p, unsigned value, unsigned digits) {
  if (digits == 2 && value < 100) {  // the fields of a time or a date
    p[0] = static_cast<char>('0' + value / 10);
    p[1] = static_cast<char>('0' + value % 10);
    return p + 2;
  }
  if (digits == 4 && value < 10000) {  // a date's year
    p[0] = static_cast<char>('0' + value / 1000);
    p[1] = static_cast<char>('0' + value / 100 % 10);
    p[2] = static_cast<char>('0' + value / 10 % 10);
    p[3] = static_cast<char>('0' + value % 10);
    return p + 4;
  }
  char buf[24];
  const std::string_view d = common::DecimalTo(buf, value);
  for (std::size_t i = d.size(); i < digits; ++i) *p++ = '0';
  d.copy(p, d.size());
  return p + d.size();
}

// "HH:MM:SS.hh"
std::string_view TimeText(char* buf, const DosDateTime& t) {
  char* p = Digits(buf, t.hours, 2);
  *p++ = ':';
  p = Digits(p, t.minutes, 2);
  *p++ = ':';
  p = Digits(p, t.seconds, 2);
  *p++ = '.';
  p = Digits(p, t.hundredths, 2);
  return {buf, static_cast<std::size_t>(p - buf)};
}

// "YYYY-MM-DD"
std::string_view DateText(char* buf, const DosDateTime& t) {
  char* p = Digits(buf, t.year, 4);
  *p++ = '-';
  p = Digits(p, t.month, 2);
  *p++ = '-';
  p = Digits(p, t.day, 2);
  return {buf, static_cast<std::size_t>(p - buf)};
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
  decoders_.clear();
  for (const auto& [k, slot] : slots_) decoders_.push_back(slot.fn);
  routes_stale_ = true;
}

void Machine::StartRun() {
  run_start_ = clock_.now();
  reading_until_ = 0;
  if (config_.clock == ClockKind::Dos) dos_clock_.Start();
}

void Machine::Trace(common::TraceKind kind, std::string_view target, std::string_view width, std::string_view value) {
  if (Tracing(kind)) trace_->Line(clock_.now(), common::TraceKindName(kind), target, width, value);
}

void Machine::TraceConsole(std::string_view text) {
  if (!Tracing(common::TraceKind::Console)) return;
  // The text quoted, with C escapes for the quote, the backslash and control
  // bytes, so that the line stays one line.
  std::string quoted = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (u < 0x20 || u >= 0x7F) {
      constexpr char D[] = "0123456789ABCDEF";
      quoted += "\\x";
      quoted += D[u >> 4];
      quoted += D[u & 0xFu];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  char digits[24];
  trace_->Line(clock_.now(), common::TraceKindName(common::TraceKind::Console), "", common::DecimalTo(digits, text.size()), quoted);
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
  if (Tracing(common::TraceKind::PciRead)) {
    char t[16], h[16];
    Trace(common::TraceKind::PciRead, PciTargetTo(t, bus, devfn, off), common::AccessWidthName(width), common::HexOfWidthTo(h, v, width));
  }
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
    routes_stale_ = true;
  }
  if (Tracing(common::TraceKind::PciWrite)) {
    char t[16], h[16];
    Trace(common::TraceKind::PciWrite, PciTargetTo(t, bus, devfn, off), common::AccessWidthName(width), common::HexOfWidthTo(h, v, width));
  }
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
    if (Tracing(common::TraceKind::Map)) Trace(common::TraceKind::Map, common::Hex(phys), common::Hex(hw::WindowSize), "fail");
    return hw::Window();
  }
  ++stats_.maps;
  open_windows_.insert(base);
  if (Tracing(common::TraceKind::Map)) Trace(common::TraceKind::Map, common::Hex(phys), common::Hex(hw::WindowSize), common::Hex(base));
  return hw::Window(hw::BusAccess(this, base));
}

void Machine::UnmapPhysical(hw::Window window) {
  clock_.Advance(Costs.mapping);
  ++stats_.unmaps;
  const std::uint32_t base = window.access().phys_base();
  const auto it = window.valid() ? open_windows_.find(base) : open_windows_.end();
  if (it == open_windows_.end()) {
    ++stats_.bad_unmaps;
    if (Tracing(common::TraceKind::Unmap)) Trace(common::TraceKind::Unmap, common::Hex(base), "", "not-mapped");
    return;
  }
  open_windows_.erase(it);
  if (Tracing(common::TraceKind::Unmap)) Trace(common::TraceKind::Unmap, common::Hex(base), "", "ok");
}

void Machine::BuildRoutes() {
  // Every span any function decodes now, in the order they claim an address.
  struct Claim {
    PciFunction* fn;
    MemRange range;
  };
  std::vector<Claim> claims;
  std::vector<MemRange> ranges;
  for (PciFunction* fn : decoders_) {
    ranges.clear();
    fn->MemRanges(ranges);
    for (const MemRange& r : ranges) {
      if (r.size != 0) claims.push_back({fn, r});
    }
  }
  constexpr std::uint64_t Top = std::uint64_t{1} << 32;
  std::vector<std::uint64_t> cuts = {0, Top};
  for (const Claim& c : claims) {
    cuts.push_back(c.range.base);
    cuts.push_back(std::min(std::uint64_t{c.range.base} + c.range.size, Top));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // Between two cuts one claim wins throughout: the first that covers the start.
  routes_.clear();
  const Claim* previous = nullptr;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::uint64_t lo = cuts[i];
    const Claim* winner = nullptr;
    for (const Claim& c : claims) {
      if (lo >= c.range.base && lo - c.range.base < c.range.size) {
        winner = &c;
        break;
      }
    }
    if (!routes_.empty() && winner == previous) {
      routes_.back().span += cuts[i + 1] - lo;
      continue;
    }
    Route r;
    r.lo = lo;
    r.span = cuts[i + 1] - lo;
    if (winner != nullptr) {
      r.fn = winner->fn;
      r.range = winner->range;
      for (const auto& a : adapters_) {
        if (a.get() == r.fn) r.adapter = a.get();
      }
      if (r.range.region == Region::Rom) r.rom = r.adapter;
    }
    routes_.push_back(r);
    previous = winner;
  }
  last_route_ = &routes_.front();
  other_route_ = &routes_.front();
  routes_stale_ = false;
}

const Machine::Route& Machine::FindRoute(std::uint32_t phys) {
  const auto it = std::upper_bound(routes_.begin(), routes_.end(), std::uint64_t{phys},
                                   [](std::uint64_t p, const Route& r) { return p < r.lo; });
  other_route_ = last_route_;
  last_route_ = &*(it - 1);  // the first route starts at 0
  return *last_route_;
}

std::uint32_t Machine::MemRead(std::uint32_t phys, unsigned width) {
  clock_.Advance(Costs.window_access);
  return MemReadAt(RouteOf(phys), phys, width);
}

std::uint32_t Machine::MemReadAt(const Route& route, std::uint32_t phys, unsigned width) {
  const std::uint32_t none = AllOnes(width);
  const std::uint32_t off = phys - route.range.base;
  std::uint32_t v = none;
  if (route.adapter != nullptr) {
    v = route.adapter->RangeRead(route.range.region, off, width) & none;
  } else if (route.fn != nullptr) {
    v = route.fn->RangeRead(route.range.region, off, width) & none;
  }
  // Untraced, nothing is left to do after the function's answer.
  if (Tracing(common::TraceKind::MemRead)) [[unlikely]] {
    TraceMemAccess(common::TraceKind::MemRead, route.range.region, phys, width, v);
  }
  return v;
}

// The adapter's own entry points for the accesses a run makes most (ROM bytes,
// whole registers) are the very access RangeWrite makes, without its choice
// of region and width.
void Machine::MemWrite(std::uint32_t phys, unsigned width, std::uint32_t v) {
  clock_.Advance(Costs.window_access);
  const Route& route = RouteOf(phys);
  const std::uint32_t off = phys - route.range.base;
  if (route.adapter != nullptr && width == 1 && route.range.region == Region::Rom) {
    route.adapter->WriteRom8(off, static_cast<std::uint8_t>(v));
  } else if (route.adapter != nullptr && width == 4 && route.range.region == Region::Registers && (off & 3u) == 0) {
    route.adapter->WriteRegister32(off, v);
  } else if (route.fn != nullptr) {
    route.fn->RangeWrite(route.range.region, off, width, v);
  }
  if (Tracing(common::TraceKind::MemWrite)) [[unlikely]] {
    TraceMemAccess(common::TraceKind::MemWrite, route.range.region, phys, width, v);
  }
}

void Machine::TraceMemAccess(common::TraceKind kind, Region region, std::uint32_t phys, unsigned width,
                             std::uint32_t v) {
  trace_->Access(clock_.now(), common::TraceKindName(kind), RegionName(region), phys, width, v);
}

// Most reads of a run are byte reads of a ROM window whose part answers from
// its array (or, serial, a status poll): untraced, those take the adapter's
// quick answer (the same byte, time and counts) and skip the part's general
// path. Every other byte of a ROM window is the adapter's ROM read.
std::uint8_t Machine::MemRead8(std::uint32_t phys) {
  clock_.Advance(Costs.window_access);
  const Route& route = RouteOf(phys);
  if (route.rom == nullptr) return static_cast<std::uint8_t>(MemReadAt(route, phys, 1));
  const std::uint32_t off = phys - route.range.base;
  std::uint8_t v = 0;
  if (!Tracing(common::TraceKind::MemRead)) [[likely]] {
    if (route.rom->QuickRomRead(off, v)) [[likely]] return v;
    return route.rom->ReadRom8(off);
  }
  v = route.rom->ReadRom8(off);
  TraceMemAccess(common::TraceKind::MemRead, Region::Rom, phys, 1, v);
  return v;
}
std::uint32_t Machine::MemRead32(std::uint32_t phys) { return MemRead(phys, 4); }

// A run of byte reads: untraced, each stretch of them that a ROM window's part
// answers from its array is taken by the adapter in one go (the same bytes,
// times and counts); every other read is MemRead8's.
std::uint32_t Machine::ReadBytes(std::uint32_t phys, std::uint32_t n, std::uint8_t* out, const std::uint8_t* want) {
  std::uint32_t k = 0;
  while (k < n) {
    const std::uint32_t at = phys + k;
    if (!Tracing(common::TraceKind::MemRead)) {
      const Route& route = RouteOf(at);
      if (route.rom != nullptr) {
        const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(n - k, route.lo + route.span - at));
        bool differed = false;
        const std::uint32_t made = route.rom->QuickRomReads(at - route.range.base, run, Costs.window_access,
                                                            out != nullptr ? out + k : nullptr,
                                                            want != nullptr ? want + k : nullptr, differed);
        k += made;
        if (differed) return k - 1;
        if (made > 0) continue;
      }
    }
    const std::uint8_t v = MemRead8(at);
    if (out != nullptr) out[k] = v;
    ++k;
    if (want != nullptr && v != want[k - 1]) return k - 1;
  }
  return k;
}

void Machine::MemReadBytes(std::uint32_t phys, std::uint32_t n, std::uint8_t* out) { (void)ReadBytes(phys, n, out, nullptr); }

std::uint32_t Machine::MemMatchBytes(std::uint32_t phys, std::uint32_t n, const std::uint8_t* want) {
  return ReadBytes(phys, n, nullptr, want);
}
void Machine::MemWrite8(std::uint32_t phys, std::uint8_t value) { MemWrite(phys, 1, value); }
void Machine::MemWrite32(std::uint32_t phys, std::uint32_t value) { MemWrite(phys, 4, value); }

// ---------------------------------------------------------------- I/O
std::uint32_t Machine::PortRead32(std::uint16_t port) {
  clock_.Advance(Costs.io_port);
  std::uint32_t v = 0xFFFFFFFFu;
  for (PciFunction* fn : decoders_) {
    std::uint32_t got = 0;
    if (fn->IoRead32(port, got)) {
      v = got;
      break;
    }
  }
  if (Tracing(common::TraceKind::IoRead)) {
    char t[16], h[16];
    Trace(common::TraceKind::IoRead, common::HexOfWidthTo(t, port, 2), "4", common::HexOfWidthTo(h, v, 4));
  }
  return v;
}

void Machine::PortWrite8(std::uint16_t port, std::uint8_t v) {
  clock_.Advance(Costs.io_port);
  if (Tracing(common::TraceKind::IoWrite)) {
    char t[16], h[16];
    Trace(common::TraceKind::IoWrite, common::HexOfWidthTo(t, port, 2), "1", common::HexOfWidthTo(h, v, 1));
  }
  if (port == KeyboardController && v == PulseReset) {
    ++stats_.reset_pulses;
    if (config_.restart == RestartKind::Resets) {
      Trace(common::TraceKind::Reset, "", "", "keyboard-controller");
      throw MachineReset{};
    }
  }
}

// ---------------------------------------------------------------- time and keyboard
const DosDateTime& Machine::TimeOfDay() {
  const Nanos now = clock_.now();
  if (now >= next_tick_at_ || now < tick_at_) {
    tick_ = TicksIn(now);
    tick_at_ = TickStart(tick_);
    next_tick_at_ = TickStart(tick_ + 1);
    tick_time_ = DosTimeAfterTicks(config_.start, tick_);
  }
  return tick_time_;
}

// A DOS-clock wait reads the time of day until it has moved on far enough.
// Reading the same time again changes nothing the wait decides on (the time
// it compares is the same, and a step of 0 is no step), so the wait keeps
// reading until the tick changes. This call is one of those reads: instead of
// returning to the wait for each of them, the machine makes them here, one
// time-call cost each, writing each one's trace line, and returns the first
// time of the next tick, at exactly the virtual time the read showing it
// would have ended. When the next tick lies past the power-loss time or the
// machine's limit, nothing is stepped over: the reads go one by one and the
// run ends where it would.
const DosDateTime& Machine::StepToNextTick() {
  const Nanos now = clock_.now();
  const Nanos cost = Costs.time_call;
  const std::uint64_t reads = (next_tick_at_ - now + cost - 1) / cost;  // this one and the same-tick ones after it
  const Nanos at = now + reads * cost;
  if (at >= clock_.power_loss_at() || at > clock_.limit()) return tick_time_;
  if (Tracing(common::TraceKind::Time)) {
    char buf[32];
    trace_->Repeat(now, cost, reads, common::TraceKindName(common::TraceKind::Time), "", "", TimeText(buf, tick_time_));
  }
  clock_.Advance(reads * cost);
  return TimeOfDay();
}

hw::DosTime Machine::GetTime() {
  clock_.Advance(Costs.time_call);
  const DosDateTime* t = &TimeOfDay();
  if (in_dos_wait_) {
    if (wait_tick_valid_ && wait_tick_ == tick_) t = &StepToNextTick();
    wait_tick_valid_ = true;
    wait_tick_ = tick_;
  }
  if (Tracing(common::TraceKind::Time)) {
    char buf[32];
    Trace(common::TraceKind::Time, "", "", TimeText(buf, *t));
  }
  return hw::DosTime{t->hours, t->minutes, t->seconds, t->hundredths};
}

hw::DosDate Machine::GetDate() {
  clock_.Advance(Costs.time_call);
  const DosDateTime& t = TimeOfDay();
  if (Tracing(common::TraceKind::Date)) {
    char buf[32];
    Trace(common::TraceKind::Date, "", "", DateText(buf, t));
  }
  return hw::DosDate{t.year, t.month, t.day};
}

void Machine::WaitMs(std::uint32_t ms) {
  if (config_.clock == ClockKind::Dos) {
    // The time calls of this wait may be stepped over (StepToNextTick).
    struct InWait {
      Machine& m;
      explicit InWait(Machine& machine) : m(machine) {
        m.in_dos_wait_ = true;
        m.wait_tick_valid_ = false;
      }
      ~InWait() { m.in_dos_wait_ = false; }
      InWait(const InWait&) = delete;
      InWait& operator=(const InWait&) = delete;
    } in_wait(*this);
    dos_clock_.WaitMs(ms);
  } else {
    clock_.Advance(Nanos{ms} * Ms);
  }
  if (Tracing(common::TraceKind::WaitMs)) {
    char digits[24];
    Trace(common::TraceKind::WaitMs, "", "", common::DecimalTo(digits, ms));
  }
}

// A DOS-clock reading is worked out by the DOS clock from the date and the
// time its calls return, and from what it kept of the reading before (the
// time of day, the date's day count). When every call of the last reading
// showed one tick, that reading left the clock holding that tick's date and
// time; a reading whose calls show the same tick again gets the same answers
// and so returns the same value (the time has not gone backwards, so no date
// is read again) and leaves the clock as it was. Such a reading is made here
// as its two calls' cost on the clock alone, one call after the other (a
// power loss or the limit falls exactly where it would), when no trace wants
// the calls' lines.
bool Machine::RepeatReading(std::uint32_t& value) {
  constexpr common::TraceKinds calls = common::KindBit(common::TraceKind::Time) | common::KindBit(common::TraceKind::Date);
  const Nanos now = clock_.now();
  if (now < reading_from_ || now >= reading_until_ || (trace_kinds_ & calls) != 0 || in_dos_wait_) return false;
  clock_.Advance(Costs.time_call);  // the date
  clock_.Advance(Costs.time_call);  // the time of day
  value = reading_value_;
  return true;
}

std::uint32_t Machine::ClockMs() {
  std::uint32_t v = 0;
  if (config_.clock == ClockKind::Dos) {
    if (!RepeatReading(v)) {
      const Nanos first_call_ends = clock_.now() + Costs.time_call;
      v = dos_clock_.ClockMs();
      // The time-of-day cache holds the tick of the reading's last call; the
      // time only goes forward, so all of them showed it when the first did.
      // A reading's calls end one and two calls' time after it starts.
      reading_from_ = tick_at_ - std::min(tick_at_, Costs.time_call);
      reading_until_ = first_call_ends >= tick_at_ && next_tick_at_ >= 2 * Costs.time_call ? next_tick_at_ - 2 * Costs.time_call : 0;
      reading_value_ = v;
    }
  } else {
    clock_.Advance(Costs.time_call);
    const Nanos ms = (clock_.now() - run_start_) / Ms;
    v = ms >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
  }
  if (Tracing(common::TraceKind::ClockMs)) {
    char digits[24];
    Trace(common::TraceKind::ClockMs, "", "", common::DecimalTo(digits, v));
  }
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
  Trace(common::TraceKind::Key, "", "", key ? "1" : "0");
  return key;
}

void Machine::Restart() {
  ++stats_.restarts;
  Trace(common::TraceKind::Restart, "", "", config_.restart == RestartKind::Resets ? "resets" : "returns");
  if (config_.restart == RestartKind::Resets) throw MachineReset{};
  // The video BIOS vector did not reset the machine: pulse the reset line.
  PortWrite8(KeyboardController, PulseReset);
}

bool Machine::WriteRecord(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  clock_.Advance(Costs.record_write);  // durable only once the write is through
  // A disk that ignores fsync acknowledges at once; nothing reaches the
  // platter (or the --state directory) before the run ends.
  const bool durable = config_.disk == DiskKind::Durable;
  if (durable && record_durability_ && !record_durability_(name, &bytes)) return false;
  KeepFlushedRecords();
  records_[name] = bytes;
  return true;
}

bool Machine::ReadRecord(const std::string& name, std::vector<std::uint8_t>& bytes) {
  clock_.Advance(Costs.record_read);
  const auto it = records_.find(name);
  if (it == records_.end()) return false;
  bytes = it->second;
  return true;
}

bool Machine::RemoveRecord(const std::string& name) {
  clock_.Advance(Costs.record_remove);
  const bool durable = config_.disk == DiskKind::Durable;
  if (durable && record_durability_ && records_.count(name) != 0 && !record_durability_(name, nullptr)) return false;
  KeepFlushedRecords();
  records_.erase(name);
  return true;
}

void Machine::KeepFlushedRecords() {
  if (config_.disk != DiskKind::IgnoresFsync || unflushed_) return;
  flushed_records_ = records_;
  unflushed_ = true;
}

void Machine::LosePower() {
  for (const auto& a : adapters_) a->LosePower();
  // A disk that ignores fsync loses every change since the store was last
  // as it is on the platter: here, since the run began.
  if (unflushed_) records_ = std::move(flushed_records_);
  flushed_records_.clear();
  unflushed_ = false;
}

std::vector<std::string> Machine::RecordNames() {
  clock_.Advance(Costs.record_read);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : records_) names.push_back(name);
  return names;
}

}  // namespace bbflash::sim
