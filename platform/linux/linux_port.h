#pragma once
// HardwarePort on a live Linux system: the real PCI bus through sysfs and
// /dev/mem, behind the Os seam (see os.h), with the safety rules enforced here
// rather than left to the caller:
//
//  - Only functions of the adapter maker found by Start() (domain 0000, buses
//    0-7) are ever written, and only at the configuration offsets the updater
//    writes, with BAR values that collide with nothing.
//  - A window is mapped only inside such a function's BARs as the kernel records
//    them (resourceN, never resourceN_wc; a PROT_NONE guard covers the rest of
//    the 0x20000 bytes past a short BAR), or at its ROM BAR through /dev/mem
//    (O_SYNC) when that range is neither RAM nor claimed in /proc/iomem.
//  - Ports only inside the function's own I/O BAR, through its resourceN file.
//  - In read-only mode (the listing) every file is opened O_RDONLY, no mapping
//    is writable and nothing is written: a refused write is dropped, a refused
//    read answers all ones, a refused map gives the null window.
//  - In update mode no window of an adapter is handed out before its ROM has
//    been backed up (MarkBackedUp), except inside BeginBackup/EndBackup.
//  - The configuration words it changes, and the registers the access setup
//    changes while a register window is still mapped, are put back by
//    RestoreConfig(), which the destructor and the signal handlers
//    (signal_guard.h) call.
//  - While the adapters are being written no driver can bind to them: their
//    driver_override holds "none" from HoldDriversOff() to RestoreConfig(),
//    which puts back what it held before.
//
// Every refusal is told once, as one line naming the rule (refusals()).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>

#include "common/trace.h"
#include "hw/hardware_port.h"
#include "platform/linux/os.h"

namespace bbflash::linuxport {

inline constexpr std::uint16_t AdapterMakerVendorId = 0x5A56;
inline constexpr int ScannedBuses = 8;  // buses 0-7, as the updater scans
inline constexpr std::size_t SnapshotBytes = 64;
inline constexpr std::size_t MaxSavedRegisters = 48;  // 16 init_reg rows, 8 + 8 write rows, the gate, spare

enum class Mode {
  ReadOnly,  // the listing: nothing is opened for writing, nothing is written
  Update,    // configuration writes, writable windows, port reads
};

struct PortOptions {
  Mode mode = Mode::ReadOnly;
  bool reboot = false;                          // Restart really restarts the machine; else it returns
  common::TraceSink* trace = nullptr;           // every hardware access, in the trace format
  std::function<void(std::string_view)> tell;   // one line to the user (standard error in the app)
  // Test use only (the QEMU guest test, whose emulated devices have other vendor
  // IDs): these functions ("0000:00:02.0") are admitted as if they were the
  // adapter maker's. Every other rule still applies. The app never sets it.
  std::vector<std::string> admit_for_test;
  // Where the updater's recovery records live (the backup directory); empty:
  // no record store (the listing, which writes nothing).
  std::string record_dir;
  // The registers the access setup may change on a chip of this device ID (its
  // init_reg and write rows, and the serial ROM gate at 0x30): byte offsets of
  // 32-bit registers in the register block. Each is read when a register
  // window is mapped, so that a run that ends with the window still mapped
  // (a signal, a fault) puts it back. Unset: no register is put back.
  std::function<std::vector<std::uint32_t>(std::uint16_t device_id)> setup_registers;
};

// What a restore put back, as one phrase for the user ("the registers 0x0190
// 0x0030, the ROM BAR, BAR 0 and the command word of 0000:01:00.0"); built
// without allocating, since signal handlers restore too.
class RestoreReport {
 public:
  [[nodiscard]] bool empty() const { return length_ == 0; }
  [[nodiscard]] const char* text() const { return text_; }
  [[nodiscard]] std::size_t length() const { return length_; }
  void Append(const char* s);
  void AppendHex(std::uint32_t v, int digits);

