#pragma once
// The time the device server gives the simulated parts it serves to a QEMU
// guest, and what the host's scheduler took from it.
//
// Under TCG the guest's clock follows the host's, so the parts run on the
// host's monotonic clock too: an erase, a write cycle, a settle takes as long
// for the part as for the guest's own waits and time-outs. One limit is too
// short for that: a page-write part's byte-load window (150 µs, stretched by
// --window-scale), the longest a page byte may follow the one before. Every
// access goes to the server and back through a socket, so whenever the host
// does not run QEMU or the server (a loaded or slow machine) the gap between
// two page bytes grows by that wait, and a page load that the guest made at
// its own pace would end early: a test that fails on the host's speed.
//
// So, between two consecutive memory writes with no read between them (where
// a page load runs; a read of the part ends a load anyway), the gap counts
// only the time that QEMU and the server were not kept waiting to run: the
// host gap less their scheduler waits (time runnable but not running, from
// the kernel's schedstat), never below zero. What the guest itself spends
// there, running or sleeping, still counts in full, so a guest that pauses
// too long between page bytes still gets the part's behaviour (the load ends
// at the pause). Everywhere else the host gap counts in full, so that the
// parts keep pace with the guest's clock.
//
// PartClock keeps that reckoning; it is fed the host time of each access and
// the waits since the one before (SchedulerWaits reads them).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bbflash::qemutest {

class PartClock {
 public:
  // An access at host time `host_ns` (since the start); `waited_ns`: the
  // scheduler waits since the previous access (only asked for while
  // discounting(), see below). Returns the parts' time at this access.
  std::uint64_t Access(bool write, std::uint64_t host_ns, std::uint64_t waited_ns);
  // The parts' time at host time `host_ns` with no access (the end of QEMU).
  [[nodiscard]] std::uint64_t At(std::uint64_t host_ns) const { return host_ns - discounted_ns_; }

  // Whether the gap before the next access is discounted if that access is a
  // write too (the last access was one): the server reads the scheduler waits
  // only then.
  [[nodiscard]] bool discounting() const { return in_write_run_; }
  // The host time taken out so far, and the longest gap between two writes
  // that counted.
  [[nodiscard]] std::uint64_t discounted_ns() const { return discounted_ns_; }
  [[nodiscard]] std::uint64_t longest_counted_ns() const { return longest_counted_ns_; }
  // The gap that counted before the last access when it and the one before
  // were writes; 0 otherwise.
  [[nodiscard]] std::uint64_t last_counted_ns() const { return last_counted_ns_; }

 private:
  bool in_write_run_ = false;
  std::uint64_t last_host_ns_ = 0;
  std::uint64_t discounted_ns_ = 0;
  std::uint64_t longest_counted_ns_ = 0;
  std::uint64_t last_counted_ns_ = 0;
};

// The scheduler waits of a set of threads (QEMU's, the server's own), from
// /proc/PID/task/TID/schedstat (second field: nanoseconds spent runnable on a
// run queue). Without schedstat (a kernel built without it) total() is 0 and
// available() false: the host gaps then count in full.
class SchedulerWaits {
 public:
  explicit SchedulerWaits(pid_t qemu);
  ~SchedulerWaits();
  SchedulerWaits(const SchedulerWaits&) = delete;
  SchedulerWaits& operator=(const SchedulerWaits&) = delete;

  // Looks for QEMU's threads again (they come and go: I/O workers).
  void Rescan();
  // The sum of the waits of every thread known, now.
  std::uint64_t total();
  [[nodiscard]] bool available() const { return available_; }

 private:
  void Close();
  pid_t qemu_;
  std::vector<int> fds_;
  int self_ = -1;
  bool available_ = false;
};

}  // namespace bbflash::qemutest
