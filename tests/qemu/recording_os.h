#pragma once
// The real system calls (RealOs under "/"), with a count of everything the
// platform asks for that could change the machine: a pwrite, a writable or
// shared-writable mapping, a file opened for writing. The guest program uses it
// to show that a refusal wrote nothing, and how many configuration writes a
// step made.

#include <fcntl.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/os.h"

namespace bbflash::qemutest {

class RecordingOs final : public linuxport::Os {
 public:
  struct Counts {
    int pwrites = 0;        // every pwrite, whatever the file
    int config_pwrites = 0; // of those, to a PCI configuration file
    int writable_maps = 0;  // mmaps with PROT_WRITE of a file
    int write_opens = 0;    // opens with O_WRONLY or O_RDWR
  };

  [[nodiscard]] const Counts& counts() const { return counts_; }
  void ResetCounts() { counts_ = {}; }
  // The paths opened for writing, in order.
  [[nodiscard]] const std::vector<std::string>& write_opened() const { return write_opened_; }

  int Open(const std::string& path, int flags, unsigned mode = 0) override {
    const int fd = real_.Open(path, flags, mode);
    if ((flags & O_ACCMODE) != O_RDONLY) {
      ++counts_.write_opens;
      write_opened_.push_back(path);
    }
    if (fd >= 0) {
      paths_[fd] = path;
    }
    return fd;
  }
  int Close(int fd) override {
    paths_.erase(fd);
    return real_.Close(fd);
  }
  long Pread(int fd, void* buf, std::size_t n, std::int64_t off) override { return real_.Pread(fd, buf, n, off); }
  long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) override {
    ++counts_.pwrites;
    const auto it = paths_.find(fd);
    if (it != paths_.end() && it->second.size() >= 7 && it->second.ends_with("/config")) {
      ++counts_.config_pwrites;
    }
    return real_.Pwrite(fd, buf, n, off);
  }
  int Fsync(int fd) override { return real_.Fsync(fd); }
  int Flock(int fd, int operation) override { return real_.Flock(fd, operation); }
  int Readlink(const std::string& path, std::string& target) override { return real_.Readlink(path, target); }
  int ListDir(const std::string& path, std::vector<std::string>& names) override {
    return real_.ListDir(path, names);
  }
  int Exists(const std::string& path) override { return real_.Exists(path); }
  int Stat(const std::string& path, linuxport::FileStatus& st, bool follow) override {
    return real_.Stat(path, st, follow);
  }
  int FileSystemType(const std::string& path, std::uint64_t& type) override {
    return real_.FileSystemType(path, type);
  }
  int Mkdir(const std::string& path, unsigned mode) override { return real_.Mkdir(path, mode); }
  int Rename(const std::string& from, const std::string& to) override { return real_.Rename(from, to); }
  int Unlink(const std::string& path) override { return real_.Unlink(path); }
  void* Mmap(void* addr, std::size_t length, int prot, int flags, int fd, std::int64_t offset, int* err) override {
    if (fd >= 0 && (prot & PROT_WRITE) != 0) {
      ++counts_.writable_maps;
    }
    return real_.Mmap(addr, length, prot, flags, fd, offset, err);
  }
  int Munmap(void* addr, std::size_t length) override { return real_.Munmap(addr, length); }
  int MlockAll() override { return real_.MlockAll(); }
  int MunlockAll() override { return real_.MunlockAll(); }
  unsigned EffectiveUid() override { return real_.EffectiveUid(); }
  int SetRealtime(bool on) override { return real_.SetRealtime(on); }
  std::uint64_t MonotonicNs() override { return real_.MonotonicNs(); }
  void SleepNs(std::uint64_t ns) override { real_.SleepNs(ns); }
  linuxport::WallTime LocalTime() override { return real_.LocalTime(); }
  bool IsTerminal(int fd) override { return real_.IsTerminal(fd); }
  int GetTermios(int fd, termios& t) override { return real_.GetTermios(fd, t); }
  int SetTermios(int fd, const termios& t) override { return real_.SetTermios(fd, t); }
  int PollIn(int fd, int timeout_ms) override { return real_.PollIn(fd, timeout_ms); }
  void Sync() override { real_.Sync(); }
  int Run(const std::vector<std::string>& argv) override { return real_.Run(argv); }
  int Reboot() override { return -1; }  // the guest test never restarts the guest this way

 private:
  linuxport::RealOs real_{"/"};
  Counts counts_;
  std::vector<std::string> write_opened_;
  std::map<int, std::string> paths_;
};

}  // namespace bbflash::qemutest
