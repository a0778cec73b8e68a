/*
 * Gives the updater its hardware on Linux: PCI configuration access through sysfs config files,
 * memory windows mapped from sysfs resource files or /dev/mem, I/O ports through resource files,
 * plus time, key polling and restart. Start scans the PCI functions once. It keeps those of the
 * adapter maker, or those admitted for tests, each with a snapshot of its configuration header,
 * and every later write or mapping is judged against them, the whitelist rules and, when writing,
 * a written ROM backup. HoldDriversOff records the original BARs, command word and driver_override
 * in a record file before setting each override to "none". RestoreConfig puts the snapshots back,
 * even from signal handlers, and ForgetHeldConfig drops the record only after a whole restore.
 * PutBackLeftovers and DescribeLeftovers deal with a record that a killed run left.
 */
#include "platform/linux/linux_port.h"
#include "platform/linux/record_store.h"
#include "platform/linux/held_config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/linux/signal_guard.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/whitelist.h"
#include "common/text.h"

namespace bbflash::linuxport {
namespace {

// Mapping offsets and lengths are rounded to this size.
constexpr std::uint64_t PageSize = 4096;
// These are the standard PCI configuration offsets: 0x30 is the expansion ROM BAR, 0x10 is BAR 0,
// 0x04 is the command register, and bit 1 of the command register enables memory space decoding.
constexpr std::uint8_t RomOffset = 0x30;
constexpr std::uint8_t Bar0Offset = 0x10;
constexpr std::uint8_t CommandOffset = 0x04;
constexpr std::uint16_t MemorySpaceBit = 0x0002;
// Each KeyWaiting call on a terminal waits at most this long for input.
constexpr int KeyPollMs = 10;

// With 4096-byte pages, 0x1234 floors to 0x1000 and ceils to 0x2000, while 0x2000 stays 0x2000
// both ways.
std::uint64_t PageFloor(std::uint64_t v) { return v & ~(PageSize - 1); }
std::uint64_t PageCeil(std::uint64_t v) { return (v + PageSize - 1) & ~(PageSize - 1); }

std::string TraceFunction(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  char buf[32];
  // The device is devfn >> 3 and the function is its low three bits: bus 1, devfn 0x08, offset
  // 0x10 gives "01:01.0+0x10".
  std::snprintf(buf, sizeof buf, "%02X:%02X.%u+0x%02X", bus, devfn >> 3, devfn & 7u, off);
  return buf;
}

// Takes either sign, since the Os calls return a negative errno while Mmap reports a positive one
// through err.
std::string ErrorText(int err) { return std::strerror(err < 0 ? -err : err); }

// Where a window's accesses go: its mapping's address. In the test build whose
// windows reach a bus (the Os's MappedMemory), the bus address is that address.
#if defined(BBFLASH_MMIO_WINDOWS)
const volatile std::uint8_t* WindowBase(const hw::Window& window) { return window.access().base(); }
#else
// The BusAccess windows that MapFile builds carry m.window's address as their bus address. Turning
// it back into a pointer therefore finds the Mapping in UnmapPhysical and MappedLength.
const volatile std::uint8_t* WindowBase(const hw::Window& window) {
  return reinterpret_cast<const volatile std::uint8_t*>(std::uintptr_t{window.access().phys_base()});
}
#endif

}  // namespace

// Tells every window access to the trace, labelled with its mapping's region.
class LinuxPort::Tracer final : public hw::WindowObserver {
 public:
  // The tracer exists only when tracing is on. MapFile hands it to MMIO windows so that each of
  // their accesses reaches TraceWindow.
  explicit Tracer(LinuxPort& port) : port_(port) {}
  void WindowRead(std::uint32_t phys, unsigned width, std::uint32_t value) override {
    port_.TraceWindow("mem-read", phys, width, value);
  }
  void WindowWrite(std::uint32_t phys, unsigned width, std::uint32_t value) override {
    port_.TraceWindow("mem-write", phys, width, value);
  }

 private:
  LinuxPort& port_;
};

LinuxPort::LinuxPort(Os& os, PortOptions options) : os_(os), options_(std::move(options)) {
  // ClockMs and every trace timestamp count from this moment.
  start_ns_ = os_.MonotonicNs();
  if (options_.trace != nullptr) tracer_ = std::make_unique<Tracer>(*this);
}

LinuxPort::~LinuxPort() {
  // The configuration and terminal are put back before anything is unmapped, because RestoreConfig
  // writes saved registers through the mappings.
  RestoreConfig();
  RestoreTerminal();
  for (Mapping& m : mappings_) {
    (void)os_.Munmap(m.reservation, m.reserved);
    if (m.fd >= 0) (void)os_.Close(m.fd);
  }
  for (AdapterFunction& f : adapters_) {
    if (f.config_fd >= 0) (void)os_.Close(f.config_fd);
    if (f.override_fd >= 0) (void)os_.Close(f.override_fd);
  }
  for (const auto& [key, fd] : read_fds_) {
    if (fd >= 0) (void)os_.Close(fd);
  }
}

void LinuxPort::Start() {
  std::vector<std::string> names;
  // When the directory cannot be listed, adapters_ stays empty, and every later write or mapping
  // is refused as lying outside any adapter.
  if (os_.ListDir(PciDevicesDir, names) != 0) return;
  // Sorted by name, so adapters_, the restore, its reports and the record all follow the same
  // order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const auto where = ScannedFunction(name);
    if (!where) continue;
    AdapterFunction f;
    f.bus = where->first;
    f.devfn = where->second;
    f.name = name;
    f.dir = std::string(PciDevicesDir) + "/" + name;
    // Every function is looked at read-only; only the maker's are opened for writing.
    int fd = os_.Open(f.dir + "/config", O_RDONLY);
    if (fd < 0) continue;
    // The ID starts as 0xFFFF, so a short read cannot match the vendor. The got != 2 test rejects
    // it anyway.
    std::uint8_t id[2] = {0xFF, 0xFF};
    const long got = os_.Pread(fd, id, 2, 0);
    // The vendor ID is the little-endian word at offset 0.
    const bool admitted = (id[0] | id[1] << 8) == AdapterMakerVendorId ||
                          std::find(options_.admit_for_test.begin(), options_.admit_for_test.end(), name) !=
                              options_.admit_for_test.end();
    if (got != 2 || !admitted) {
      (void)os_.Close(fd);
      continue;
    }
    // Only a writing run reopens read-write, so a listing holds read-only descriptors alone. A
    // failed reopen leaves config_fd negative, and ConfigWrite then refuses that function.
    if (writing()) {
      (void)os_.Close(fd);
      fd = os_.Open(f.dir + "/config", O_RDWR);
    }
    f.config_fd = fd;
    std::string text;
    // When the resource file is unreadable, res stays default, so no BAR of this function matches
    // in MapPhysical or the port calls.
    if (ReadText(os_, f.dir + "/resource", text) == 0) f.res = ParseResources(text);
    // The header as found at start: RestoreConfig puts it back and HoldDriversOff records it.
    // Without a whole read, ConfigWrite refuses every write to the function.
    f.snapshot_valid = os_.Pread(fd, f.snapshot.data(), f.snapshot.size(), 0) == static_cast<long>(f.snapshot.size());
    adapters_.push_back(std::move(f));
  }
}

