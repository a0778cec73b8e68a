#include "linux_twin/sim_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/display_adapter.h"
#include "sim/dos_time.h"
#include "sim/machine_costs.h"

namespace bbflash::twin {
namespace {

using sim::Nanos;

constexpr const char* DevicesDir = "/sys/bus/pci/devices";
constexpr std::uint64_t PageSize = 4096;
constexpr std::uint32_t FirstAddress = 0x10000000;  // where the simulated address space hands out mappings
constexpr std::uint32_t LastAddress = 0xF0000000;
constexpr std::uint64_t MemFlags = 0x00040200;   // IORESOURCE_MEM | IORESOURCE_SIZEALIGN
constexpr std::uint64_t IoFlags = 0x00040101;    // IORESOURCE_IO | IORESOURCE_SIZEALIGN
constexpr std::uint64_t RomFlags = 0x00046200;   // IORESOURCE_MEM | READONLY | CACHEABLE | SIZEALIGN
constexpr std::uint64_t ShadowFlags = 0x00046202;  // the same, IORESOURCE_ROM_SHADOW
constexpr std::uint64_t Ext4Magic = 0xEF53;
constexpr std::uint64_t TmpfsMagic = 0x01021994;

// What a system call costs in virtual time, beside what it does on the machine.
constexpr Nanos SyscallCost = 2 * sim::Us;
constexpr Nanos ClockReadCost = 50;  // a vDSO clock_gettime
constexpr Nanos FsyncFileCost = 12 * sim::Ms;
constexpr Nanos FsyncDirCost = 6 * sim::Ms;
constexpr Nanos MetadataCost = 40 * sim::Us;  // create, rename, unlink, mkdir
constexpr Nanos SyncCost = 50 * sim::Ms;

std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%" PRIx64, v);
  return b;
}

std::string FlagsText(int flags) {
  std::string s;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: s = "O_RDONLY"; break;
    case O_WRONLY: s = "O_WRONLY"; break;
    default: s = "O_RDWR"; break;
  }
  if ((flags & O_CREAT) != 0) s += "|O_CREAT";
  if ((flags & O_TRUNC) != 0) s += "|O_TRUNC";
  if ((flags & O_SYNC) == O_SYNC) s += "|O_SYNC";
  if ((flags & O_DIRECTORY) != 0) s += "|O_DIRECTORY";
  return s;
}

bool Writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

std::string Parent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}
std::string Leaf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::uint8_t> ReadWhole(const std::string& real) {
  std::vector<std::uint8_t> bytes;
  std::FILE* f = std::fopen(real.c_str(), "rb");
  if (f == nullptr) return bytes;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

// The file's permission bits now (0600 when it cannot be read).
unsigned ModeOf(const std::string& real) {
  struct stat st{};
  return ::stat(real.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0600u;
}

// The file as `bytes`, with exactly `mode` (whatever the umask).
void WriteWhole(const std::string& real, const std::vector<std::uint8_t>& bytes, unsigned mode) {
  const int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + real);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + real);
    }
    done += static_cast<std::size_t>(n);
  }
  (void)::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

bool Replay(sim::Machine& machine, const MachineAccess* entries, std::size_t count) {
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const MachineAccess& a = entries[i];
      const auto bus = static_cast<std::uint8_t>(a.where >> 8);
      const auto devfn = static_cast<std::uint8_t>(a.where);
      const auto off = static_cast<std::uint8_t>(a.addr);
      switch (a.op) {
        case MachineAccess::ConfigRead:
          if (a.width == 1) (void)machine.PciReadByte(bus, devfn, off);
          if (a.width == 2) (void)machine.PciReadWord(bus, devfn, off);
          if (a.width == 4) (void)machine.PciReadDword(bus, devfn, off);
          break;
        case MachineAccess::ConfigWrite:
          if (a.width == 1) machine.PciWriteByte(bus, devfn, off, static_cast<std::uint8_t>(a.value));
          if (a.width == 2) machine.PciWriteWord(bus, devfn, off, static_cast<std::uint16_t>(a.value));
          if (a.width == 4) machine.PciWriteDword(bus, devfn, off, static_cast<std::uint32_t>(a.value));
          break;
        case MachineAccess::MemRead:
          if (a.width == 1) (void)machine.MemRead8(a.addr);
          else (void)machine.MemRead32(a.addr);
          break;
        case MachineAccess::MemWrite:
          if (a.width == 1) machine.MemWrite8(a.addr, static_cast<std::uint8_t>(a.value));
          else machine.MemWrite32(a.addr, static_cast<std::uint32_t>(a.value));
          break;
        case MachineAccess::PortRead: (void)machine.PortRead32(a.where); break;
        case MachineAccess::PortWrite: machine.PortWrite8(a.where, static_cast<std::uint8_t>(a.value)); break;
        case MachineAccess::Advance: machine.clock().Advance(a.value); break;
      }
    }
  } catch (const sim::PowerLost&) {
    for (std::size_t i = 0; i < machine.adapter_count(); ++i) machine.adapter(i).LosePower();
    return true;
  }
  return false;
}

