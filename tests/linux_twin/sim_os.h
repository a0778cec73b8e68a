#pragma once
// SimOs: the Linux platform's system-call seam (platform/linux/os.h) served by
// a simulated PC (sim::Machine) instead of a kernel, so that the real bbflash
// (RunBbflash, LinuxPort, the updater) runs against parts that answer.
//
//  - /sys/bus/pci/devices lists the machine's PCI functions; each `config` file
//    reaches the machine's configuration space, with the kernel's split of a
//    read or write into byte, word and dword accesses; `resource` and the
//    resourceN files show the BARs as the kernel recorded them at boot (the
//    machine's values when the SimOs was made); boot_vga, driver links.
//  - Mappings of a memory resourceN file (at the BAR's recorded address) or of
//    /dev/mem (at the file offset) are regions of a simulated address space
//    below 4 GiB: every window access the platform makes goes through
//    MappedMemory() to the machine's memory space at that physical address, so
//    BARs really move, the ROM enable bit decides what answers and the parts'
//    timing applies. An access outside a mapping, or a write to a read-only
//    one, is what would kill a real process (SIGSEGV): it is recorded as a fault.
//  - An I/O resourceN file's pread/pwrite of 4 or 1 bytes reach the machine's ports.
//  - /proc/iomem, /proc/self/status, /proc/cmdline, /proc/cpuinfo and the
//    lockdown file are generated (KernelView says how).
//  - The clock is the machine's virtual clock; every call costs virtual time.
//  - Every other path is a real file under `files_root` (the backup directory,
//    the records, /run/bbflash.lock), with a model of what is durable: a
//    file's data once fsync'ed, a directory's names once it is fsync'ed (or
//    sync()); /run is a RAM disk.
//  - When the machine's power goes (its power-loss time), the parts keep what
//    they did, the files go back to what was durable, and the SimOs calls its
//    power-loss hook, which must not return (a forked run ends its process
//    there); without a hook it throws PowerCut and answers nothing afterwards.

#include <signal.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hw/window.h"
#include "platform/linux/os.h"
#include "sim/machine.h"