AdapterFunction* LinuxPort::Find(std::uint8_t bus, std::uint8_t devfn) {
  for (AdapterFunction& f : adapters_) {
    if (f.bus == bus && f.devfn == devfn) return &f;
  }
  return nullptr;
}

int LinuxPort::ConfigFd(std::uint8_t bus, std::uint8_t devfn) {
  if (AdapterFunction* f = Find(bus, devfn)) return f->config_fd;
  // The key is bus << 8 | devfn, so 01:00.0 gives 0x0100. A failed open is cached too, so it is
  // not retried, and ConfigRead then answers all ones.
  const std::uint32_t key = static_cast<std::uint32_t>(bus) << 8 | devfn;
  for (const auto& [k, fd] : read_fds_) {
    if (k == key) return fd;
  }
  // Any other function is only ever read.
  const int fd = os_.Open(std::string(PciDevicesDir) + "/" + FunctionName(bus, devfn) + "/config", O_RDONLY);
  read_fds_.emplace_back(key, fd);
  return fd;
}

std::uint32_t LinuxPort::ConfigRead(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, unsigned width) {
  // Aligned down to the width: offset 0x13 at width 4 gives 0x10, and offset 0x05 at width 2 gives
  // 0x04.
  off = static_cast<std::uint8_t>(off & ~(width - 1));
  // Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is spelled out because shifting 1u by 32
  // is undefined.
  const std::uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  std::uint32_t value = ones;
  const int fd = ConfigFd(bus, devfn);
  if (fd >= 0) {
    std::uint8_t b[4] = {};
    // One read of exactly the width at the aligned offset; a short one answers all ones.
    if (os_.Pread(fd, b, width, off) == static_cast<long>(width)) {
      value = 0;
      // Configuration space is little-endian, so byte i goes to bits 8i and up.
      for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    }
  }
  if (options_.trace != nullptr) {
    Trace("pci-read", TraceFunction(bus, devfn, off), std::to_string(width), common::HexOfWidth(value, width));
  }
  return value;
}

bool LinuxPort::CurrentConfig(const AdapterFunction& f, std::array<std::uint8_t, SnapshotBytes>& now) {
  // Returns false when there is no descriptor or the read falls short. Callers decide what an
  // unreadable header means.
  return f.config_fd >= 0 && os_.Pread(f.config_fd, now.data(), now.size(), 0) == static_cast<long>(now.size());
}

const std::vector<IomemEntry>& LinuxPort::Iomem() {
  // Read afresh for each decision: a driver may claim a range while we run.
  std::string text;
  // An unreadable /proc/iomem gives an empty list rather than the previous one.
  iomem_ = ReadText(os_, "/proc/iomem", text) == 0 ? ParseIomem(text) : std::vector<IomemEntry>{};
  iomem_read_ = true;
  return iomem_;
}

void LinuxPort::ConfigWrite(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, unsigned width,
                            std::uint32_t v) {
  // Aligned as in ConfigRead. The trace comes before any check, so refused writes appear in it
  // too.
  off = static_cast<std::uint8_t>(off & ~(width - 1));
  if (options_.trace != nullptr) {
    Trace("pci-write", TraceFunction(bus, devfn, off), std::to_string(width), common::HexOfWidth(v, width));
  }
  const std::string what = "the configuration write of " + common::HexOfWidth(v, width) + " to " +
                           common::HexNumber(off, 2) + " of " + FunctionName(bus, devfn);
  // Refuse returns void, so return Refuse(...) reports and ends the method.
  if (!writing()) return Refuse(what, "the listing writes nothing");
  AdapterFunction* f = Find(bus, devfn);
  if (f == nullptr) return Refuse(what, "only functions of the adapter maker found at start are written");
  // Without a snapshot the write could not be put back, so it is refused.
  if (f->config_fd < 0 || !f->snapshot_valid) {
    return Refuse(what, "its configuration file could not be opened for writing");
  }
  std::array<std::uint8_t, SnapshotBytes> now{};
  if (!CurrentConfig(*f, now)) return Refuse(what, "its configuration could not be read back");
  // The whitelist judges the write against the header as it is now, all adapters and a fresh
  // /proc/iomem, not against the snapshot.
  const WhitelistView view{*f, adapters_, Iomem(), now};
  if (auto why = ConfigWriteRule(view, off, width, v)) {
    // A refused write to BAR 0 or the ROM BAR marks the function. MapPhysical then refuses to map
    // BAR 0 as ordinary memory, since the ROM was not moved there.
    if (off == Bar0Offset) relocation_refused_.emplace_back(bus, devfn);
    if (off == RomOffset) relocation_refused_.emplace_back(bus, devfn);
    return Refuse(what, *why);
  }
  std::uint8_t b[4];
  for (unsigned i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  // Set before the write, so RestoreConfig compares and puts back the words even when the write
  // fails or goes through in part.
  f->written = true;
  const long put = os_.Pwrite(f->config_fd, b, width, off);
  if (put != static_cast<long>(width)) {
    // A failed write is only told. The caller gets no status from it.
    Refuse(what, put < 0 ? "the kernel refused it (" + ErrorText(static_cast<int>(put)) +
                               (put == -EPERM ? "; the kernel may be locked down)" : ")")
                         : "the kernel wrote " + std::to_string(put) + " of " + std::to_string(width) + " bytes");
  }
}

std::uint8_t LinuxPort::PciReadByte(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  return static_cast<std::uint8_t>(ConfigRead(bus, devfn, off, 1));
}
std::uint16_t LinuxPort::PciReadWord(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  return static_cast<std::uint16_t>(ConfigRead(bus, devfn, off, 2));
}
std::uint32_t LinuxPort::PciReadDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) {
  return ConfigRead(bus, devfn, off, 4);
}
void LinuxPort::PciWriteByte(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint8_t v) {
  ConfigWrite(bus, devfn, off, 1, v);
}
void LinuxPort::PciWriteWord(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint16_t v) {
  ConfigWrite(bus, devfn, off, 2, v);
}
void LinuxPort::PciWriteDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint32_t v) {
  ConfigWrite(bus, devfn, off, 4, v);
}