SimOs::SimOs(sim::Machine& machine, std::string files_root, KernelView view)
    : machine_(machine), root_(std::move(files_root)), view_(std::move(view)) {
  // The kernel's records, made at boot: the machine's configuration as it is now.
  const sim::MachineConfig& mc = machine_.config();
  for (const sim::PlainPciConfig& p : mc.pci) {
    Function f;
    f.bus = p.bus;
    f.devfn = static_cast<std::uint8_t>(p.device << 3 | p.function);
    fns_.push_back(f);
  }
  bool boot_found = false;
  for (std::size_t i = 0; i < machine_.adapter_count(); ++i) {
    const sim::DisplayAdapter& a = machine_.adapter(i);
    Function f;
    f.bus = a.config().bus;
    f.devfn = static_cast<std::uint8_t>(a.config().device << 3);
    f.adapter = true;
    f.vga = (a.config().class_code >> 8) == 0x0300;
    // The default VGA device: the first one found decoding I/O and memory.
    f.boot_vga = f.vga && !boot_found && (a.config_value(0x04) & 3u) == 3u;
    boot_found = boot_found || f.boot_vga;
    const std::uint32_t bar0 = a.config_value(0x10) & ~0xFu;
    const std::uint32_t bar1 = a.config_value(0x14) & ~0x3u;
    const std::uint32_t bar2 = a.config_value(0x18) & ~0xFu;
    if (bar0 != 0) f.res[0] = {bar0, std::uint64_t{bar0} + sim::FrameBufferSize - 1, MemFlags};
    if (bar1 != 0) f.res[1] = {bar1, std::uint64_t{bar1} + sim::IoPorts - 1, IoFlags};
    if (bar2 != 0) f.res[2] = {bar2, std::uint64_t{bar2} + sim::RegisterBlockSize - 1, MemFlags};
    const std::uint32_t rom = a.config_value(0x30) & ~(sim::RomWindowSize - 1);
    if (f.boot_vga && view_.boot_rom_shadow) {
      f.res[6] = {0xC0000, 0xDFFFF, ShadowFlags};
    } else if (rom != 0) {
      f.res[6] = {rom, std::uint64_t{rom} + sim::RomWindowSize - 1, RomFlags};
    }
    fns_.push_back(f);
  }
  std::sort(fns_.begin(), fns_.end(),
            [](const Function& a, const Function& b) { return (a.bus << 8 | a.devfn) < (b.bus << 8 | b.devfn); });
  for (Function& f : fns_) {
    char name[16];
    const bool domain1 =
        std::find(view_.domain1_buses.begin(), view_.domain1_buses.end(), f.bus) != view_.domain1_buses.end();
    std::snprintf(name, sizeof name, "%04x:%02x:%02x.%u", domain1 ? 1u : 0u, f.bus, f.devfn >> 3, f.devfn & 7u);
    f.name = name;
    if (const auto it = view_.drivers.find(f.name); it != view_.drivers.end()) f.driver = it->second;
  }

  // /proc/iomem: RAM and the firmware's areas, the PCI window with every
  // memory BAR (and recorded ROM) nested in it, and the claims the test adds.
  struct Line {
    std::uint64_t start, end;
    int depth;
    std::string name;
  };
  std::vector<Line> top = {{0x0, 0xFFF, 0, "Reserved"},          {0x1000, 0x9FBFF, 0, "System RAM"},
                           {0xF0000, 0xFFFFF, 0, "System ROM"},   {0x100000, 0x3FFFFFFF, 0, "System RAM"},
                           {0xC0000000, 0xFEBFFFFF, 0, "PCI Bus 0000:00"}, {0xFEC00000, 0xFEC003FF, 0, "IOAPIC 0"},
                           {0xFEE00000, 0xFEE00FFF, 0, "Local APIC"},     {0xFFFC0000, 0xFFFFFFFF, 0, "Reserved"}};
  if (view_.boot_rom_shadow) top.push_back({0xC0000, 0xDFFFF, 0, "Video ROM"});
  for (const std::string& claim : view_.iomem_claims) {
    std::uint64_t s = 0, e = 0;
    int used = 0;
    if (std::sscanf(claim.c_str(), "%" SCNx64 "-%" SCNx64 " : %n", &s, &e, &used) >= 2 && used > 0) {
      top.push_back({s, e, 0, claim.substr(static_cast<std::size_t>(used))});
    }
  }
  std::vector<Line> nested;
  for (const Function& f : fns_) {
    for (int i = 0; i < 7; ++i) {
      const Function::Res& r = f.res[i];
      if (!r.present() || !r.mem() || r.start < 0x100000) continue;
      nested.push_back({r.start, r.end, 1, f.name});
      if (!f.driver.empty() && i != 6) nested.push_back({r.start, r.end, 2, f.driver});
    }
  }
  std::sort(top.begin(), top.end(), [](const Line& a, const Line& b) { return a.start < b.start; });
  std::sort(nested.begin(), nested.end(), [](const Line& a, const Line& b) {
    return a.start != b.start ? a.start < b.start : a.depth < b.depth;
  });
  for (const Line& t : top) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%08" PRIx64 "-%08" PRIx64 " : %s\n", t.start, t.end, t.name.c_str());
    iomem_ += buf;
    if (t.name != "PCI Bus 0000:00") continue;
    for (const Line& n : nested) {
      std::snprintf(buf, sizeof buf, "%*s%08" PRIx64 "-%08" PRIx64 " : %s\n", 2 * n.depth, "", n.start, n.end,
                    n.name.c_str());
      iomem_ += buf;
    }
  }

  std::filesystem::create_directories(root_ + "/run");
  std::filesystem::create_directories(root_ + "/var/lib");
  ScanDurable();
}

SimOs::~SimOs() {
  for (auto& [fd, f] : files_) {
    if (f.real_fd >= 0) ::close(f.real_fd);
  }
}

// ------------------------------------------------------------------ the machine

void SimOs::Logged(const MachineAccess& a) {
  if (log_.entries == nullptr) return;
  if (*log_.count >= log_.capacity) throw std::runtime_error("the access log is full");
  log_.entries[(*log_.count)++] = a;
}

void SimOs::Wrote(std::uint32_t phys, bool mem) {
  ++machine_writes_;
  if (mlocked_ == 0) ++writes_unlocked_;
  if (!mem) return;
  bool rom = false;
  for (std::size_t i = 0; i < machine_.adapter_count(); ++i) {
    const sim::DisplayAdapter& a = machine_.adapter(i);
    rom = rom || (a.rom_enabled() && a.memory_enabled() && phys - a.rom_base() < sim::RomWindowSize);
  }
  if (!rom) return;
  sigset_t now;
  sigemptyset(&now);
  ::sigprocmask(SIG_BLOCK, nullptr, &now);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&now, s) == 0) {
      ++rom_writes_unblocked_;
      break;
    }
  }
}

void SimOs::PowerWent() {
  dead_ = true;
  for (std::size_t i = 0; i < machine_.adapter_count(); ++i) machine_.adapter(i).LosePower();
  CutFiles();
  std::error_code ec;
  std::filesystem::remove_all(KernelStateDir(root_), ec);
  if (power_lost_hook_) power_lost_hook_();
  throw PowerCut{};
}

void SimOs::LosePowerNow() {
  if (dead_) throw PowerCut{};
  machine_.clock().set_power_loss_at(machine_.clock().now());
  Charge(1);
  PowerWent();  // not reached: the charge ended it
}

void SimOs::Charge(Nanos ns) {
  if (dead_) return;
  Logged({MachineAccess::Advance, 0, 0, 0, ns});
  try {
    machine_.clock().Advance(ns);
  } catch (const sim::PowerLost&) {
    PowerWent();
  }
}

std::uint32_t SimOs::HwConfigRead(int fn, std::uint8_t off, unsigned width) {
  if (dead_) return 0xFFFFFFFFu;
  const Function& f = fns_[static_cast<std::size_t>(fn)];
  Logged({MachineAccess::ConfigRead, static_cast<std::uint8_t>(width), static_cast<std::uint16_t>(f.bus << 8 | f.devfn),
          off, 0});
  try {
    switch (width) {
      case 1: return machine_.PciReadByte(f.bus, f.devfn, off);
      case 2: return machine_.PciReadWord(f.bus, f.devfn, off);
      default: return machine_.PciReadDword(f.bus, f.devfn, off);
    }
  } catch (const sim::PowerLost&) {
    PowerWent();
  }
}