namespace bbflash::twin {

// What the kernel shows beyond the machine's own state.
struct KernelView {
  std::map<std::string, std::string> drivers;  // "0000:01:00.0" -> the driver bound to it (module of the same name)
  std::vector<std::string> iomem_claims;       // more /proc/iomem lines, "start-end : name" (hex, top level)
  bool boot_rom_shadow = false;  // the boot display's ROM recorded as the shadow at 0xC0000 (x86's video fixup)
  unsigned uid = 0;
  std::string cmdline = "BOOT_IMAGE=/vmlinuz-6.1.0-18-amd64 root=/dev/sda1 ro nomodeset";
  std::string lockdown = "[none] integrity confidentiality\n";
  // Memory pressure: while the process's memory is not locked (mlockall), one
  // window access in this many meets a major page fault of the program's own
  // code or data and stalls for `page_fault_ns` (0: never).
  std::uint32_t page_fault_every = 4099;
  std::uint64_t page_fault_ns = 4'000'000;
  std::vector<std::uint8_t> domain1_buses;    // functions on these buses show as domain 0001 (not 0000)
  bool stdin_terminal = false;
  bool stderr_terminal = false;
  // Room left on the disk of the real files (the backup directory, the
  // records): a write that grows files past it is cut short there and the next
  // one fails with ENOSPC. Unset: room for everything.
  std::optional<std::uint64_t> free_bytes;
};

// Thrown out of the SimOs when the power went and no hook ended the run.
struct PowerCut {};

// One access of the SimOs to the machine, in order; Replay makes them again.
struct MachineAccess {
  enum Op : std::uint8_t { ConfigRead, ConfigWrite, MemRead, MemWrite, PortRead, PortWrite, Advance };
  Op op = Advance;
  std::uint8_t width = 0;
  std::uint16_t where = 0;  // bus << 8 | devfn (configuration); port
  std::uint32_t addr = 0;   // configuration offset; physical address
  std::uint64_t value = 0;  // written value; nanoseconds
};

// Where the accesses are written (for a forked run: shared memory, so that the
// parent can replay them after the child ended, however it ended).
struct AccessLog {
  MachineAccess* entries = nullptr;
  std::size_t capacity = 0;
  std::size_t* count = nullptr;
};

// The driver_override of `function` ("0000:01:00.0") kept by the SimOs whose
// real files are under `files_root`, as the kernel shows it.
[[nodiscard]] std::string DriverOverrideUnder(const std::string& files_root, const std::string& function);
// Sets it as a user of the system would before bbflash runs.
void SetDriverOverrideUnder(const std::string& files_root, const std::string& function, const std::string& value);
// Where a SimOs keeps the kernel's state that is no file of the tree (removed with the root).
[[nodiscard]] inline std::string KernelStateDir(const std::string& files_root) { return files_root + ".kernel"; }

// Makes the accesses again on `machine` (built from the same configuration and
// contents); true when the power went during them (the parts then lost power).
bool Replay(sim::Machine& machine, const MachineAccess* entries, std::size_t count);

// One call through the seam, as a test checks it.
struct OsCall {
  std::string what;     // "open /sys/bus/pci/devices/0000:01:00.0/config O_RDONLY", ...
  bool writes = false;  // it changes something (a file, a device, the process)
  std::uint64_t at = 0; // the machine's virtual time when the call was made
};

class SimOs final : public linuxport::Os, public hw::WindowBus {
 public:
  SimOs(sim::Machine& machine, std::string files_root, KernelView view = {});
  ~SimOs() override;
  SimOs(const SimOs&) = delete;
  SimOs& operator=(const SimOs&) = delete;

  void set_power_lost_hook(std::function<void()> hook) { power_lost_hook_ = std::move(hook); }
  void set_access_log(AccessLog log) { log_ = log; }
  // Called after every call that reaches the machine (a test sends a signal from here).
  void set_after_access(std::function<void()> hook) { after_access_ = std::move(hook); }
  // Called at the start of every call through the seam, with what it is
  // ("open /sys/bus/pci/devices/0000:01:00.0/driver_override O_RDWR ...").
  void set_on_call(std::function<void(const std::string& what)> hook) { on_call_ = std::move(hook); }

  // A kernel driver named `driver` tries to bind to the function ("0000:01:00.0"),
  // as when its module loads: it binds, and shows as the function's `driver`
  // link, unless a driver is bound already or the function's driver_override
  // names another driver ("none" names none). True when it bound.
  bool Bind(const std::string& function, const std::string& driver);
  // The function's driver_override as the kernel shows it ("(null)\n" when unset).
  [[nodiscard]] std::string DriverOverride(const std::string& function) const;

  [[nodiscard]] sim::Machine& machine() { return machine_; }
  [[nodiscard]] const std::vector<OsCall>& calls() const { return calls_; }
  [[nodiscard]] const std::vector<std::string>& faults() const { return faults_; }
  // Accesses that changed the machine: configuration, memory and port writes.
  [[nodiscard]] std::uint64_t machine_writes() const { return machine_writes_; }
  [[nodiscard]] std::uint64_t window_accesses() const { return window_accesses_; }
  [[nodiscard]] bool dead() const { return dead_; }
  // Calls made after the power went (an in-process run's unwinding): none reached anything.
  [[nodiscard]] std::uint64_t after_death() const { return after_death_; }
  [[nodiscard]] const std::string& iomem() const { return iomem_; }
  [[nodiscard]] int mlocked() const { return mlocked_; }
  // Writes that reached the machine while the process's memory was not locked
  // (mlockall), and writes to an adapter's enabled ROM while a termination
  // signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) could have ended the process.
  [[nodiscard]] std::uint64_t writes_unlocked() const { return writes_unlocked_; }
  [[nodiscard]] std::uint64_t rom_writes_unblocked() const { return rom_writes_unblocked_; }
  [[nodiscard]] int realtime() const { return realtime_; }

