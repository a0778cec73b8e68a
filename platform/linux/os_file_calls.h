#pragma once
// The atomic file writer's calls (common/atomic_file.h) made through the Os
// seam, so that every file the platform saves goes where its Os says: the
// live system, a fake tree, or the simulated PC's disk.

#include <string>

#include "common/atomic_file.h"
#include "platform/linux/os.h"

namespace bbflash::linuxport {

class OsFileCalls final : public common::FileCalls {
 public:
  explicit OsFileCalls(Os& os) : os_(os) {}
  int Open(const std::string& path, int flags, unsigned mode) override { return os_.Open(path, flags, mode); }
  long Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) override { return os_.Pwrite(fd, buf, n, off); }
  int Fsync(int fd) override { return os_.Fsync(fd); }
  int Close(int fd) override { return os_.Close(fd); }
  int Rename(const std::string& from, const std::string& to, bool replace) override {
    return replace ? os_.Rename(from, to) : os_.RenameNoReplace(from, to);
  }
  int Unlink(const std::string& path) override { return os_.Unlink(path); }

 private:
  Os& os_;
};

}  // namespace bbflash::linuxport