void SimOs::HwConfigWrite(int fn, std::uint8_t off, unsigned width, std::uint32_t v) {
  if (dead_) return;
  const Function& f = fns_[static_cast<std::size_t>(fn)];
  Logged({MachineAccess::ConfigWrite, static_cast<std::uint8_t>(width),
          static_cast<std::uint16_t>(f.bus << 8 | f.devfn), off, v});
  Wrote();
  try {
    switch (width) {
      case 1: machine_.PciWriteByte(f.bus, f.devfn, off, static_cast<std::uint8_t>(v)); break;
      case 2: machine_.PciWriteWord(f.bus, f.devfn, off, static_cast<std::uint16_t>(v)); break;
      default: machine_.PciWriteDword(f.bus, f.devfn, off, v); break;
    }
  } catch (const sim::PowerLost&) {
    PowerWent();
  }
}

std::uint32_t SimOs::HwMemRead(std::uint32_t phys, unsigned width) {
  if (dead_) return 0xFFFFFFFFu;
  Logged({MachineAccess::MemRead, static_cast<std::uint8_t>(width), 0, phys, 0});
  try {
    return width == 1 ? machine_.MemRead8(phys) : machine_.MemRead32(phys);
  } catch (const sim::PowerLost&) {
    PowerWent();
  }
}

void SimOs::HwMemWrite(std::uint32_t phys, unsigned width, std::uint32_t v) {
  if (dead_) return;
  Logged({MachineAccess::MemWrite, static_cast<std::uint8_t>(width), 0, phys, v});
  Wrote(phys, true);
  try {
    if (width == 1) {
      machine_.MemWrite8(phys, static_cast<std::uint8_t>(v));
    } else {
      machine_.MemWrite32(phys, v);
    }
  } catch (const sim::PowerLost&) {
    PowerWent();
  }
}

std::uint32_t SimOs::HwPortRead32(std::uint16_t port) {
  if (dead_) return 0xFFFFFFFFu;
  Logged({MachineAccess::PortRead, 4, port, 0, 0});
  try {
    return machine_.PortRead32(port);
  } catch (const sim::PowerLost&) {
    PowerWent();
  }
}

void SimOs::HwPortWrite8(std::uint16_t port, std::uint8_t v) {
  if (dead_) return;
  Logged({MachineAccess::PortWrite, 1, port, 0, v});
  Wrote();
  try {
    machine_.PortWrite8(port, v);
  } catch (const sim::PowerLost&) {
    PowerWent();
  }
}

int SimOs::AfterDeath(const std::string& what) {
  // The machine is off: nothing reaches it, nothing reaches the disk. (Only an
  // in-process run gets here; a forked one ended at the power loss.)
  ++after_death_;
  Record("after the power loss: " + what, false);
  return -EIO;
}

void SimOs::Fault(const std::string& what, int sig) {
  // A real process gets SIGSEGV or SIGBUS here; the test sees it as a fault.
  faults_.push_back(what);
  Record("FAULT " + what, true);
  if (!signal_faults_) return;
  // The handler (if any) runs; as after it a faulting access is made again
  // and meets the default action, the signal comes once more.
  ::raise(sig);
  ::raise(sig);
}

std::string SimOs::OverrideFile(const std::string& function) const {
  return KernelStateDir(root_) + "/" + function + ".driver_override";
}

std::string SimOs::DriverOverride(const std::string& function) const {
  return DriverOverrideUnder(root_, function);
}

bool SimOs::Bind(const std::string& function, const std::string& driver) {
  for (Function& f : fns_) {
    if (f.name != function) continue;
    const std::string shown = DriverOverride(function);
    const std::string set = shown == "(null)\n" ? std::string() : shown.substr(0, shown.size() - 1);
    // drivers/pci/pci-driver.c, pci_match_device: an override matches only the driver it names.
    const bool bound = f.driver.empty() && (set.empty() || set == driver);
    Record("driver " + driver + " binds to " + function + (bound ? ": bound" : ": refused"), false);
    if (bound) f.driver = driver;
    return bound;
  }
  return false;
}

std::string DriverOverrideUnder(const std::string& files_root, const std::string& function) {
  std::ifstream in(KernelStateDir(files_root) + "/" + function + ".driver_override", std::ios::binary);
  if (!in) return "(null)\n";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str() + "\n";
}

void SetDriverOverrideUnder(const std::string& files_root, const std::string& function, const std::string& value) {
  std::filesystem::create_directories(KernelStateDir(files_root));
  std::ofstream(KernelStateDir(files_root) + "/" + function + ".driver_override", std::ios::binary | std::ios::trunc)
      << value;
}

void SimOs::Revoke(const std::string& file_part) {
  Record("a driver claims the memory of " + file_part, false);
  revoked_.push_back(file_part);
  for (Region& r : regions_) {
    if (r.backed && r.what.find(file_part) != std::string::npos) r.revoked = true;
  }
}

// ------------------------------------------------------------------ the file tree

bool SimOs::Ram(const std::string& path) const { return path == "/run" || path.rfind("/run/", 0) == 0; }

