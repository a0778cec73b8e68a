#include "platform/linux/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace bbflash::linuxport {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) (void)os_.Close(fd_);
}

std::optional<std::string> InstanceLock::Take() {
  const int fd = os_.Open(InstanceLockPath, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    return std::string("could not open its lock file ") + InstanceLockPath + " (" + std::strerror(-fd) +
           "): run it as root on a system with a writable /run.";
  }
  const int r = os_.Flock(fd, LOCK_EX | LOCK_NB);
  if (r != 0) {
    (void)os_.Close(fd);
    if (r == -EWOULDBLOCK) {
      return std::string("Another bbflash is running (it holds ") + InstanceLockPath +
             "): wait for it to end, then run bbflash again.";
    }
    return std::string("could not lock ") + InstanceLockPath + " (" + std::strerror(-r) + ").";
  }
  fd_ = fd;
  return std::nullopt;
}

}  // namespace bbflash::linuxport