void RestoreReport::Append(const char* s) {
  while (*s != '\0' && length_ + 1 < sizeof text_) text_[length_++] = *s++;
  text_[length_] = '\0';
}

void RestoreReport::AppendHex(std::uint32_t v, int digits) {
  char buf[12] = "0x";
  // Digits go most significant first: v 0x1A4 with 4 digits gives "0x01A4".
  for (int i = 0; i < digits; ++i) buf[2 + i] = "0123456789ABCDEF"[(v >> (4 * (digits - 1 - i))) & 0xFu];
  buf[2 + digits] = '\0';
  Append(buf);
}

namespace {

// The things put back on one function, joined as "a, b and c".
struct PutBack {
  struct Item {
    const char* name = nullptr;  // null: a register at `offset`
    std::uint32_t offset = 0;
  };
  // Add drops any item past the array's end instead of growing it.
  std::array<Item, MaxSavedRegisters + 3> items{};
  std::size_t n = 0;
  bool registers_skipped = false;  // a fault in their window
  // At most the three configuration words and the driver_override can fail, which fits the four
  // slots.
  std::array<const char*, 4> failed{};  // what the kernel did not take
  std::size_t n_failed = 0;
  void Add(const char* name, std::uint32_t offset = 0) {
    if (n < items.size()) items[n++] = Item{name, offset};
  }
  void Fail(const char* name) {
    if (n_failed < failed.size()) failed[n_failed++] = name;
  }
  // Two failures on one function read "the ROM BAR and BAR 0 of 0000:01:00.0", after "; " when the
  // report already holds text.
  void TellFailed(RestoreReport& r, const std::string& function) const {
    if (n_failed == 0) return;
    if (!r.empty()) r.Append("; ");
    for (std::size_t i = 0; i < n_failed; ++i) {
      if (i > 0) r.Append(i + 1 == n_failed ? " and " : ", ");
      r.Append(failed[i]);
    }
    r.Append(" of ");
    r.Append(function.c_str());
  }
  // Registers are added before named words, so the "the register(s) " prefix comes at i == 0. Two
  // registers and BAR 0 read "the registers 0x0010, 0x0014 and BAR 0 of NAME". Only a skipped
  // window gives "nothing of NAME (not its registers…)".
  void Tell(RestoreReport& r, const std::string& function) const {
    if (n == 0 && !registers_skipped) return;
    if (!r.empty()) r.Append("; ");
    if (n == 0) r.Append("nothing");
    std::size_t registers = 0;
    for (std::size_t i = 0; i < n; ++i) registers += items[i].name == nullptr ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) r.Append(i + 1 == n ? " and " : ", ");
      if (items[i].name != nullptr) {
        r.Append(items[i].name);
        continue;
      }
      if (i == 0) r.Append(registers > 1 ? "the registers " : "the register ");
      r.AppendHex(items[i].offset, 4);
    }
    r.Append(" of ");
    r.Append(function.c_str());
    if (registers_skipped) r.Append(" (not its registers: the fault was in their window)");
  }
};

}  // namespace

// These accesses skip the tracer, so the saving and restoring of setup registers never enter the
// trace.
hw::Window LinuxPort::UntracedWindow(const Mapping& m) {
#if defined(BBFLASH_MMIO_WINDOWS)
  return hw::Window(hw::MmioAccess(m.window));
#else
  return hw::Window(hw::BusAccess(os_.MappedMemory(), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m.window))));
#endif
}

void LinuxPort::SaveSetupRegisters(Mapping& m) {
  m.saved_regs = 0;
  // Registers are saved only in a writing run, only when a setup list is given, and only for a
  // mapping tied to an adapter, which MapPhysical gives just the register BAR mapped at its start.
  if (!writing() || !options_.setup_registers || m.function >= adapters_.size()) return;
  const AdapterFunction& f = adapters_[m.function];
  if (!f.snapshot_valid) return;
  // The device ID is the word at offset 2 of the snapshot.
  const std::uint16_t device_id = ConfigWord(f.snapshot, 0x02);
  const hw::Window regs = UntracedWindow(m);
  for (const std::uint32_t offset : options_.setup_registers(device_id)) {
    // Offsets round down to a dword, so 0x106 gives 0x104. Offsets past the mapped device bytes,
    // offsets beyond the array's room and repeated offsets are skipped.
    const std::uint32_t reg = offset & ~3u;
    if (std::uint64_t{reg} + 4 > m.device || m.saved_regs == m.reg_offset.size()) continue;
    if (std::find(m.reg_offset.begin(), m.reg_offset.begin() + static_cast<std::ptrdiff_t>(m.saved_regs), reg) !=
        m.reg_offset.begin() + static_cast<std::ptrdiff_t>(m.saved_regs)) {
      continue;
    }
    m.reg_offset[m.saved_regs] = reg;
    m.reg_value[m.saved_regs] = regs.Read32(reg);
    ++m.saved_regs;
  }
}