SimOs::Node SimOs::Resolve(const std::string& path) const {
  Node n;
  const auto text = [&](std::string t) {
    n.kind = Kind::Text;
    n.text = std::move(t);
    return n;
  };
  if (path == "/sys/bus/pci/devices" || path == "/sys/class/graphics" || path == "/sys/class/drm") {
    n.kind = Kind::Dir;
    return n;
  }
  if (path == "/proc/iomem") return text(iomem_);
  if (path == "/proc/self/status") return text("Name:\tbbflash\nUid:\t" + std::to_string(view_.uid) + "\t" +
                                                std::to_string(view_.uid) + "\nCapEff:\t000001ffffffffff\n");
  if (path == "/proc/cmdline") return text(view_.cmdline + "\n");
  if (path == "/proc/cpuinfo") return text("processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme de pse tsc msr\n");
  if (path == "/sys/kernel/security/lockdown") return text(view_.lockdown);
  if (path == "/dev/mem") {
    n.kind = Kind::DevMem;
    return n;
  }
  const std::string devices = std::string(DevicesDir) + "/";
  if (path.rfind(devices, 0) == 0) {
    const std::string rest = path.substr(devices.size());
    const std::string name = rest.substr(0, rest.find('/'));
    const std::string file = rest.size() > name.size() ? rest.substr(name.size() + 1) : std::string();
    for (std::size_t i = 0; i < fns_.size(); ++i) {
      const Function& f = fns_[i];
      if (f.name != name) continue;
      n.fn = static_cast<int>(i);
      if (file.empty()) {
        n.kind = Kind::Dir;
      } else if (file == "config") {
        n.kind = Kind::Config;
      } else if (file == "resource") {
        std::string t;
        for (int r = 0; r < 13; ++r) {
          char line[80];
          const Function::Res res = r < 7 ? f.res[r] : Function::Res{};
          std::snprintf(line, sizeof line, "0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 "\n", res.start,
                        res.end, res.flags);
          t += line;
        }
        return text(t);
      } else if (file.rfind("resource", 0) == 0 && file.size() == 9 && file[8] >= '0' && file[8] <= '5') {
        const int bar = file[8] - '0';
        if (f.res[bar].present()) {
          n.kind = Kind::ResourceN;
          n.bar = bar;
        }
      } else if (file == "boot_vga" && f.vga) {
        return text(f.boot_vga ? "1\n" : "0\n");
      } else if (file == "driver_override") {
        n.kind = Kind::Override;
      } else if (file == "driver" && !f.driver.empty()) {
        n.kind = Kind::Link;
        n.text = "../../../bus/pci/drivers/" + f.driver;
      } else if (file == "driver/module" && !f.driver.empty()) {
        n.kind = Kind::Link;
        n.text = "../../../../module/" + f.driver;
      }
      return n;
    }
    return n;
  }
  if (path.rfind("/sys/", 0) == 0 || path.rfind("/proc/", 0) == 0 || path.rfind("/dev/", 0) == 0 || path == "/sys" ||
      path == "/proc" || path == "/dev") {
    return n;
  }
  n.kind = Kind::Real;
  return n;
}

int SimOs::Open(const std::string& path, int flags, unsigned mode) {
  if (dead_) return AfterDeath("open " + path);
  Record("open " + path + " " + FlagsText(flags), Writable(flags));
  Charge(SyscallCost);
  const Node node = Resolve(path);
  OpenFile f;
  f.kind = node.kind;
  f.fn = node.fn;
  f.bar = node.bar;
  f.text = node.text;
  f.path = path;
  f.flags = flags;
  const bool want_dir = (flags & O_DIRECTORY) != 0;
  switch (node.kind) {
    case Kind::None: return (flags & O_CREAT) != 0 ? -EACCES : -ENOENT;
    case Kind::Link: return -ENOENT;  // the platform only reads driver links
    case Kind::Dir:
      if ((flags & O_ACCMODE) != O_RDONLY) return -EISDIR;
      f.directory = true;
      break;
    case Kind::Text:
      if (want_dir) return -ENOTDIR;
      if ((flags & O_ACCMODE) != O_RDONLY) return -EACCES;
      break;
    case Kind::Config:
    case Kind::ResourceN:
    case Kind::Override:
      if (want_dir) return -ENOTDIR;
      if (view_.uid != 0 && (flags & O_ACCMODE) != O_RDONLY) return -EACCES;
      break;
    case Kind::DevMem:
      if (want_dir) return -ENOTDIR;
      if (view_.uid != 0) return -EACCES;
      break;
    case Kind::Real: {
      const std::string real = Real(path);
      const bool existed = ::access(real.c_str(), F_OK) == 0;
      if ((flags & O_CREAT) != 0 && !existed) Charge(MetadataCost);
      const int fd = ::open(real.c_str(), flags | O_CLOEXEC, mode);
      if (fd < 0) return -errno;
      struct stat st{};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        f.directory = true;
      } else if (!existed) {
        ino_[path] = next_ino_++;
      }
      f.real_fd = fd;
      break;
    }
  }
  const int fd = next_fd_++;
  files_[fd] = std::move(f);
  return fd;
}

int SimOs::Close(int fd) {
  Record("close " + std::to_string(fd), false);
  const auto it = files_.find(fd);
  if (it == files_.end()) return -EBADF;
  if (it->second.real_fd >= 0) ::close(it->second.real_fd);
  files_.erase(it);
  if (!dead_) Charge(SyscallCost);
  return 0;
}

