#pragma once
// The one seam between the Linux platform and the kernel: every system call the
// platform makes, and every path it opens, goes through an Os. RealOs makes the
// calls for real under a file-system root prefix ("/" on a live system, a fake
// tree in tests); a test wraps it to record what was opened and how, and to
// make chosen calls fail the way the kernel refuses them.
//
// Conventions: paths are written as on the live system ("/sys/bus/pci/...");
// calls that return int or long give -errno on failure.

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#if !defined(BBFLASH_MMIO_WINDOWS)
#include "hw/window.h"
#endif

struct termios;
struct stat;

namespace bbflash::linuxport {

// Local time of day with real hundredths (the DOS-style date and time).
struct WallTime {
  int year = 1980;
  int month = 1;
  int day = 1;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int hundredths = 0;
};

// What Stat reports of a file.
struct FileStatus {
  unsigned mode = 0;  // type and permission bits (st_mode)
  unsigned uid = 0;   // owner
  std::uint64_t links = 0;
};

class Os {
 public:
  virtual ~Os() = default;

  // Files.
  virtual int Open(const std::string& path, int flags, unsigned mode = 0) = 0;
  virtual int Close(int fd) = 0;
  virtual long Pread(int fd, void* buf, std::size_t n, std::int64_t off) = 0;
  virtual long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Flock(int fd, int operation) = 0;
  // fstat of an open file: 0, or the negative errno. The default asks the
  // kernel, for the systems whose descriptors are the kernel's.
  virtual int Fstat(int fd, struct stat& st);
  virtual int Readlink(const std::string& path, std::string& target) = 0;
  virtual int ListDir(const std::string& path, std::vector<std::string>& names) = 0;
  // 0 when the path exists (stat follows links).
  virtual int Exists(const std::string& path) = 0;
  // stat (follow) or lstat (the link itself) of the path.
  virtual int Stat(const std::string& path, FileStatus& st, bool follow) = 0;
  // The file system's magic number (statfs f_type).
  virtual int FileSystemType(const std::string& path, std::uint64_t& type) = 0;
  virtual int Mkdir(const std::string& path, unsigned mode) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // A rename that never replaces anything at `to` (-EEXIST then). The default
  // looks (lstat) before a plain Rename; the real system asks the kernel for
  // it in one step (renameat2 with RENAME_NOREPLACE).
  virtual int RenameNoReplace(const std::string& from, const std::string& to);
  virtual int Unlink(const std::string& path) = 0;

  // Memory. Mmap returns nullptr on failure with *err set to the errno; fd -1
  // with MAP_ANONYMOUS in flags maps anonymous memory (the PROT_NONE guard).
  virtual void* Mmap(void* addr, std::size_t length, int prot, int flags, int fd, std::int64_t offset,
                     int* err) = 0;
  virtual int Munmap(void* addr, std::size_t length) = 0;
  virtual int MlockAll() = 0;
  virtual int MunlockAll() = 0;
#if !defined(BBFLASH_MMIO_WINDOWS)
  // Only in the test build whose windows reach a bus (hw/window.h; the shipped
  // bbflash is built with BBFLASH_MMIO_WINDOWS and has no such call): the bus
  // that carries every access to memory Mmap mapped, by the address Mmap gave
  // (an Os that serves one hands out addresses below 4 GiB). None here.
  virtual hw::WindowBus* MappedMemory() { return nullptr; }
#endif

  // Process.
  virtual unsigned EffectiveUid() = 0;
  // SCHED_FIFO at the given priority when on, SCHED_OTHER when off.
  virtual int SetRealtime(bool on) = 0;

  // Time: CLOCK_MONOTONIC in nanoseconds, a clock_nanosleep on it, the local time.
  virtual std::uint64_t MonotonicNs() = 0;
  virtual void SleepNs(std::uint64_t ns) = 0;
  virtual WallTime LocalTime() = 0;

  // Terminal and keyboard.
  virtual bool IsTerminal(int fd) = 0;
  virtual int GetTermios(int fd, termios& t) = 0;
  virtual int SetTermios(int fd, const termios& t) = 0;
  // > 0 when fd is readable within timeout_ms.
  virtual int PollIn(int fd, int timeout_ms) = 0;

  // Restart.
  virtual void Sync() = 0;
  // Runs a program (no shell) and waits: its exit status, or -errno.
  virtual int Run(const std::vector<std::string>& argv) = 0;
  virtual int Reboot() = 0;  // reboot(RB_AUTOBOOT)
  // Holds off sleep, shutdown and idle (a logind inhibitor lock) until the
  // descriptor it returns is closed; a negative errno with *why when it cannot
  // (no logind: the default, and the QEMU guest's static build).
  virtual int InhibitSleep(const std::string& who, const std::string& why_lock, std::string* why) {
    (void)who;
    (void)why_lock;
    *why = "logind is not running";
    return -ENOSYS;
  }
};

// The real system calls, every path taken under `root` ("/" on a live system).
class RealOs : public Os {
 public:
  explicit RealOs(std::string root = "/");
  [[nodiscard]] const std::string& root() const { return root_; }
  // The path as it is opened: root + path.
  [[nodiscard]] std::string Rooted(const std::string& path) const;

  int Open(const std::string& path, int flags, unsigned mode = 0) override;
  int Close(int fd) override;
  long Pread(int fd, void* buf, std::size_t n, std::int64_t off) override;
  long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) override;
  int Fsync(int fd) override;
  int Flock(int fd, int operation) override;
  int Readlink(const std::string& path, std::string& target) override;
  int ListDir(const std::string& path, std::vector<std::string>& names) override;
  int Exists(const std::string& path) override;
  int Stat(const std::string& path, FileStatus& st, bool follow) override;
  int FileSystemType(const std::string& path, std::uint64_t& type) override;
  int Mkdir(const std::string& path, unsigned mode) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  void* Mmap(void* addr, std::size_t length, int prot, int flags, int fd, std::int64_t offset, int* err) override;
  int Munmap(void* addr, std::size_t length) override;
  int MlockAll() override;
  int MunlockAll() override;
  unsigned EffectiveUid() override;
  int SetRealtime(bool on) override;
  std::uint64_t MonotonicNs() override;
  void SleepNs(std::uint64_t ns) override;
  WallTime LocalTime() override;
  bool IsTerminal(int fd) override;
  int GetTermios(int fd, termios& t) override;
  int SetTermios(int fd, const termios& t) override;
  int PollIn(int fd, int timeout_ms) override;
  void Sync() override;
  int Run(const std::vector<std::string>& argv) override;
  int Reboot() override;

 private:
  std::string root_;
};

}  // namespace bbflash::linuxport
