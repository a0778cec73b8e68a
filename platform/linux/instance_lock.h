#pragma once
// One bbflash at a time: an exclusive flock on /run/bbflash.lock, held until
// the process ends. The listing takes no lock (it opens nothing for writing).

#include <optional>
#include <string>

#include "platform/linux/os.h"

namespace bbflash::linuxport {

inline constexpr const char* InstanceLockPath = "/run/bbflash.lock";

class InstanceLock {
 public:
  explicit InstanceLock(Os& os) : os_(os) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // nullopt when the lock is ours; otherwise the sentence saying why not.
  [[nodiscard]] std::optional<std::string> Take();

 private:
  Os& os_;
  int fd_ = -1;
};

}  // namespace bbflash::linuxport