long SimOs::ConfigIo(OpenFile& f, std::uint8_t* buf, std::size_t n, std::int64_t off_in, bool write) {
  // drivers/pci/pci-sysfs.c, pci_read_config and pci_write_config: at most the
  // configuration space's size, an odd byte first, a word to reach a dword
  // boundary, dwords, then a word and a byte.
  constexpr std::int64_t Size = 256;
  if (off_in < 0) return -EINVAL;
  if (off_in > Size) return 0;
  std::size_t size = n;
  if (off_in + static_cast<std::int64_t>(n) > Size) size = static_cast<std::size_t>(Size - off_in);
  const std::size_t count = size;
  auto off = static_cast<std::uint32_t>(off_in);
  std::size_t at = 0;
  const auto one = [&](unsigned width) {
    const auto o = static_cast<std::uint8_t>(off);
    if (write) {
      std::uint32_t v = 0;
      for (unsigned i = 0; i < width; ++i) v |= std::uint32_t{buf[at + i]} << (8 * i);
      HwConfigWrite(f.fn, o, width, v);
    } else {
      const std::uint32_t v = HwConfigRead(f.fn, o, width);
      for (unsigned i = 0; i < width; ++i) buf[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    off += width;
    at += width;
    size -= width;
  };
  if ((off & 1u) != 0 && size > 0) one(1);
  if ((off & 3u) != 0 && size > 2) one(2);
  while (size > 3) one(4);
  if (size >= 2) one(2);
  if (size > 0) one(1);
  return static_cast<long>(count);
}

long SimOs::PortIo(OpenFile& f, std::uint8_t* buf, std::size_t n, std::int64_t off, bool write) {
  // pci_resource_io: the port is the BAR's start plus the offset; 1, 2 or 4 bytes.
  const Function::Res& r = fns_[static_cast<std::size_t>(f.fn)].res[f.bar];
  const std::uint64_t port = r.start + static_cast<std::uint64_t>(off);
  if (port > r.end) return 0;
  if (port + n - 1 > r.end) return -EINVAL;
  if (!write && n == 4) {
    const std::uint32_t v = HwPortRead32(static_cast<std::uint16_t>(port));
    for (unsigned i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return 4;
  }
  if (write && n == 1) {
    HwPortWrite8(static_cast<std::uint16_t>(port), buf[0]);
    return 1;
  }
  // The machine models 32-bit port reads and byte writes only, which is all
  // the updater makes.
  Fault("a port " + std::string(write ? "write" : "read") + " of " + std::to_string(n) + " bytes at " + Hex(port));
  return -EINVAL;
}

long SimOs::Pread(int fd, void* buf, std::size_t n, std::int64_t off) {
  if (dead_) return AfterDeath("pread");
  const auto it = files_.find(fd);
  Record("pread " + (it == files_.end() ? std::to_string(fd) : it->second.path) + " " + std::to_string(n) + "@" +
             std::to_string(off),
         false);
  if (it == files_.end()) return -EBADF;
  OpenFile& f = it->second;
  if ((f.flags & O_ACCMODE) == O_WRONLY) return -EBADF;
  Charge(SyscallCost);
  auto* out = static_cast<std::uint8_t*>(buf);
  switch (f.kind) {
    case Kind::Text: {
      if (off >= static_cast<std::int64_t>(f.text.size())) return 0;
      const std::size_t k = std::min(n, f.text.size() - static_cast<std::size_t>(off));
      std::memcpy(out, f.text.data() + off, k);
      return static_cast<long>(k);
    }
    case Kind::Config: {
      const long r = ConfigIo(f, out, n, off, false);
      AfterAccess();
      return r;
    }
    case Kind::Override: {
      const std::string shown = DriverOverride(fns_[static_cast<std::size_t>(f.fn)].name);
      if (off >= static_cast<std::int64_t>(shown.size())) return 0;
      const std::size_t k = std::min(n, shown.size() - static_cast<std::size_t>(off));
      std::memcpy(out, shown.data() + off, k);
      return static_cast<long>(k);
    }
    case Kind::ResourceN: {
      if (!fns_[static_cast<std::size_t>(f.fn)].res[f.bar].io()) return -EIO;  // a memory BAR is only mapped
      const long r = PortIo(f, out, n, off, false);
      AfterAccess();
      return r;
    }
    case Kind::Real: {
      if (f.directory) return -EISDIR;
      Charge(static_cast<Nanos>(n));  // about 1 GB/s
      const ssize_t r = ::pread(f.real_fd, buf, n, off);
      return r < 0 ? -errno : static_cast<long>(r);
    }
    case Kind::Dir: return -EISDIR;
    default: return -EIO;
  }
}

long SimOs::Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) {
  if (dead_) return AfterDeath("pwrite");
  const auto it = files_.find(fd);
  Record("pwrite " + (it == files_.end() ? std::to_string(fd) : it->second.path) + " " + std::to_string(n) + "@" +
             std::to_string(off),
         true);
  if (it == files_.end()) return -EBADF;
  OpenFile& f = it->second;
  if ((f.flags & O_ACCMODE) == O_RDONLY) return -EBADF;
  Charge(SyscallCost);
  std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + n);
  switch (f.kind) {
    case Kind::Config: {
      const long r = ConfigIo(f, bytes.data(), n, off, true);
      AfterAccess();
      return r;
    }
    case Kind::Override: {
      // drivers/base/driver.c, driver_set_override: the text up to a newline
      // (or NUL); an empty one clears the override. The offset does not matter.
      std::string value(bytes.begin(), bytes.end());
      value = value.substr(0, value.find_first_of(std::string("\n\0", 2)));
      std::filesystem::create_directories(KernelStateDir(root_));
      const std::string file = OverrideFile(fns_[static_cast<std::size_t>(f.fn)].name);
      if (value.empty()) {
        std::filesystem::remove(file);
      } else {
        WriteWhole(file, std::vector<std::uint8_t>(value.begin(), value.end()), 0600);
      }
      return static_cast<long>(n);
    }
    case Kind::ResourceN: {
      if (!fns_[static_cast<std::size_t>(f.fn)].res[f.bar].io()) return -EIO;
      const long r = PortIo(f, bytes.data(), n, off, true);
      AfterAccess();
      return r;
    }
    case Kind::Real: {
      if (f.directory) return -EISDIR;
      Charge(static_cast<Nanos>(n));
      if (!view_.free_bytes) {
        const ssize_t r = ::pwrite(f.real_fd, buf, n, off);
        return r < 0 ? -errno : static_cast<long>(r);
      }
      // Only what grows the file takes room: a write is cut where the room
      // ends, and one that cannot place a byte fails.
      const auto size_of = [&] {
        struct stat st{};
        return ::fstat(f.real_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      };
      const std::uint64_t before = size_of();
      const std::uint64_t limit = std::max(before, static_cast<std::uint64_t>(off)) + *view_.free_bytes;
      const std::uint64_t end = static_cast<std::uint64_t>(off) + n;
      if (end > limit) n = limit > static_cast<std::uint64_t>(off) ? static_cast<std::size_t>(limit - off) : 0;
      if (n == 0) return -ENOSPC;
      const ssize_t r = ::pwrite(f.real_fd, buf, n, off);
      const std::uint64_t after = size_of();
      if (after > before) *view_.free_bytes -= std::min(*view_.free_bytes, after - before);
      return r < 0 ? -errno : static_cast<long>(r);
    }
    default: return -EIO;
  }
}

int SimOs::Fsync(int fd) {
  if (dead_) return AfterDeath("fsync");
  const auto it = files_.find(fd);
  Record("fsync " + (it == files_.end() ? std::to_string(fd) : it->second.path), true);
  if (it == files_.end()) return -EBADF;
  OpenFile& f = it->second;
  if (f.kind != Kind::Real) return -EINVAL;
  Charge(f.directory ? FsyncDirCost : FsyncFileCost);
  // Durable once the call is through (a cut during it keeps the old state).
  if (f.directory) {
    MakeDurable(f.path);
  } else if (const auto ino = ino_.find(f.path); ino != ino_.end()) {
    durable_data_[ino->second] = ReadWhole(Real(f.path));
    durable_mode_[ino->second] = ModeOf(Real(f.path));
  }
  return 0;
}

int SimOs::Fstat(int fd, struct stat& st) {
  const auto it = files_.find(fd);
  if (it == files_.end() || it->second.real_fd < 0) return -EINVAL;
  if (::fstat(it->second.real_fd, &st) != 0) return -errno;
  // The test's own files are root's on the simulated PC (as Stat shows them).
  if (st.st_uid == ::geteuid()) st.st_uid = view_.uid;
  if (st.st_gid == ::getegid()) st.st_gid = view_.uid;
  return 0;
}

int SimOs::Flock(int fd, int operation) {
  if (dead_) return AfterDeath("flock");
  const auto it = files_.find(fd);
  Record("flock " + (it == files_.end() ? std::to_string(fd) : it->second.path), true);
  if (it == files_.end()) return -EBADF;
  Charge(SyscallCost);
  if (it->second.real_fd < 0) return -EINVAL;
  return ::flock(it->second.real_fd, operation) == 0 ? 0 : -errno;
}

int SimOs::Readlink(const std::string& path, std::string& target) {
  if (dead_) return AfterDeath("readlink " + path);
  Record("readlink " + path, false);
  Charge(SyscallCost);
  const Node n = Resolve(path);
  if (n.kind == Kind::Link) {
    target = n.text;
    return 0;
  }
  if (n.kind == Kind::Real) {
    char buf[4096];
    const ssize_t r = ::readlink(Real(path).c_str(), buf, sizeof buf);
    if (r < 0) return -errno;
    target.assign(buf, static_cast<std::size_t>(r));
    return 0;
  }
  return n.kind == Kind::None ? -ENOENT : -EINVAL;
}

int SimOs::ListDir(const std::string& path, std::vector<std::string>& names) {
  if (dead_) return AfterDeath("listdir " + path);
  Record("listdir " + path, false);
  Charge(SyscallCost);
  names.clear();
  const Node n = Resolve(path);
  if (path == DevicesDir) {
    for (const Function& f : fns_) names.push_back(f.name);
    return 0;
  }
  if (n.kind == Kind::Dir && n.fn < 0) return 0;  // the class directories: nothing registered
  if (n.kind == Kind::Dir) {
    const Function& f = fns_[static_cast<std::size_t>(n.fn)];
    names = {"config", "resource"};
    for (int i = 0; i < 6; ++i) {
      if (f.res[i].present()) names.push_back("resource" + std::to_string(i));
    }
    if (f.vga) names.emplace_back("boot_vga");
    if (!f.driver.empty()) names.emplace_back("driver");
    return 0;
  }
  if (n.kind != Kind::Real) return n.kind == Kind::None ? -ENOENT : -ENOTDIR;
  DIR* d = ::opendir(Real(path).c_str());
  if (d == nullptr) return -errno;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return 0;
}

int SimOs::Exists(const std::string& path) {
  if (dead_) return AfterDeath("stat " + path);
  Record("stat " + path, false);
  Charge(SyscallCost);
  const Node n = Resolve(path);
  if (n.kind == Kind::Real) {
    struct stat st{};
    return ::stat(Real(path).c_str(), &st) == 0 ? 0 : -errno;
  }
  if (n.kind == Kind::Link) return 0;
  return n.kind == Kind::None ? -ENOENT : 0;
}

int SimOs::Stat(const std::string& path, linuxport::FileStatus& status, bool follow) {
  if (dead_) return AfterDeath("stat " + path);
  Record(std::string(follow ? "stat " : "lstat ") + path, false);
  Charge(SyscallCost);
  const Node n = Resolve(path);
  if (n.kind == Kind::Real) {
    struct stat st{};
    const std::string real = Real(path);
    if ((follow ? ::stat(real.c_str(), &st) : ::lstat(real.c_str(), &st)) != 0) return -errno;
    status.mode = st.st_mode;
    status.uid = st.st_uid == ::geteuid() ? view_.uid : st.st_uid;
    status.links = st.st_nlink;
    return 0;
  }
  if (n.kind == Kind::None) return -ENOENT;
  // The kernel's own files and directories: root's, read-only to others.
  status.mode = n.kind == Kind::Link && !follow ? (S_IFLNK | 0777) : n.kind == Kind::Dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  status.uid = 0;
  status.links = 1;
  return 0;
}

int SimOs::FileSystemType(const std::string& path, std::uint64_t& type) {
  if (dead_) return AfterDeath("statfs " + path);
  Record("statfs " + path, false);
  Charge(SyscallCost);
  const Node n = Resolve(path);
  if (n.kind != Kind::Real) {
    type = 0x62656572;  // sysfs
    return n.kind == Kind::None ? -ENOENT : 0;
  }
  struct stat st{};
  if (::stat(Real(path).c_str(), &st) != 0) return -errno;
  type = Ram(path) ? TmpfsMagic : Ext4Magic;
  return 0;
}

int SimOs::Mkdir(const std::string& path, unsigned mode) {
  if (dead_) return AfterDeath("mkdir " + path);
  Record("mkdir " + path, true);
  Charge(MetadataCost);
  if (Resolve(path).kind != Kind::Real) return -EACCES;
  // A new directory is taken as durable at once (the journal commits it with
  // the next flush); the files in it are not.
  return ::mkdir(Real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int SimOs::Rename(const std::string& from, const std::string& to) {
  if (dead_) return AfterDeath("rename " + from);
  Record("rename " + from + " -> " + to, true);
  Charge(MetadataCost);
  if (Resolve(from).kind != Kind::Real || Resolve(to).kind != Kind::Real) return -EXDEV;
  if (::rename(Real(from).c_str(), Real(to).c_str()) != 0) return -errno;
  if (const auto it = ino_.find(from); it != ino_.end()) {
    ino_[to] = it->second;
    ino_.erase(it);
  }
  return 0;
}

int SimOs::Unlink(const std::string& path) {
  if (dead_) return AfterDeath("unlink " + path);
  Record("unlink " + path, true);
  Charge(MetadataCost);
  if (Resolve(path).kind != Kind::Real) return -EACCES;
  if (::unlink(Real(path).c_str()) != 0) return -errno;
  ino_.erase(path);
  return 0;
}

// ------------------------------------------------------------------ memory

std::uint32_t SimOs::FreeAddress(std::uint32_t length) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> used;
  for (const Region& r : regions_) used.emplace_back(r.start, r.start + r.length);
  std::sort(used.begin(), used.end());
  std::uint64_t at = FirstAddress;
  for (const auto& [s, e] : used) {
    if (at + length <= s) break;
    at = std::max<std::uint64_t>(at, e);
  }
  return at + length <= LastAddress ? static_cast<std::uint32_t>(at) : 0;
}

int SimOs::MapDevice(Region& into, OpenFile& f, std::size_t length, int prot, int flags, std::int64_t offset) {
  if ((flags & MAP_SHARED) == 0) return EINVAL;
  if ((prot & PROT_WRITE) != 0 && (f.flags & O_ACCMODE) != O_RDWR) return EACCES;
  if ((prot & PROT_READ) != 0 && (f.flags & O_ACCMODE) == O_WRONLY) return EACCES;
  if (offset < 0 || static_cast<std::uint64_t>(offset) % PageSize != 0) return EINVAL;
  const std::uint64_t off = static_cast<std::uint64_t>(offset);
  if (f.kind == Kind::ResourceN) {
    const Function::Res& r = fns_[static_cast<std::size_t>(f.fn)].res[f.bar];
    if (!r.mem()) return ENODEV;  // x86 maps no I/O BAR
    // pci_mmap_fits: the pages must lie inside the BAR, rounded up to a page.
    const std::uint64_t pages = (r.end - r.start) / PageSize + 1;
    const std::uint64_t first = off / PageSize;
    const std::uint64_t count = (length + PageSize - 1) / PageSize;
    if (first >= pages || pages - first < count) return EINVAL;
    for (const std::string& part : revoked_) {
      if (f.path.find(part) != std::string::npos) return EINVAL;  // iomem_is_exclusive: a driver holds it
    }
    into.phys = r.start + off;
    into.what = f.path;
  } else if (f.kind == Kind::DevMem) {
    if ((f.flags & O_SYNC) != O_SYNC) {
      // Cached device memory would be wrong, but the kernel allows it: note it.
      Fault("/dev/mem mapped without O_SYNC at " + Hex(off));
    }
    // devmem_is_allowed: no RAM above the first MiB, nothing a driver claims.
    for (std::uint64_t p = off; p < off + length; p += PageSize) {
      std::istringstream in(iomem_);
      std::string line;
      while (std::getline(in, line)) {
        std::uint64_t s = 0, e = 0;
        int used = 0;
        std::size_t indent = line.find_first_not_of(' ');
        if (std::sscanf(line.c_str() + indent, "%" SCNx64 "-%" SCNx64 " : %n", &s, &e, &used) < 2) continue;
        const std::string name = line.substr(indent + static_cast<std::size_t>(used));
        if (p > e || p + PageSize - 1 < s) continue;
        const bool ram = name == "System RAM";
        const bool pci = name.rfind("PCI Bus", 0) == 0 || name.rfind("0000:", 0) == 0 || name == "Video ROM" ||
                         name == "System ROM" || name == "Reserved";
        if ((ram && p >= 0x100000) || (!ram && !pci && p >= 0x100000)) return EPERM;
      }
    }
    into.phys = off;
    into.what = "/dev/mem";
  } else {
    return ENODEV;
  }
  into.backed = true;
  into.prot = prot;
  return 0;
}

void* SimOs::Mmap(void* addr, std::size_t length, int prot, int flags, int fd, std::int64_t offset, int* err) {
  if (dead_) {
    (void)AfterDeath("mmap");
    if (err != nullptr) *err = EIO;
    return nullptr;
  }
  const auto it = files_.find(fd);
  Record("mmap " + std::string(fd < 0 ? "anonymous" : it == files_.end() ? "?" : it->second.path) + " " +
             Hex(length) + "@" + Hex(static_cast<std::uint64_t>(offset)) + ((prot & PROT_WRITE) != 0 ? " rw" : (prot & PROT_READ) != 0 ? " r" : " none"),
         (prot & PROT_WRITE) != 0);
  Charge(sim::Costs.mapping);
  const auto fail = [&](int e) -> void* {
    if (err != nullptr) *err = e;
    return nullptr;
  };
  if (length == 0 || length > 0x10000000) return fail(EINVAL);
  const auto len = static_cast<std::uint32_t>((length + PageSize - 1) & ~(PageSize - 1));
  Region r;
  r.length = len;
  if ((flags & MAP_FIXED) != 0) {
    const auto a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(addr));
    if (a % PageSize != 0) return fail(EINVAL);
    r.start = a;
  } else {
    r.start = FreeAddress(len);
    if (r.start == 0) return fail(ENOMEM);
  }
  if ((flags & MAP_ANONYMOUS) != 0) {
    r.prot = prot;
    r.what = "anonymous";
    if (prot != PROT_NONE) return fail(EINVAL);  // the platform only reserves address space this way
  } else {
    if (it == files_.end()) return fail(EBADF);
    if (const int e = MapDevice(r, it->second, length, prot, flags, offset); e != 0) return fail(e);
  }
  // MAP_FIXED replaces whatever was there (the reservation it lands in is cut).
  std::vector<Region> kept;
  for (const Region& old : regions_) {
    const std::uint64_t os = old.start, oe = std::uint64_t{old.start} + old.length;
    const std::uint64_t ns = r.start, ne = std::uint64_t{r.start} + r.length;
    if (oe <= ns || os >= ne) {
      kept.push_back(old);
      continue;
    }
    if (os < ns) {
      Region left = old;
      left.length = static_cast<std::uint32_t>(ns - os);
      kept.push_back(left);
    }
    if (oe > ne) {
      Region right = old;
      right.start = static_cast<std::uint32_t>(ne);
      right.length = static_cast<std::uint32_t>(oe - ne);
      if (right.backed) right.phys += ne - os;
      kept.push_back(right);
    }
  }
  kept.push_back(r);
  regions_ = std::move(kept);
  last_region_ = nullptr;
  return reinterpret_cast<void*>(std::uintptr_t{r.start});
}

int SimOs::Munmap(void* addr, std::size_t length) {
  const auto a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(addr));
  Record("munmap " + Hex(a) + " " + Hex(length), false);
  if (!dead_) Charge(sim::Costs.mapping);
  const std::uint64_t e = std::uint64_t{a} + length;
  std::vector<Region> kept;
  for (const Region& r : regions_) {
    const std::uint64_t rs = r.start, re = std::uint64_t{r.start} + r.length;
    if (re <= a || rs >= e) {
      kept.push_back(r);
      continue;
    }
    if (rs < a) {
      Region left = r;
      left.length = static_cast<std::uint32_t>(a - rs);
      kept.push_back(left);
    }
    if (re > e) {
      Region right = r;
      right.start = static_cast<std::uint32_t>(e);
      right.length = static_cast<std::uint32_t>(re - e);
      if (right.backed) right.phys += e - rs;
      kept.push_back(right);
    }
  }
  regions_ = std::move(kept);
  last_region_ = nullptr;
  return 0;
}

SimOs::Region* SimOs::RegionAt(std::uint32_t va, unsigned width) {
  const auto inside = [&](const Region& r) {
    return va >= r.start && std::uint64_t{va} + width <= std::uint64_t{r.start} + r.length;
  };
  if (last_region_ != nullptr && inside(*last_region_)) return last_region_;
  for (Region& r : regions_) {
    if (inside(r)) return last_region_ = &r;
  }
  return nullptr;
}

std::uint32_t SimOs::WindowAccess(std::uint32_t va, unsigned width, bool write, std::uint32_t value) {
  if (dead_) {
    (void)AfterDeath("window access");
    return 0xFFFFFFFFu;
  }
  ++window_accesses_;
  Region* r = RegionAt(va, width);
  const std::uint32_t ones = width == 4 ? 0xFFFFFFFFu : 0xFFu;
  if (r == nullptr || !r->backed) {
    Fault(std::string(write ? "write" : "read") + " of " + std::to_string(width) + " at " + Hex(va) +
          (r == nullptr ? ", outside every mapping" : ", in the guard of a window"));
    return ones;
  }
  if (r->revoked) {
    Fault(std::string(write ? "write" : "read") + " of " + std::to_string(width) + " at " + Hex(va) + " in " +
              r->what + ", which a driver has claimed",
          SIGBUS);
    return ones;
  }
  if (write && (r->prot & PROT_WRITE) == 0) {
    Fault("write of " + std::to_string(width) + " at " + Hex(va) + " to a read-only mapping of " + r->what);
    return ones;
  }
  const auto phys = static_cast<std::uint32_t>(r->phys + (va - r->start));
  if (mlocked_ == 0 && view_.page_fault_every != 0 && window_accesses_ % view_.page_fault_every == 0) {
    Charge(view_.page_fault_ns);  // the page comes back from disk before the access is made
  }
  if (write) {
    HwMemWrite(phys, width, value);
    AfterAccess();
    return 0;
  }
  const std::uint32_t v = HwMemRead(phys, width);
  AfterAccess();
  return v;
}

std::uint8_t SimOs::MemRead8(std::uint32_t va) { return static_cast<std::uint8_t>(WindowAccess(va, 1, false, 0)); }
std::uint32_t SimOs::MemRead32(std::uint32_t va) { return WindowAccess(va, 4, false, 0); }
void SimOs::MemWrite8(std::uint32_t va, std::uint8_t value) { (void)WindowAccess(va, 1, true, value); }
void SimOs::MemWrite32(std::uint32_t va, std::uint32_t value) { (void)WindowAccess(va, 4, true, value); }

int SimOs::MlockAll() {
  if (dead_) return AfterDeath("mlockall");
  Record("mlockall", true);
  Charge(SyscallCost);
  ++mlocked_;
  return 0;
}

int SimOs::MunlockAll() {
  Record("munlockall", true);
  if (!dead_) Charge(SyscallCost);
  mlocked_ = 0;
  return 0;
}

// ------------------------------------------------------------------ process, time, terminal

unsigned SimOs::EffectiveUid() {
  Record("geteuid", false);
  return view_.uid;
}

int SimOs::SetRealtime(bool on) {
  Record(std::string("realtime ") + (on ? "on" : "off"), true);
  if (!dead_) Charge(SyscallCost);
  realtime_ = on ? 1 : 0;
  return 0;
}

std::uint64_t SimOs::MonotonicNs() {
  Charge(ClockReadCost);
  return 1000 * sim::Sec + machine_.clock().now();  // a monotonic clock does not start at boot's zero
}

void SimOs::SleepNs(std::uint64_t ns) {
  Record("sleep " + std::to_string(ns), false);
  Charge(ns == 0 ? 1 : ns);
}

linuxport::WallTime SimOs::LocalTime() {
  Charge(ClockReadCost);
  const sim::DosDateTime t = sim::DosTimeAfter(machine_.config().start, machine_.clock().now());
  linuxport::WallTime w;
  w.year = t.year;
  w.month = t.month;
  w.day = t.day;
  w.hours = t.hours;
  w.minutes = t.minutes;
  w.seconds = t.seconds;
  w.hundredths = t.hundredths;
  return w;
}

bool SimOs::IsTerminal(int fd) {
  return fd == 0 ? view_.stdin_terminal : fd == 2 ? view_.stderr_terminal : false;
}

int SimOs::GetTermios(int fd, termios& t) {
  if (!IsTerminal(fd)) return -ENOTTY;
  t = terminal_;
  return 0;
}

int SimOs::SetTermios(int fd, const termios& t) {
  Record("tcsetattr", true);
  if (!IsTerminal(fd)) return -ENOTTY;
  terminal_ = t;
  return 0;
}

int SimOs::PollIn(int fd, int timeout_ms) {
  (void)fd;
  Charge(static_cast<Nanos>(timeout_ms) * sim::Ms);
  return 1;  // a key is there as soon as one is asked for
}

void SimOs::Sync() {
  if (dead_) {
    (void)AfterDeath("sync");
    return;
  }
  Record("sync", true);
  Charge(SyncCost);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_directory()) continue;
    MakeDurable(entry.path().string().substr(root_.size()));
  }
  MakeDurable("");
  for (const auto& [path, ino] : ino_) {
    durable_data_[ino] = ReadWhole(Real(path));
    durable_mode_[ino] = ModeOf(Real(path));
  }
}