  // A driver claims the memory a mapping shows (the kernel revokes the
  // mappings of a range a driver takes): every mapping whose file path holds
  // `file_part` faults from now on (SIGBUS).
  void Revoke(const std::string& file_part);
  // Faults raise the signal a real process gets (SIGSEGV, SIGBUS), as in a
  // process of its own (a forked run); otherwise they are only recorded.
  void set_signal_faults(bool on) { signal_faults_ = on; }

  // The power goes now (as if the machine's power-loss time were reached).
  [[noreturn]] void LosePowerNow();

  // --- linuxport::Os
  int Open(const std::string& path, int flags, unsigned mode = 0) override;
  int Close(int fd) override;
  long Pread(int fd, void* buf, std::size_t n, std::int64_t off) override;
  long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) override;
  int Fsync(int fd) override;
  int Fstat(int fd, struct stat& st) override;
  int Flock(int fd, int operation) override;
  int Readlink(const std::string& path, std::string& target) override;
  int ListDir(const std::string& path, std::vector<std::string>& names) override;
  int Exists(const std::string& path) override;
  int Stat(const std::string& path, linuxport::FileStatus& st, bool follow) override;
  int FileSystemType(const std::string& path, std::uint64_t& type) override;
  int Mkdir(const std::string& path, unsigned mode) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  void* Mmap(void* addr, std::size_t length, int prot, int flags, int fd, std::int64_t offset, int* err) override;
  int Munmap(void* addr, std::size_t length) override;
  int MlockAll() override;
  int MunlockAll() override;
  hw::WindowBus* MappedMemory() override { return this; }
  unsigned EffectiveUid() override;
  int SetRealtime(bool on) override;
  std::uint64_t MonotonicNs() override;
  void SleepNs(std::uint64_t ns) override;
  linuxport::WallTime LocalTime() override;
  bool IsTerminal(int fd) override;
  int GetTermios(int fd, termios& t) override;
  int SetTermios(int fd, const termios& t) override;
  int PollIn(int fd, int timeout_ms) override;
  void Sync() override;
  int Run(const std::vector<std::string>& argv) override;
  int Reboot() override;

  // --- hw::WindowBus: by the simulated address Mmap handed out.
  std::uint8_t MemRead8(std::uint32_t va) override;
  std::uint32_t MemRead32(std::uint32_t va) override;
  void MemWrite8(std::uint32_t va, std::uint8_t value) override;
  void MemWrite32(std::uint32_t va, std::uint32_t value) override;

 private:
  struct Function {
    std::string name;  // 0000:BB:DD.F
    std::uint8_t bus = 0;
    std::uint8_t devfn = 0;
    bool adapter = false;
    bool vga = false;
    bool boot_vga = false;
    struct Res {
      std::uint64_t start = 0, end = 0, flags = 0;
      [[nodiscard]] bool present() const { return end > start; }
      [[nodiscard]] bool io() const { return (flags & 0x100) != 0; }
      [[nodiscard]] bool mem() const { return (flags & 0x200) != 0; }
    };
    Res res[7];
    std::string driver;
  };
  enum class Kind { None, Dir, Config, ResourceN, Text, DevMem, Real, Link, Override };
  struct Node {
    Kind kind = Kind::None;
    int fn = -1;
    int bar = -1;
    std::string text;  // Text: the contents; Link: the target
  };
  struct OpenFile {
    Kind kind = Kind::None;
    int fn = -1;
    int bar = -1;
    std::string text;
    std::string path;  // as opened
    int real_fd = -1;
    int flags = 0;
    bool directory = false;
  };
  struct Region {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    bool backed = false;  // a device mapping (else a PROT_NONE reservation)
    bool revoked = false; // a driver took the memory it shows
    int prot = 0;
    std::uint64_t phys = 0;
    std::string what;
  };