void LinuxPort::RestoreConfig(RestoreReport* report, const void* fault_address, RestoreReport* lost) {
  // Called from signal handlers too: raw accesses from the snapshots, no allocation.
  bool whole = true;
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    AdapterFunction& f = adapters_[i];
    PutBack put;
    // The registers first, while memory decoding still reaches them; the
    // latest window first, so that the earliest reading is what stays.
    for (std::size_t k = mappings_.size(); k-- > 0;) {
      const Mapping& m = mappings_[k];
      if (m.function != i || m.saved_regs == 0) continue;
      const auto* at = static_cast<const std::uint8_t*>(fault_address);
      // A fault inside this window means touching it again may fault again, so its registers are
      // left and the report says so.
      if (at != nullptr && at >= m.reservation && at < m.reservation + m.reserved) {
        put.registers_skipped = true;
        continue;
      }
      const hw::Window regs = UntracedWindow(m);
      // Registers are walked from the last saved. Only those that now differ are written and
      // reported.
      for (std::size_t r = m.saved_regs; r-- > 0;) {
        if (regs.Read32(m.reg_offset[r]) == m.reg_value[r]) continue;
        regs.Write32(m.reg_offset[r], m.reg_value[r]);
        put.Add(nullptr, m.reg_offset[r]);
      }
    }
    if (f.written && f.config_fd >= 0 && f.snapshot_valid) {
      std::array<std::uint8_t, SnapshotBytes> now{};
      const bool have_now = CurrentConfig(f, now);
      const auto differs = [&](std::uint8_t off, std::size_t n) {
        // An unreadable current header counts as differing everywhere, so every snapshot word is
        // written back.
        return !have_now || std::memcmp(&now[off], &f.snapshot[off], n) != 0;
      };
      // The ROM decoder off and back first, then the frame buffer, then decoding.
      bool all = true;
      const auto word = [&](const char* what, std::uint8_t off, std::size_t n) {
        if (!differs(off, n)) return;
        if (os_.Pwrite(f.config_fd, &f.snapshot[off], n, off) == static_cast<long>(n)) {
          put.Add(what);
        } else {
          put.Fail(what);
          all = false;
        }
      };
      word("the ROM BAR", RomOffset, 4);
      word("BAR 0", Bar0Offset, 4);
      word("the command word", CommandOffset, 2);
      // Kept when a word stayed wrong: the next call tries again.
      f.written = !all;
      // A single word that stayed wrong on any adapter makes restored_whole_ false, which keeps
      // the record file.
      whole = whole && all;
    }
    // Drivers may bind again once the adapter is as it was.
    if (f.override_held) {
      static constexpr char Cleared[] = "\n";  // the kernel's way to clear it
      // Holds the saved name plus the newline the kernel expects, hence the extra byte.
      char was[sizeof f.override_was + 1];
      std::size_t n = f.override_was_length;
      std::memcpy(was, f.override_was.data(), n);
      was[n++] = '\n';
      const bool none_before = f.override_was_length == 0;
      // When no override was set before, only the newline is written, which clears it.
      const std::size_t length = none_before ? 1 : n;
      // override_held is cleared only when the write succeeds, so a later call tries again.
      if (os_.Pwrite(f.override_fd, none_before ? Cleared : was, length, 0) == static_cast<long>(length)) {
        f.override_held = false;
        put.Add("the driver_override");
      } else {
        put.Fail("the driver_override");
        whole = false;
      }
    }
    if (report != nullptr) put.Tell(*report, f.name);
    if (lost != nullptr) put.TellFailed(*lost, f.name);
  }
  // ForgetHeldConfig removes the record only when this is true.
  restored_whole_ = whole;
}

