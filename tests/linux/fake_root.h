#pragma once
// A fake system for the Linux platform: a temporary directory laid out like the
// live one (sys/bus/pci/devices, proc, dev/mem, run, var/lib), and an Os that
// makes the real calls under it while recording what was opened and how, and
// failing chosen calls the way the kernel refuses them.

#include <fcntl.h>
#include <sys/mman.h>
#include <termios.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/os.h"

namespace bbflash::linuxtest {

// One fake PCI function.
struct FakeFunction {
  std::uint8_t bus = 1;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  std::uint16_t domain = 0;
  std::uint16_t vendor = 0x5A56;
  std::uint16_t device_id = 0x0501;
  std::uint16_t command = 0x0003;
  std::uint32_t class_code = 0x030000;
  std::uint32_t subsystem = 0x00014244;
  // Memory BARs 0 and 2, I/O BAR 1 (start, size); size 0 = none.
  std::uint64_t bar0 = 0xD0000000, bar0_size = 0x1000000;
  std::uint64_t bar1 = 0xC000, bar1_size = 0x100;
  std::uint64_t bar2 = 0xE0000000, bar2_size = 0x20000;
  std::uint32_t rom_bar = 0;             // configuration value at 0x30
  std::uint64_t rom_res = 0, rom_res_size = 0;  // the kernel's record of the ROM
  std::size_t config_size = 256;
  bool resource_files = true;
  std::optional<std::string> driver;

  [[nodiscard]] std::string name() const;
};

// The maker's function at bus:device.function with everything else as above.
[[nodiscard]] inline FakeFunction Fn(std::uint8_t bus, std::uint8_t device = 0, std::uint8_t function = 0) {
  FakeFunction f;
  f.bus = bus;
  f.device = device;
  f.function = function;
  return f;
}
// Another maker's function (a plain device, no BARs of interest).
[[nodiscard]] inline FakeFunction OtherFn(std::uint8_t bus) {
  FakeFunction f = Fn(bus);
  f.vendor = 0x1AF4;
  f.device_id = 0x1041;
  return f;
}

class FakeRoot {
 public:
  FakeRoot();
  ~FakeRoot();
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  [[nodiscard]] const std::string& path() const { return root_; }
  [[nodiscard]] std::string At(const std::string& p) const { return root_ + p; }

  void Add(const FakeFunction& f);
  void Write(const std::string& p, const std::string& text) const;
  void WriteBytes(const std::string& p, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const;
  [[nodiscard]] std::vector<std::uint8_t> ReadBytes(const std::string& p, std::uint64_t offset, std::size_t n) const;
  void Symlink(const std::string& target, const std::string& p) const;
  void MakeDir(const std::string& p) const;
  // The function's configuration bytes.
  [[nodiscard]] std::vector<std::uint8_t> Config(const FakeFunction& f, std::size_t n = 64) const;

 private:
  std::string root_;
};

// What a test sees of the calls, and which it makes fail.
struct OpenCall {
  std::string path;
  int flags = 0;
};
struct MmapCall {
  std::string path;  // "" for anonymous
  std::size_t length = 0;
  int prot = 0;
  int flags = 0;
  std::int64_t offset = 0;
};
struct IoCall {
  std::string path;
  bool write = false;
  std::size_t n = 0;
  std::int64_t offset = 0;
};

enum class Call { Open, Pread, Pwrite, Mmap, Fsync, Rename };

class RecordingOs final : public linuxport::Os {
 public:
  explicit RecordingOs(std::string root);

  // The call fails with -err when its path contains `path_part`.
  void Fail(Call call, std::string path_part, int err) { failures_.push_back({call, std::move(path_part), err}); }

  std::vector<OpenCall> opens;
  std::vector<MmapCall> mmaps;
  std::vector<IoCall> io;
  std::vector<std::string> fsyncs;    // paths
  std::vector<std::string> renames;   // "from -> to"
  std::vector<std::string> events;    // sync, run ..., reboot, realtime on/off, mlock, munlock, termios set
  int flocks = 0;
  int mkdirs = 0;
  int unlinks = 0;

  // Process, terminal and clock as the test wants them.
  unsigned uid = 0;
  bool stdin_tty = false;
  bool stderr_tty = false;
  int poll_result = 0;
  int poll_calls = 0;
  termios terminal{};
  std::optional<std::uint64_t> fs_type;  // statfs answer; unset: the real one
  std::optional<std::uint64_t> clock_ns; // scripted monotonic clock; SleepNs advances it
  int run_status = -1;                   // what Run answers
  int reboot_result = -1;

  int Open(const std::string& path, int flags, unsigned mode = 0) override;
  int Close(int fd) override;
  long Pread(int fd, void* buf, std::size_t n, std::int64_t off) override;
  long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) override;
  int Fsync(int fd) override;
  int Flock(int fd, int operation) override;
  // As Stat: the test's own files show as owned by `uid`.
  int Fstat(int fd, struct stat& st) override;
  int Readlink(const std::string& path, std::string& target) override { return real_.Readlink(path, target); }
  int ListDir(const std::string& path, std::vector<std::string>& names) override {
    return real_.ListDir(path, names);
  }
  int Exists(const std::string& path) override { return real_.Exists(path); }
  // The fake tree's files, made by the test's own user, show as owned by `uid`.
  int Stat(const std::string& path, linuxport::FileStatus& st, bool follow) override;
  int FileSystemType(const std::string& path, std::uint64_t& type) override;
  int Mkdir(const std::string& path, unsigned mode) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  void* Mmap(void* addr, std::size_t length, int prot, int flags, int fd, std::int64_t offset, int* err) override;
  int Munmap(void* addr, std::size_t length) override { return real_.Munmap(addr, length); }
  int MlockAll() override;
  int MunlockAll() override;
  unsigned EffectiveUid() override { return uid; }
  int SetRealtime(bool on) override;
  std::uint64_t MonotonicNs() override;
  void SleepNs(std::uint64_t ns) override;
  linuxport::WallTime LocalTime() override;
  bool IsTerminal(int fd) override { return fd == 0 ? stdin_tty : fd == 2 ? stderr_tty : false; }
  int GetTermios(int fd, termios& t) override;
  int SetTermios(int fd, const termios& t) override;
  int PollIn(int fd, int timeout_ms) override;
  void Sync() override { events.emplace_back("sync"); }
  int Run(const std::vector<std::string>& argv) override;
  int Reboot() override;

  // Counts of what the checks care about.
  [[nodiscard]] bool OpenedForWriting() const;
  [[nodiscard]] bool MappedWritable() const;
  [[nodiscard]] int WritesTo(const std::string& path_part) const;
  [[nodiscard]] std::vector<IoCall> IoOn(const std::string& path_part) const;

 private:
  struct Failure {
    Call call;
    std::string path_part;
    int err;
  };
  [[nodiscard]] int Injected(Call call, const std::string& path) const;
  [[nodiscard]] std::string PathOf(int fd) const;

  linuxport::RealOs real_;
  std::vector<Failure> failures_;
  std::map<int, std::string> fds_;
};

}  // namespace bbflash::linuxtest
