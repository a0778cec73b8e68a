/*
 * Turns host time into the simulated parts' time, and reads the scheduler waits that time is
 * discounted by. PartClock::Access takes a host time and the waits since the previous access and
 * returns the parts' time. Only a gap between two consecutive writes is shortened, by at most its
 * own length. SchedulerWaits keeps schedstat descriptors for the server's own thread and for each
 * QEMU task, and total() sums their second fields on each call.
 */
#include "part_clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace bbflash::qemutest {

std::uint64_t PartClock::Access(bool write, std::uint64_t host_ns, std::uint64_t waited_ns) {
  // A host time earlier than the last one is raised to it, so the gap never wraps and the returned
  // time never goes back.
  if (host_ns < last_host_ns_) host_ns = last_host_ns_;
  last_counted_ns_ = 0;
  if (in_write_run_ && write) {
    const std::uint64_t gap = host_ns - last_host_ns_;
    // The discount is capped at the gap. For a 400 ms gap with 399.98 ms waited, 20 µs counts;
    // with 3 s waited over a 2 s gap, nothing counts.
    const std::uint64_t taken = waited_ns < gap ? waited_ns : gap;
    discounted_ns_ += taken;
    last_counted_ns_ = gap - taken;
    if (last_counted_ns_ > longest_counted_ns_) longest_counted_ns_ = last_counted_ns_;
  }
  // A read breaks the run, so the next write's gap counts in full.
  in_write_run_ = write;
  last_host_ns_ = host_ns;
  return host_ns - discounted_ns_;
}

namespace {

// The second field of a schedstat file: nanoseconds waited on a run queue.
bool ReadWait(int fd, std::uint64_t& wait) {
  char buf[128];
  // Reading at offset 0 lets the same descriptor give fresh figures on every call; one byte is
  // kept free for the terminator.
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* end = nullptr;
  (void)std::strtoull(buf, &end, 10);
  if (end == buf) return false;
  const char* field = end;
  wait = std::strtoull(field, &end, 10);
  return end != field;
}

}  // namespace

SchedulerWaits::SchedulerWaits(pid_t qemu) : qemu_(qemu) {
  self_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  std::uint64_t w = 0;
  available_ = self_ >= 0 && ReadWait(self_, w);
  Rescan();
}

SchedulerWaits::~SchedulerWaits() {
  Close();
  if (self_ >= 0) close(self_);
}

void SchedulerWaits::Close() {
  for (const int fd : fds_) close(fd);
  fds_.clear();
}

void SchedulerWaits::Rescan() {
  Close();
  if (!available_) return;
  const std::string dir = "/proc/" + std::to_string(qemu_) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = open((dir + "/" + e->d_name + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds_.push_back(fd);
  }
  closedir(d);
}

std::uint64_t SchedulerWaits::total() {
  std::uint64_t sum = 0;
  std::uint64_t w = 0;
  if (self_ >= 0 && ReadWait(self_, w)) sum += w;
  for (const int fd : fds_) {
    if (ReadWait(fd, w)) sum += w;
  }
  return sum;
}

}  // namespace bbflash::qemutest