  Node Resolve(const std::string& path) const;
  std::string Real(const std::string& path) const { return root_ + path; }
  [[nodiscard]] bool Ram(const std::string& path) const;
  void Record(std::string what, bool writes) {
    if (on_call_) on_call_(what);
    calls_.push_back({std::move(what), writes, machine_.clock().now()});
  }
  // Where a function's driver_override is kept: a file beside the real files
  // (so that a forked run's parent reads what the child left), gone when the
  // power goes, as the kernel's state is.
  [[nodiscard]] std::string OverrideFile(const std::string& function) const;
  void Fault(const std::string& what, int sig = SIGSEGV);
  int AfterDeath(const std::string& what);

  // Everything that reaches the machine, logged; a power loss ends here.
  void Charge(sim::Nanos ns);
  std::uint32_t HwConfigRead(int fn, std::uint8_t off, unsigned width);
  void HwConfigWrite(int fn, std::uint8_t off, unsigned width, std::uint32_t v);
  std::uint32_t HwMemRead(std::uint32_t phys, unsigned width);
  void HwMemWrite(std::uint32_t phys, unsigned width, std::uint32_t v);
  std::uint32_t HwPortRead32(std::uint16_t port);
  void HwPortWrite8(std::uint16_t port, std::uint8_t v);
  void Logged(const MachineAccess& a);
  void Wrote(std::uint32_t rom_phys = 0, bool mem = false);
  [[noreturn]] void PowerWent();
  void AfterAccess() {
    if (after_access_) after_access_();
  }

  std::uint32_t WindowAccess(std::uint32_t va, unsigned width, bool write, std::uint32_t value);
  Region* RegionAt(std::uint32_t va, unsigned width);
  std::uint32_t FreeAddress(std::uint32_t length) const;

  long ConfigIo(OpenFile& f, std::uint8_t* buf, std::size_t n, std::int64_t off, bool write);
  long PortIo(OpenFile& f, std::uint8_t* buf, std::size_t n, std::int64_t off, bool write);
  int MapDevice(Region& into, OpenFile& f, std::size_t length, int prot, int flags, std::int64_t offset);

  // The durable state of the real files (see the top of this file).
  void ScanDurable();
  void MakeDurable(const std::string& dir);
  void CutFiles();

  sim::Machine& machine_;
  std::string root_;
  KernelView view_;
  std::vector<Function> fns_;
  std::string iomem_;
  std::map<int, OpenFile> files_;
  int next_fd_ = 100;
  std::vector<Region> regions_;
  Region* last_region_ = nullptr;
  std::vector<OsCall> calls_;
  std::vector<std::string> faults_;
  std::uint64_t machine_writes_ = 0;
  std::uint64_t writes_unlocked_ = 0;
  std::uint64_t rom_writes_unblocked_ = 0;
  std::uint64_t window_accesses_ = 0;
  int mlocked_ = 0;
  int realtime_ = 0;
  bool dead_ = false;
  bool signal_faults_ = false;
  std::vector<std::string> revoked_;
  std::uint64_t after_death_ = 0;
  std::function<void()> power_lost_hook_;
  std::function<void()> after_access_;
  std::function<void(const std::string&)> on_call_;
  AccessLog log_;
  termios terminal_{};

  // Files: path (below the root) -> identity; identity -> durable bytes;
  // directory -> its durable names.
  std::map<std::string, std::uint64_t> ino_;
  std::uint64_t next_ino_ = 1;
  std::map<std::uint64_t, std::vector<std::uint8_t>> durable_data_;
  std::map<std::uint64_t, unsigned> durable_mode_;
  std::map<std::string, std::map<std::string, std::uint64_t>> durable_names_;
};

}  // namespace bbflash::twin