int SimOs::Run(const std::vector<std::string>& argv) {
  if (dead_) return AfterDeath("run");
  std::string what = "run";
  for (const std::string& a : argv) what += " " + a;
  Record(what, true);
  Charge(SyscallCost);
  return -ENOENT;  // no systemctl on the simulated PC
}

int SimOs::Reboot() {
  if (dead_) return AfterDeath("reboot");
  Record("reboot", true);
  Charge(SyscallCost);
  return -EPERM;
}

// ------------------------------------------------------------------ durability

void SimOs::ScanDurable() {
  // Everything there at the start is durable.
  ino_.clear();
  durable_data_.clear();
  durable_mode_.clear();
  durable_names_.clear();
  durable_names_[""];
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    const std::string rel = entry.path().string().substr(root_.size());
    if (entry.is_directory()) {
      durable_names_[rel];
      continue;
    }
    const std::uint64_t ino = next_ino_++;
    ino_[rel] = ino;
    durable_data_[ino] = ReadWhole(entry.path().string());
    durable_mode_[ino] = ModeOf(entry.path().string());
    durable_names_[Parent(rel) == "/" ? std::string() : Parent(rel)][Leaf(rel)] = ino;
  }
}

void SimOs::MakeDurable(const std::string& dir_in) {
  const std::string dir = dir_in == "/" ? std::string() : dir_in;
  auto& names = durable_names_[dir];
  names.clear();
  for (const auto& [path, ino] : ino_) {
    const std::string parent = Parent(path) == "/" ? std::string() : Parent(path);
    if (parent == dir) names[Leaf(path)] = ino;
  }
}

void SimOs::CutFiles() {
  // Every directory keeps the names it had when it was last flushed, each file
  // the bytes it had when it was last flushed (none, if it never was); a RAM
  // disk keeps nothing.
  std::vector<std::string> dirs = {""};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (entry.is_directory()) dirs.push_back(entry.path().string().substr(root_.size()));
  }
  for (const std::string& dir : dirs) {
    const std::string real = root_ + dir;
    for (const auto& entry : std::filesystem::directory_iterator(real)) {
      if (!entry.is_directory()) std::filesystem::remove(entry.path());
    }
    if (Ram(dir)) continue;
    const auto it = durable_names_.find(dir);
    if (it == durable_names_.end()) continue;
    for (const auto& [name, ino] : it->second) {
      const auto data = durable_data_.find(ino);
      const auto mode = durable_mode_.find(ino);
      WriteWhole(real + "/" + name, data == durable_data_.end() ? std::vector<std::uint8_t>{} : data->second,
                 mode == durable_mode_.end() ? 0600u : mode->second);
    }
  }
}

}  // namespace bbflash::twin