namespace {

// The kernel's boot_id, without the newline ("" where it cannot be read).
std::string BootId(Os& os) {
  std::string text;
  if (ReadText(os, BootIdPath, text) != 0) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The driver_override a function shows, without the newline ("" for none).
std::string OverrideNow(Os& os, const std::string& dir) {
  std::string text;
  // An unreadable file gives "?", not "", so it is not taken for "no override".
  if (ReadText(os, dir + "/driver_override", text) != 0) return "?";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  // "(null)" is the kernel's text for no override, and it maps to "".
  return text == "(null)" ? std::string() : text;
}

}  // namespace

std::optional<std::string> LinuxPort::HoldDriversOff() {
  // A listing run holds nothing and writes no record.
  if (!writing()) return std::nullopt;
  static constexpr char None[] = "none\n";
  const auto cannot = [&](const AdapterFunction& f, const std::string& why) {
    // Overrides already set to "none" earlier in this call are put back before the sentence is
    // returned.
    RestoreConfig();
    return "could not keep kernel drivers off the adapter at " + f.name + " while it is written: " + f.dir +
           "/driver_override " + why + ". Nothing was written.";
  };
  // What each one holds, first.
  for (AdapterFunction& f : adapters_) {
    if (f.override_held) continue;
    const std::string path = f.dir + "/driver_override";
    // The descriptor is opened once and kept for the restore. A failed open's negative errno is
    // kept for the message, and fd is reset to -1.
    if (f.override_fd < 0) f.override_fd = os_.Open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (f.override_fd < 0) {
      const int err = f.override_fd;
      f.override_fd = -1;
      return cannot(f, "cannot be opened (" + ErrorText(err) + ")");
    }
    // The kernel shows "(null)" when no override is set.
    char text[sizeof f.override_was + 1] = {};
    const long got = os_.Pread(f.override_fd, text, sizeof text, 0);
    if (got < 0) return cannot(f, "cannot be read (" + ErrorText(static_cast<int>(got)) + ")");
    std::size_t n = static_cast<std::size_t>(got);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\0')) --n;
    // A trimmed value that fills the whole buffer may have been cut off, so it is refused rather
    // than saved in part.
    if (n == sizeof text) return cannot(f, "holds a value longer than a driver's name");
    const std::string_view was(text, n);
    if (was == "(null)") n = 0;
    std::memcpy(f.override_was.data(), text, n);
    f.override_was_length = n;
  }
  // Written down before anything changes, so that a run killed from here on
  // leaves the next one what to put back.
  if (!options_.record_dir.empty() && !held_record_written_) {
    HeldConfig held;
    held.boot = BootId(os_);
    for (const AdapterFunction& f : adapters_) {
      // Functions without a valid snapshot are left out of the record.
      if (!f.snapshot_valid) continue;
      held.functions.push_back({f.name, ConfigDword(f.snapshot, RomOffset), ConfigDword(f.snapshot, Bar0Offset),
                      ConfigWord(f.snapshot, CommandOffset), std::string(f.override_was.data(), f.override_was_length)});
    }
    // At this point no override has been set yet, since the "none" writes come after, so failing
    // here changes nothing.
    if (!WriteRecordFile(os_, options_.record_dir, HeldConfigRecord, EncodeHeldConfig(held))) {
      return "could not write down in " + options_.record_dir + " what it is about to change on the adapters (" +
             HeldConfigRecord + ".rec), so a run cut short could not be put right. Nothing was written.";
    }
    // The record is written once per run. Later calls reuse it, because override_was keeps the
    // first values.
    held_record_written_ = true;
  }
  for (AdapterFunction& f : adapters_) {
    if (f.override_held) continue;
    // The write sends "none\n" without the terminating NUL.
    const long put = os_.Pwrite(f.override_fd, None, sizeof None - 1, 0);
    if (put != static_cast<long>(sizeof None - 1)) {
      return cannot(f, put < 0 ? "cannot be written (" + ErrorText(static_cast<int>(put)) + ")"
                               : std::string("took only part of \"none\""));
    }
    f.override_held = true;
  }
  return std::nullopt;
}

bool LinuxPort::ForgetHeldConfig() {
  // Returns true when this run has no record. Returns false, keeping the record for the next run,
  // when the last restore was not whole or the removal failed.
  if (!held_record_written_ || !restored_whole_) return !held_record_written_;
  if (!RemoveRecordFile(os_, options_.record_dir, HeldConfigRecord)) return false;
  held_record_written_ = false;
  return true;
}


std::optional<std::string> LinuxPort::DescribeLeftovers(const std::string& dir) {
  std::vector<std::uint8_t> bytes;
  // No record directory or no record means nothing to tell. This method only reads and reports,
  // and changes nothing.
  if (dir.empty() || !ReadRecordFile(os_, dir, HeldConfigRecord, bytes)) return std::nullopt;
  const auto held = DecodeHeldConfig(bytes);
  if (!held) return "bbflash: " + dir + "/" + HeldConfigRecord + ".rec cannot be read as what a run held: not used.";
  // A record from another boot describes adapters the firmware has since set up afresh, so it is
  // ignored.
  if (held->boot != BootId(os_)) return std::nullopt;  // left before the last restart
  std::string found;
  for (const HeldFunction& h : held->functions) {
    // Recorded functions are matched by name, so one no longer found at start, or whose header
    // cannot be read, is skipped.
    for (AdapterFunction& f : adapters_) {
      std::array<std::uint8_t, SnapshotBytes> now{};
      if (f.name != h.name || !CurrentConfig(f, now)) continue;
      const std::string d = HeldDifferences(h, FunctionNow{ConfigDword(now, RomOffset), ConfigDword(now, Bar0Offset),
                                                           ConfigWord(now, CommandOffset), OverrideNow(os_, f.dir)});
      if (!d.empty()) found += (found.empty() ? "" : "; ") + f.name + ": " + d;
    }
  }
  if (found.empty()) return std::nullopt;
  return "bbflash: a bbflash run that was cut short left the adapters as they must not stay (" + found +
         "): bbflash --backup puts them back.";
}

std::optional<std::string> LinuxPort::PutBackLeftovers(bool* whole) {
  *whole = true;
  std::vector<std::uint8_t> bytes;
  const std::string& dir = options_.record_dir;
  if (!writing() || dir.empty() || !ReadRecordFile(os_, dir, HeldConfigRecord, bytes)) return std::nullopt;
  const auto held = DecodeHeldConfig(bytes);
  if (!held) {
    *whole = false;
    return dir + "/" + HeldConfigRecord + ".rec cannot be read as what a run held, so what it held "
           "cannot be put back: remove it once the adapters are checked.";
  }
  if (held->boot != BootId(os_)) {
    // Left before the last restart: the firmware has set the adapters up afresh.
    (void)RemoveRecordFile(os_, dir, HeldConfigRecord);
    return std::nullopt;
  }
  std::string found;
  std::string failed;
  for (const HeldFunction& h : held->functions) {
    for (AdapterFunction& f : adapters_) {
      std::array<std::uint8_t, SnapshotBytes> now{};
      if (f.name != h.name || !CurrentConfig(f, now)) continue;
      const std::string override_now = OverrideNow(os_, f.dir);
      const std::string d = HeldDifferences(
          h, FunctionNow{ConfigDword(now, RomOffset), ConfigDword(now, Bar0Offset), ConfigWord(now, CommandOffset),
                         override_now});
      if (d.empty()) continue;
      found += (found.empty() ? "" : "; ") + f.name + ": " + d;
      // A word is written only when the recorded value differs from the current one, sent as
      // little-endian bytes of its width.
      const auto put = [&](const char* what, std::uint8_t off, std::uint32_t v, std::size_t n, std::uint32_t was) {
        if (v == was) return;
        std::uint8_t b[4];
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        if (os_.Pwrite(f.config_fd, b, n, off) != static_cast<long>(n)) {
          failed += (failed.empty() ? "" : ", ") + std::string(what) + " of " + f.name;
        }
      };
      // As RestoreConfig goes: the ROM decoder, the frame buffer, decoding.
      put("the ROM BAR", RomOffset, h.rom_bar, 4, ConfigDword(now, RomOffset));
      put("BAR 0", Bar0Offset, h.bar0, 4, ConfigDword(now, Bar0Offset));
      put("the command word", CommandOffset, h.command, 2, ConfigWord(now, CommandOffset));
      if (override_now != h.driver_override) {
        const std::string value = h.driver_override + "\n";  // "\n" alone clears it
        // Uses the descriptor HoldDriversOff kept when there is one. Otherwise a temporary
        // descriptor is opened and closed right after.
        const int fd = f.override_fd >= 0 ? f.override_fd : os_.Open(f.dir + "/driver_override", O_RDWR | O_NOFOLLOW | O_NONBLOCK);
        const bool ok = fd >= 0 && os_.Pwrite(fd, value.data(), value.size(), 0) == static_cast<long>(value.size());
        if (fd >= 0 && fd != f.override_fd) (void)os_.Close(fd);
        if (!ok) failed += (failed.empty() ? "" : ", ") + std::string("the driver_override of ") + f.name;
      }
      // The configuration as found is what this run puts back at its end.
      f.snapshot_valid = os_.Pread(f.config_fd, f.snapshot.data(), f.snapshot.size(), 0) ==
                         static_cast<long>(f.snapshot.size());
    }
  }
  // Any failure keeps the record for the next run and stops this one before it writes.
  if (!failed.empty()) {
    *whole = false;
    return "a bbflash run that was cut short left " + found + "; could not put back " + failed +
           ": nothing was written.";
  }
  (void)RemoveRecordFile(os_, dir, HeldConfigRecord);
  if (found.empty()) return std::nullopt;
  return "a bbflash run that was cut short left " + found + ": put back.";
}

// While a backup is in progress, MapPhysical maps a function's memory before backed_up is set, so
// that the ROM can be read for its own backup.
void LinuxPort::BeginBackup() { in_backup_ = true; }
void LinuxPort::EndBackup() { in_backup_ = false; }
void LinuxPort::MarkBackedUp(std::uint8_t bus, std::uint8_t devfn) {
  if (AdapterFunction* f = Find(bus, devfn)) f->backed_up = true;
}

// For file_offset 0x12345 the page is 0x12000 and in_page is 0x345. The reservation spans
// PageCeil(0x345 + WindowSize), and the device part spans PageCeil(0x345 + device_bytes), capped
// at the reservation.
hw::Window LinuxPort::MapFile(const std::string& path, std::uint64_t file_offset, std::uint64_t device_bytes,
                              std::uint32_t phys, const char* region, bool sync, std::size_t function) {
  const std::string what = "the mapping of " + common::HexNumber(phys, 8);
  // O_SYNC is asked for on /dev/mem, where the ROM is to be mapped uncached.
  const int flags = (writing() ? O_RDWR : O_RDONLY) | (sync ? O_SYNC : 0);
  const int fd = os_.Open(path, flags);
  if (fd < 0) {
    Refuse(what, "opening " + path + " failed (" + ErrorText(fd) + (fd == -EPERM ? "; the kernel may be locked down)" : ")"));
    return {};
  }
  const std::uint64_t in_page = file_offset - PageFloor(file_offset);
  const std::size_t reserved = PageCeil(in_page + hw::WindowSize);
  const std::size_t device = std::min<std::uint64_t>(PageCeil(in_page + device_bytes), reserved);
  int err = 0;
  // The whole window first as a PROT_NONE guard, then the device memory over its start.
  void* guard = os_.Mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0, &err);
  if (guard == nullptr) {
    (void)os_.Close(fd);
    Refuse(what, "no address space for the window (" + ErrorText(err) + ")");
    return {};
  }
  const int prot = writing() ? PROT_READ | PROT_WRITE : PROT_READ;
  // MAP_FIXED puts the device pages over the start of the guard. Any access past them lands in
  // PROT_NONE pages and faults, and RestoreConfig recognises such a fault address by the
  // reservation.
  void* dev = os_.Mmap(guard, device, prot, MAP_SHARED | MAP_FIXED, fd,
                       static_cast<std::int64_t>(PageFloor(file_offset)), &err);
  if (dev == nullptr) {
    (void)os_.Munmap(guard, reserved);
    (void)os_.Close(fd);
    Refuse(what, "the kernel refused to map " + path + " (" + ErrorText(err) +
                     (err == EPERM ? "; the kernel may be locked down)"
                      : err == EINVAL ? "; a driver may have claimed it)" : ")"));
    return {};
  }
  Mapping m;
  m.reservation = static_cast<std::uint8_t*>(guard);
  m.reserved = reserved;
  m.window = m.reservation + in_page;
  // The bytes of the device inside the window, not rounded to pages. MappedLength returns this,
  // and SaveSetupRegisters and TraceWindow use it as the bound.
  m.device = static_cast<std::size_t>(std::min<std::uint64_t>(device_bytes, hw::WindowSize));
  m.phys = phys;
  m.fd = fd;
  m.region = region;
  m.function = function;
  // Registers are saved before the window is handed out, so they hold the values as found.
  SaveSetupRegisters(m);
  mappings_.push_back(m);
  if (options_.trace != nullptr) Trace("map", common::HexNumber(phys), common::HexNumber(hw::WindowSize), common::HexNumber(phys));
#if defined(BBFLASH_MMIO_WINDOWS)
  return hw::Window(hw::MmioAccess(m.window, tracer_.get(), phys));
#else
  return hw::Window(hw::BusAccess(os_.MappedMemory(), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m.window))));