 private:
  char text_[768] = {};
  std::size_t length_ = 0;
};

// One resource as the kernel records it (a line of the `resource` file).
struct KernelResource {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t flags = 0;
  [[nodiscard]] bool present() const { return end > start; }
  [[nodiscard]] bool is_io() const { return (flags & 0x100) != 0; }   // IORESOURCE_IO
  [[nodiscard]] bool is_mem() const { return (flags & 0x200) != 0; }  // IORESOURCE_MEM
  [[nodiscard]] std::uint64_t size() const { return present() ? end - start + 1 : 0; }
};

// A function of the adapter maker, found at Start().
struct AdapterFunction {
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  std::string name;                       // "0000:01:00.0"
  std::string dir;                        // "/sys/bus/pci/devices/0000:01:00.0"
  std::array<KernelResource, 7> res{};    // BARs 0-5, then the expansion ROM
  std::array<std::uint8_t, SnapshotBytes> snapshot{};  // configuration bytes at Start()
  bool snapshot_valid = false;
  bool written = false;                   // a configuration write reached it
  bool backed_up = false;
  int config_fd = -1;
  // driver_override while no driver may bind (HoldDriversOff): its file, open
  // for writing, and what it held before, without the newline ("" for none).
  int override_fd = -1;
  bool override_held = false;
  std::array<char, 64> override_was{};
  std::size_t override_was_length = 0;
};

struct IomemEntry;  // sysfs.h

class LinuxPort final : public hw::HardwarePort {
 public:
  LinuxPort(Os& os, PortOptions options);
  ~LinuxPort() override;
  LinuxPort(const LinuxPort&) = delete;
  LinuxPort& operator=(const LinuxPort&) = delete;

  // Finds the maker's functions on domain 0000, buses 0-7, reads what the kernel
  // records of them, snapshots their first 64 configuration bytes and (update
  // mode) opens their configuration files for writing. Call once, first.
  void Start();
  [[nodiscard]] const std::vector<AdapterFunction>& adapters() const { return adapters_; }
  [[nodiscard]] Os& os() { return os_; }
  [[nodiscard]] const PortOptions& options() const { return options_; }

  // Puts back what the run changed and did not put back itself: first the
  // registers of a register window still mapped (those of setup_registers whose
  // value differs from the one read at the mapping), then every configuration
  // word that differs from the snapshot (ROM BAR, BAR 0, command). Says in
  // `report` what it wrote. A fault at `fault_address` in a register window
  // leaves that window's registers alone (touching them would fault again).
  // Last, each driver_override HoldDriversOff set gets its earlier value back.
  // Every write is checked: what the kernel did not take is said in `lost`
  // (and stays to be put back by the next call, or by the next run through
  // the held-configuration record). Safe to call more than once; uses no
  // allocation.
  void RestoreConfig(RestoreReport* report = nullptr, const void* fault_address = nullptr,
                     RestoreReport* lost = nullptr);
  // True when the last RestoreConfig put back everything it had to.
  [[nodiscard]] bool restored_whole() const { return restored_whole_; }

  // The held-configuration record (held_config.h), in the record directory:
  // written by HoldDriversOff before anything is changed, removed here once
  // everything is put back (kept, and false, when not).
  bool ForgetHeldConfig();
  // What a run killed while it held the adapters left in the record against
  // what they show now: one line, or nullopt when nothing differs (or there is
  // no record). Changes nothing (the listing).
  [[nodiscard]] std::optional<std::string> DescribeLeftovers(const std::string& dir);
  // Update mode, after SetRecordDir and before anything else is changed: puts
  // back what the record holds and the adapters no longer do, then takes their
  // configuration as found again. The one line saying what was found and put
  // back (nullopt: nothing); *whole false when some of it could not be (the
  // line then says what).
  [[nodiscard]] std::optional<std::string> PutBackLeftovers(bool* whole);

  // Update mode, before the first configuration write: writes "none" into the
  // driver_override of every adapter found at Start(), so that no driver binds
  // to one while it is written (a driver probing the frame buffer while the
  // ROM is moved onto it would draw into the ROM). The caller then checks that
  // none was bound meanwhile. nullopt when every one is held; otherwise the
  // sentence saying why not, with those already held put back.
  [[nodiscard]] std::optional<std::string> HoldDriversOff();

  // Where the recovery records go, once the backup directory is known.
  void SetRecordDir(std::string dir) { options_.record_dir = std::move(dir); }

  // The backup gate of update mode.
  void BeginBackup();
  void EndBackup();
  void MarkBackedUp(std::uint8_t bus, std::uint8_t devfn);

  // How many bytes of a window are device memory (the rest is the guard).
  [[nodiscard]] std::size_t MappedLength(const hw::Window& window) const;

