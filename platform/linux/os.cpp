/*
 * Implements the Os seam with direct Linux system calls, prefixing every path argument with the
 * root given at construction. It also defines the base-class defaults Fstat, which RealOs
 * inherits, and RenameNoReplace, which RealOs overrides. Failures come back as negative errno
 * through the Result helpers, which read errno immediately after the call. Run and Reboot refuse
 * with -EPERM unless the root is exactly "/", so a fake tree never launches programs or restarts
 * the host.
 */
#include "platform/linux/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/atomic_file.h"

namespace bbflash::linuxport {
namespace {

// These turn -1 into -errno and pass any other value through unchanged, such as a descriptor or a
// byte count; errno must be read before any later call can change it.
int Result(int r) { return r < 0 ? -errno : r; }
long Result(ssize_t r) { return r < 0 ? -errno : static_cast<long>(r); }

}  // namespace

// Trailing slashes are stripped but a lone "/" is kept: "/tmp/fake/" becomes "/tmp/fake", so
// Rooted("/dev/mem") gives "/tmp/fake/dev/mem" with no double slash.
RealOs::RealOs(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string RealOs::Rooted(const std::string& path) const {
  // An empty root is treated like "/" here, so paths reach the kernel as given.
  if (root_ == "/" || root_.empty()) return path;
  return root_ + path;
}

int RealOs::Open(const std::string& path, int flags, unsigned mode) {
  // O_CLOEXEC is always added, so no opened file is inherited by programs started through Run.
  return Result(::open(Rooted(path).c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}
int RealOs::Close(int fd) { return Result(::close(fd)); }
long RealOs::Pread(int fd, void* buf, std::size_t n, std::int64_t off) {
  return Result(::pread(fd, buf, n, static_cast<off_t>(off)));
}
long RealOs::Pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) {
  return Result(::pwrite(fd, buf, n, static_cast<off_t>(off)));
}
int RealOs::Fsync(int fd) { return Result(::fsync(fd)); }
int RealOs::Flock(int fd, int operation) { return Result(::flock(fd, operation)); }

// This asks the kernel directly, so it is right only for an Os whose descriptors are real kernel
// descriptors.
int Os::Fstat(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 ? 0 : -errno; }

// Only -ENOENT from the lstat lets the rename go ahead; a file found at `to` gives -EEXIST, and
// any other Stat error is returned as it is.
int Os::RenameNoReplace(const std::string& from, const std::string& to) {
  FileStatus st;
  if (const int r = Stat(to, st, false); r != -ENOENT) return r == 0 ? -EEXIST : r;
  return Rename(from, to);
}

int RealOs::Readlink(const std::string& path, std::string& target) {
  // readlink writes no terminating NUL, so the returned count n is used as the length.
  char buf[4096];
  const ssize_t n = ::readlink(Rooted(path).c_str(), buf, sizeof buf);
  if (n < 0) return -errno;
  target.assign(buf, static_cast<std::size_t>(n));
  return 0;
}

int RealOs::ListDir(const std::string& path, std::vector<std::string>& names) {
  DIR* d = ::opendir(Rooted(path).c_str());
  if (d == nullptr) return -errno;
  // names is cleared only after opendir succeeds, so on failure the caller's vector is left as it
  // was; the order is readdir's.
  names.clear();
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return 0;
}

int RealOs::Exists(const std::string& path) {
  struct stat st{};
  return Result(::stat(Rooted(path).c_str(), &st));
}

int RealOs::Stat(const std::string& path, FileStatus& status, bool follow) {
  struct stat st{};
  const std::string p = Rooted(path);
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return -errno;
  status.mode = st.st_mode;
  status.uid = st.st_uid;
  status.links = st.st_nlink;
  return 0;
}

int RealOs::FileSystemType(const std::string& path, std::uint64_t& type) {
  struct statfs st{};
  if (::statfs(Rooted(path).c_str(), &st) != 0) return -errno;
  type = static_cast<std::uint64_t>(st.f_type);
  return 0;
}

int RealOs::Mkdir(const std::string& path, unsigned mode) {
  return Result(::mkdir(Rooted(path).c_str(), static_cast<mode_t>(mode)));
}
int RealOs::Rename(const std::string& from, const std::string& to) {
  return Result(::rename(Rooted(from).c_str(), Rooted(to).c_str()));
}
int RealOs::RenameNoReplace(const std::string& from, const std::string& to) {
  // Both paths are rooted first and handed to the shared common helper; there is no separate lstat
  // step as in the base default.
  return common::RenameNoReplace(Rooted(from), Rooted(to));
}
int RealOs::Unlink(const std::string& path) { return Result(::unlink(Rooted(path).c_str())); }

void* RealOs::Mmap(void* addr, std::size_t length, int prot, int flags, int fd, std::int64_t offset, int* err) {
  void* p = ::mmap(addr, length, prot, flags, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    // err may be null when the caller does not want the errno; nullptr is returned in place of
    // MAP_FAILED.
    if (err != nullptr) *err = errno;
    return nullptr;
  }
  return p;
}
int RealOs::Munmap(void* addr, std::size_t length) { return Result(::munmap(addr, length)); }
int RealOs::MlockAll() { return Result(::mlockall(MCL_CURRENT | MCL_FUTURE)); }
int RealOs::MunlockAll() { return Result(::munlockall()); }

unsigned RealOs::EffectiveUid() { return ::geteuid(); }

int RealOs::SetRealtime(bool on) {
  sched_param p{};
  // The priority is one above the minimum for SCHED_FIFO and 0 for SCHED_OTHER, which accepts no
  // other value; pid 0 means the caller.
  p.sched_priority = on ? sched_get_priority_min(SCHED_FIFO) + 1 : 0;
  return Result(::sched_setscheduler(0, on ? SCHED_FIFO : SCHED_OTHER, &p));
}

std::uint64_t RealOs::MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 500 ns give 2'000'000'500.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void RealOs::SleepNs(std::uint64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
  // For example, 1'500'000'000 ns splits into 1 s and 500'000'000 ns.
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  // A signal that interrupts the sleep only shortens it; the caller's clock decides.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

WallTime RealOs::LocalTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::localtime_r(&ts.tv_sec, &t);
  WallTime w;
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  w.year = t.tm_year + 1900;
  w.month = t.tm_mon + 1;
  w.day = t.tm_mday;
  w.hours = t.tm_hour;
  w.minutes = t.tm_min;
  w.seconds = t.tm_sec;
  // Nanoseconds are truncated to hundredths: 987'654'321 ns gives 98.
  w.hundredths = static_cast<int>(ts.tv_nsec / 10'000'000);
  return w;
}

bool RealOs::IsTerminal(int fd) { return ::isatty(fd) == 1; }
int RealOs::GetTermios(int fd, termios& t) { return Result(::tcgetattr(fd, &t)); }
// TCSANOW applies the settings at once, without waiting for pending output to drain.
int RealOs::SetTermios(int fd, const termios& t) { return Result(::tcsetattr(fd, TCSANOW, &t)); }

int RealOs::PollIn(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return -errno;
  // Only readiness with POLLIN set counts; a timeout, or POLLHUP or POLLERR alone, gives 0.
  return r > 0 && (p.revents & POLLIN) != 0 ? 1 : 0;
}

void RealOs::Sync() { ::sync(); }

int RealOs::Run(const std::vector<std::string>& argv) {
  // A fake root never reaches the live system's programs.
  if (root_ != "/" || argv.empty()) return -EPERM;
  // The root must be exactly "/": an empty root, which Rooted treats like "/", is still refused by
  // the check above.
  std::vector<char*> args;
  // The pointers borrow argv's strings, which live until waitpid returns; execvp needs the
  // terminating null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -errno;
  // In the child only execvp and _exit run; exit status 127 means the program could not be
  // started.
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A wait interrupted by a signal is retried; any other waitpid failure is returned as -errno.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -errno;
  }
  // A normal exit gives its status (0-255); death by a signal gives 128 plus the signal number, so
  // SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RealOs::Reboot() {
  // A fake root never restarts the machine running the tests.
  if (root_ != "/") return -EPERM;
  return Result(::reboot(RB_AUTOBOOT));
}

}  // namespace bbflash::linuxport