#endif
}

hw::Window LinuxPort::MapPhysical(std::uint32_t phys_in) {
  // The address is aligned down to 16 bytes: 0xE000000C becomes 0xE0000000.
  const std::uint32_t phys = phys_in & ~0xFu;
  const std::string what = "the mapping of " + common::HexNumber(phys, 8);
  const auto fail = [&](const std::string& why) {
    Refuse(what, why);
    if (options_.trace != nullptr) Trace("map", common::HexNumber(phys), common::HexNumber(hw::WindowSize), "fail");
    return hw::Window{};
  };
  // A map the kernel refused (MapFile told why) is traced as failed too.
  const auto traced = [&](hw::Window w) {
    if (!w.valid() && options_.trace != nullptr) Trace("map", common::HexNumber(phys), common::HexNumber(hw::WindowSize), "fail");
    return w;
  };

  for (AdapterFunction& f : adapters_) {
    std::array<std::uint8_t, SnapshotBytes> now{};
    const bool have_now = CurrentConfig(f, now);
    // An unreadable header counts as the ROM decoder being off.
    const std::uint32_t rom_now = have_now ? ConfigDword(now, RomOffset) : 0;
    const bool rom_on = (rom_now & RomEnable) != 0;
    const std::uint64_t rom_start = rom_now & RomAddressMask;
    const std::uint64_t rom_end = rom_start + RomSizeOf(f) - 1;

    // A memory BAR of the function, as the kernel records it.
    for (int i = 0; i < 6; ++i) {
      const KernelResource& r = f.res[static_cast<std::size_t>(i)];
      // The first memory BAR of the first adapter that contains the address decides how it is
      // mapped.
      if (!r.present() || !r.is_mem() || phys < r.start || phys > r.end) continue;
      const bool rom_here = rom_on && phys >= rom_start && phys <= rom_end;
      // A writing run maps an adapter's memory only once its ROM backup is written, except while
      // that backup is being made.
      if (writing() && !f.backed_up && !in_backup_) return fail("no backup of the ROM of " + f.name + " has been written");
      // This check is made only when the header could be read.
      if (!writing() && have_now && (ConfigWord(now, CommandOffset) & MemorySpaceBit) == 0) {
        return fail("memory decoding of " + f.name + " is off, and the listing switches nothing on");
      }
      // BAR 0 mapped where the ROM was to be moved after its relocation was refused would show the
      // frame buffer, so it is refused.
      if (i == 0 && !rom_here &&
          std::find(relocation_refused_.begin(), relocation_refused_.end(), std::make_pair(f.bus, f.devfn)) !=
              relocation_refused_.end()) {
        return fail("the ROM of " + f.name + " could not be moved onto BAR 0, so that address still shows the frame buffer");
      }
      // The region names label the trace: rom, fb for BAR 0, regs for BAR 2.
      const char* region = rom_here ? "rom" : i == 0 ? "fb" : i == 2 ? "regs" : "none";
      // The register block mapped at its start: the setup's registers are read as found.
      const bool regs = i == 2 && !rom_here && phys == r.start;
      // The offset into the resource file is phys - r.start, and the length runs to the end of the
      // BAR.
      return traced(MapFile(f.dir + "/resource" + std::to_string(i), phys - r.start, r.end - phys + 1, phys, region,
                            false, regs ? static_cast<std::size_t>(&f - adapters_.data()) : NoFunction));
    }

    // Its expansion ROM where the ROM BAR now decodes: /dev/mem, uncached.
    if (rom_on && phys >= rom_start && phys <= rom_end) {
      if (writing() && !f.backed_up && !in_backup_) return fail("no backup of the ROM of " + f.name + " has been written");
      const WhitelistView view{f, adapters_, Iomem(), now};
      // The mapping is capped at one window past phys, or at the ROM's end if that comes first.
      const std::uint64_t end = std::min<std::uint64_t>(rom_end, std::uint64_t{phys} + hw::WindowSize - 1);
      if (auto why = RomRangeRule(view, phys, end)) return fail(*why);
      return traced(MapFile("/dev/mem", phys, end - phys + 1, phys, "rom", true));
    }
  }
  return fail("it lies in no BAR of an adapter found at start, nor in an enabled ROM BAR of one");
}