  // Every refusal so far, one line each, naming the rule.
  [[nodiscard]] const std::vector<std::string>& refusals() const { return refusals_; }

  // True once Restart was asked for (the app then asks the user to restart).
  [[nodiscard]] bool restart_requested() const { return restart_requested_; }

  // After an update that did not succeed the PC must not restart: the board
  // can still be written while the system runs, and may not start again once
  // it is off. From here Restart declines (also with --reboot) and the key
  // wait ends at once, since no restart follows it.
  void HoldRestart() { restart_held_ = true; }
  // A later update call that succeeded lets it go again.
  void ReleaseRestart() { restart_held_ = false; }
  [[nodiscard]] bool restart_held() const { return restart_held_; }

  // The app's preflight passed: PrivilegeLevel() answers 0 from now on (3 before).
  void MarkPreflightPassed() { preflight_passed_ = true; }

  // The trace's last line: how the run ended ("exit", "restart").
  void TraceEnd(const std::string& how);

  // Puts the terminal back as it was before the key wait. Uses no allocation.
  void RestoreTerminal();

  // HardwarePort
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
  bool WriteRecord(const std::string& name, const std::vector<std::uint8_t>& bytes) override;
  bool ReadRecord(const std::string& name, std::vector<std::uint8_t>& bytes) override;
  bool RemoveRecord(const std::string& name) override;
  [[nodiscard]] std::vector<std::string> RecordNames() override;

 private:
  struct Mapping {
    std::uint8_t* reservation = nullptr;  // the whole mapping, guard included
    std::size_t reserved = 0;
    std::uint8_t* window = nullptr;       // what the Window points at
    std::size_t device = 0;               // bytes of device memory from `window`
    std::uint32_t phys = 0;
    int fd = -1;
    const char* region = "none";          // regs, rom, fb or none (the trace)
    // A register window: the setup registers as found when it was mapped.
    std::size_t function = NoFunction;    // index in adapters_
    std::array<std::uint32_t, MaxSavedRegisters> reg_offset{};
    std::array<std::uint32_t, MaxSavedRegisters> reg_value{};
    std::size_t saved_regs = 0;
  };
  static constexpr std::size_t NoFunction = ~std::size_t{0};
  class Tracer;

  AdapterFunction* Find(std::uint8_t bus, std::uint8_t devfn);
  int ConfigFd(std::uint8_t bus, std::uint8_t devfn);
  std::uint32_t ConfigRead(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, unsigned width);
  void ConfigWrite(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, unsigned width, std::uint32_t v);
  bool CurrentConfig(const AdapterFunction& f, std::array<std::uint8_t, SnapshotBytes>& now);
  const std::vector<IomemEntry>& Iomem();
  hw::Window MapFile(const std::string& path, std::uint64_t file_offset, std::uint64_t device_bytes,
                     std::uint32_t phys, const char* region, bool sync, std::size_t function = NoFunction);
  // The mapping's window without the trace (the restore, the saved registers).
  hw::Window UntracedWindow(const Mapping& m);
  void SaveSetupRegisters(Mapping& m);
  void RestoreRegisters(const Mapping& m, RestoreReport* report);
  void Refuse(const std::string& what, const std::string& why);
  void Trace(const char* op, const std::string& target, const std::string& width, const std::string& value);
  void TraceWindow(const char* op, std::uint32_t phys, unsigned width, std::uint32_t value);
  [[nodiscard]] bool writing() const { return options_.mode == Mode::Update; }

  Os& os_;
  PortOptions options_;
  std::vector<AdapterFunction> adapters_;
  std::vector<std::string> refusals_;
  std::vector<Mapping> mappings_;
  std::vector<std::pair<std::uint32_t, int>> read_fds_;  // (bus << 8 | devfn, fd or -errno) of other functions
  std::vector<IomemEntry> iomem_;
  bool iomem_read_ = false;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> relocation_refused_;
  bool in_backup_ = false;
  bool preflight_passed_ = false;
  bool restart_requested_ = false;
  bool restart_held_ = false;
  std::uint64_t start_ns_ = 0;
  bool restored_whole_ = true;
  bool held_record_written_ = false;
  // The terminal as found, while the key wait has it in non-canonical mode.
  bool terminal_changed_ = false;
  bool told_not_a_terminal_ = false;
  termios saved_termios_{};
  std::unique_ptr<Tracer> tracer_;
};

}  // namespace bbflash::linuxport
