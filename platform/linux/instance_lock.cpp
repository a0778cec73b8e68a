/*
 * Keeps a second bbflash from running at the same time. Take opens the lock file under /run with
 * flags that refuse a link or a FIFO, checks that it is a regular file owned by root that no one
 * else can write, and takes a non-blocking exclusive flock. The descriptor is kept in fd_ only
 * once the lock is held, and the destructor closes it, which releases the lock. Each failure comes
 * back as a sentence for the user.
 */
#include "platform/linux/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace bbflash::linuxport {

InstanceLock::~InstanceLock() {
  // Closing the descriptor drops the flock. fd_ is still -1 when Take never succeeded.
  if (fd_ >= 0) (void)os_.Close(fd_);
}

namespace {

// What is wrong with the open lock file; nullopt when it is root's own regular file.
std::optional<std::string> LockFileProblem(const struct stat& st) {
  // The file's type is judged before its owner and mode, so a FIFO or a device is named as such.
  if (S_ISFIFO(st.st_mode)) return "is a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // Only a file owned by root that neither group nor others can write is accepted as the lock.
  if (st.st_uid != 0) return "belongs to user " + std::to_string(st.st_uid) + ", not root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by other users than root";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> InstanceLock::Take() {
  // Never through a link, never waiting on a FIFO, never a terminal; nothing
  // is ever written into it, only locked.
  const int fd = os_.Open(InstanceLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  // Os::Open returns a negative errno. With O_NOFOLLOW, a symbolic link as the last component
  // gives ELOOP, and opening a directory for writing gives EISDIR.
  if (fd == -ELOOP) {
    return std::string("its lock file ") + InstanceLockPath +
           " is a symbolic link, which bbflash does not follow: remove it, then run bbflash again.";
  }
  if (fd == -EISDIR) {
    return std::string("its lock file ") + InstanceLockPath + " is a directory: remove it, then run bbflash again.";
  }
  if (fd < 0) {
    return std::string("could not open its lock file ") + InstanceLockPath + " (" + std::strerror(-fd) +
           "): run it as root on a system with a writable /run.";
  }
  struct stat st{};
  const int r_stat = os_.Fstat(fd, st);
  // A failed fstat is reported like a bad file, and that descriptor is closed as well.
  std::optional<std::string> problem =
      r_stat != 0 ? std::optional<std::string>(std::string("cannot be examined (") + std::strerror(-r_stat) + ")")
                  : LockFileProblem(st);
  if (problem) {
    (void)os_.Close(fd);
    return std::string("its lock file ") + InstanceLockPath + " " + *problem +
           ": remove it, then run bbflash again.";
  }
  // With LOCK_NB, a lock held by another process fails at once with EWOULDBLOCK instead of
  // waiting.
  const int r = os_.Flock(fd, LOCK_EX | LOCK_NB);
  if (r != 0) {
    (void)os_.Close(fd);
    if (r == -EWOULDBLOCK) {
      return std::string("Another bbflash is running (it holds ") + InstanceLockPath +
             "): wait for it to end, then run bbflash again.";
    }
    return std::string("could not lock ") + InstanceLockPath + " (" + std::strerror(-r) + ").";
  }
  // fd_ is set only here, after the lock is held. Every earlier failure has already closed its own
  // descriptor.
  fd_ = fd;
  return std::nullopt;
}

}  // namespace bbflash::linuxport