void LinuxPort::UnmapPhysical(hw::Window window) {
  // Windows are matched by their mapping's address. A window that is not found is only traced.
  const volatile std::uint8_t* base = WindowBase(window);
  for (auto it = mappings_.begin(); it != mappings_.end(); ++it) {
    if (it->window != base) continue;
    if (options_.trace != nullptr) Trace("unmap", common::HexNumber(it->phys), "", "ok");
    (void)os_.Munmap(it->reservation, it->reserved);
    (void)os_.Close(it->fd);
    // The entry is erased after its munmap and close, so the destructor does not release it again.
    mappings_.erase(it);
    return;
  }
  if (options_.trace != nullptr) Trace("unmap", common::HexNumber(window.access().phys_base()), "", "not-mapped");
}

std::size_t LinuxPort::MappedLength(const hw::Window& window) const {
  for (const Mapping& m : mappings_) {
    if (m.window == WindowBase(window)) return m.device;
  }
  // A window that is not known gives 0.
  return 0;
}

std::uint32_t LinuxPort::PortRead32(std::uint16_t port) {
  std::uint32_t value = 0xFFFFFFFFu;
  const std::string what = "the port read at " + common::HexNumber(port, 4);
  bool inside = false;
  for (const AdapterFunction& f : adapters_) {
    for (int i = 0; i < 6 && !inside; ++i) {
      const KernelResource& r = f.res[static_cast<std::size_t>(i)];
      // All four bytes must lie in one I/O BAR: port + 3 must not pass r.end.
      if (!r.present() || !r.is_io() || port < r.start || std::uint64_t{port} + 3 > r.end) continue;
      inside = true;
      const std::string path = f.dir + "/resource" + std::to_string(i);
      const int fd = os_.Open(path, writing() ? O_RDWR : O_RDONLY);
      if (fd < 0) {
        Refuse(what, "opening " + path + " failed (" + ErrorText(fd) + ")");
        break;
      }
      std::uint8_t b[4];
      // The resource file is read at the port's offset inside the BAR. Any failure leaves the
      // all-ones value.
      const long got = os_.Pread(fd, b, 4, port - static_cast<std::int64_t>(r.start));
      (void)os_.Close(fd);
      if (got == 4) {
        value = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
      } else {
        Refuse(what, got < 0 ? "the kernel refused it (" + ErrorText(static_cast<int>(got)) + ")"
                             : "the kernel read " + std::to_string(got) + " of 4 bytes");
      }
    }
    if (inside) break;
  }
  if (!inside) Refuse(what, "the port lies outside the I/O BAR of every adapter found at start");
  if (options_.trace != nullptr) Trace("io-read", common::HexOfWidth(port, 2), "4", common::HexOfWidth(value, 4));
  return value;
}

void LinuxPort::PortWrite8(std::uint16_t port, std::uint8_t v) {
  if (options_.trace != nullptr) Trace("io-write", common::HexOfWidth(port, 2), "1", common::HexOfWidth(v, 1));
  const std::string what = "the port write of " + common::HexOfWidth(v, 1) + " to " + common::HexNumber(port, 4);
  if (!writing()) return Refuse(what, "the listing writes nothing");
  for (const AdapterFunction& f : adapters_) {
    for (int i = 0; i < 6; ++i) {
      const KernelResource& r = f.res[static_cast<std::size_t>(i)];
      // Only the one byte must lie inside the BAR. The first I/O BAR containing it takes the
      // write.
      if (!r.present() || !r.is_io() || port < r.start || port > r.end) continue;
      const std::string path = f.dir + "/resource" + std::to_string(i);
      const int fd = os_.Open(path, O_RDWR);
      if (fd < 0) return Refuse(what, "opening " + path + " failed (" + ErrorText(fd) + ")");
      const long put = os_.Pwrite(fd, &v, 1, port - static_cast<std::int64_t>(r.start));
      (void)os_.Close(fd);
      if (put != 1) {
        Refuse(what, put < 0 ? "the kernel refused it (" + ErrorText(static_cast<int>(put)) + ")"
                             : "the kernel wrote " + std::to_string(put) + " of 1 byte");
      }
      return;
    }
  }
  Refuse(what, "the port lies outside the I/O BAR of every adapter found at start");
}

int LinuxPort::PrivilegeLevel() { return preflight_passed_ ? 0 : 3; }

void LinuxPort::WaitMs(std::uint32_t ms) {
  if (options_.trace != nullptr) Trace("wait-ms", "", "", std::to_string(ms));
  if (ms == 0) return;
  // Sleep until the deadline on the monotonic clock; an early wake-up sleeps again.
  const std::uint64_t deadline = os_.MonotonicNs() + std::uint64_t{ms} * 1'000'000u;
  for (std::uint64_t now = os_.MonotonicNs(); now < deadline; now = os_.MonotonicNs()) os_.SleepNs(deadline - now);
}

std::uint32_t LinuxPort::ClockMs() {
  const std::uint64_t ms = (os_.MonotonicNs() - start_ns_) / 1'000'000u;
  // Clamped, so a long run reads 0xFFFFFFFF instead of wrapping.
  const std::uint32_t value = ms >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
  if (options_.trace != nullptr) Trace("clock-ms", "", "", std::to_string(value));
  return value;
}

bool LinuxPort::KeyWaiting() {
  bool key = false;
  if (restart_held_) {
    key = true;  // nothing follows the key: no restart comes
  } else if (!os_.IsTerminal(STDIN_FILENO)) {
    // Nobody can press a key: the wait ends at once, and what a pipe or a file
    // holds never counts as one.
    if (!told_not_a_terminal_ && options_.tell) {
      options_.tell("bbflash: standard input is not a terminal, so no key is waited for.");
    }
    told_not_a_terminal_ = true;
    key = true;
  } else {
    // The terminal is switched once, with its settings saved, to non-canonical mode without echo,
    // with VMIN and VTIME at 0. terminal_changed_ is set only when that took effect, so
    // RestoreTerminal acts only then.
    if (!terminal_changed_ && os_.GetTermios(STDIN_FILENO, saved_termios_) == 0) {
      termios raw = saved_termios_;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      terminal_changed_ = os_.SetTermios(STDIN_FILENO, raw) == 0;
    }
    // Each call waits at most KeyPollMs for input to become readable.
    key = os_.PollIn(STDIN_FILENO, KeyPollMs) > 0;
  }
  if (options_.trace != nullptr) Trace("key", "", "", key ? "1" : "0");
  return key;
}

void LinuxPort::RestoreTerminal() {
  if (!terminal_changed_) return;
  (void)os_.SetTermios(STDIN_FILENO, saved_termios_);
  terminal_changed_ = false;
}

void LinuxPort::Restart() {
  // The request is recorded even when the restart is held or not done.
  restart_requested_ = true;
  if (restart_held_) {
    if (options_.trace != nullptr) Trace("restart", "", "", "held");
    return;
  }
  if (!options_.reboot) {
    // Not ours to do without --reboot: the restart "comes back", as a failed one
    // does, and the run ends with the status the updater gives it.
    if (options_.trace != nullptr) Trace("restart", "", "", "returns");
    return;
  }
  if (options_.trace != nullptr) {
    Trace("restart", "", "", "resets");
    options_.trace->Persist();  // the file is synced with the rest just below
  }
  // The adapters and terminal are put back before anything can end the process.
  RestoreConfig();
  RestoreTerminal();
  // The adapter is put back: from here the shutdown's SIGTERM may end us.
  ReleaseHeldSignals();
  os_.Sync();
  // When systemctl succeeds, the wait lasts up to 120 × 0.5 s, which is 60 s. If the process still
  // lives, or systemctl failed, it syncs and calls reboot directly.
  if (os_.Run({"systemctl", "reboot"}) == 0) {
    // systemd takes the machine down from here; wait for it.
    for (int i = 0; i < 120; ++i) os_.SleepNs(500'000'000u);
  }
  os_.Sync();
  const int r = os_.Reboot();
  if (options_.tell) options_.tell("bbflash: the computer could not be restarted (" + ErrorText(r) + "): restart it yourself.");
}

void LinuxPort::TraceEnd(const std::string& how) {
  if (options_.trace != nullptr) Trace("end", "", "", how);
}

void LinuxPort::Refuse(const std::string& what, const std::string& why) {
  const std::string line = "bbflash: refused " + what + ": " + why + ".";
  // An identical line is told only once, so a loop of refused accesses gives one message.
  // refusals_ keeps each distinct line.
  if (std::find(refusals_.begin(), refusals_.end(), line) != refusals_.end()) return;
  refusals_.push_back(line);
  if (options_.tell) options_.tell(line);
}

void LinuxPort::Trace(const char* op, const std::string& target, const std::string& width, const std::string& value) {
  // options_.trace must be non-null here. Every caller checks it before calling.
  options_.trace->Line(os_.MonotonicNs() - start_ns_, op, target, width, value);
  // The lines go out only where a delay does no harm: never on a window access
  // or a clock reading, which a page load makes between its bytes.
  const std::string_view kind = op;
  if (kind != "mem-read" && kind != "mem-write" && kind != "clock-ms") options_.trace->Persist();
}

void LinuxPort::TraceWindow(const char* op, std::uint32_t phys, unsigned width, std::uint32_t value) {
  const char* region = "none";
  for (const Mapping& m : mappings_) {
    // The last mapping containing the address names the region. Writing phys - m.phys < m.device
    // avoids overflow at the top of the range.
    if (phys >= m.phys && phys - m.phys < m.device) region = m.region;
  }
  Trace(op, std::string(region) + ":" + common::HexNumber(phys, 8), std::to_string(width), common::HexOfWidth(value, width));
}

bool LinuxPort::WriteRecord(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  return WriteRecordFile(os_, options_.record_dir, name, bytes);
}

bool LinuxPort::ReadRecord(const std::string& name, std::vector<std::uint8_t>& bytes) {
  return ReadRecordFile(os_, options_.record_dir, name, bytes);
}

bool LinuxPort::RemoveRecord(const std::string& name) {
  // Without a record directory there is nothing to remove, which counts as success.
  return options_.record_dir.empty() || RemoveRecordFile(os_, options_.record_dir, name);
}

std::vector<std::string> LinuxPort::RecordNames() { return RecordFileNames(os_, options_.record_dir); }

}  // namespace bbflash::linuxport
