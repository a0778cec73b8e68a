// bbflash_device_server: serves the display adapters of a simulated PC (an
// ordinary machine file) to a QEMU guest as PCI functions, through QEMU 7.2's
// x-pci-proxy-dev, and starts that QEMU itself:
//
//   bbflash_device_server --machine FILE --state DIR --report FILE [--trace FILE]
//                         [--cut COUNTER:N+MS] [--window-scale K] [--progress FILE]
//                         [--disturb PAGES:OFFSET:MASK] -- QEMU ARGS...
//
// Each adapter becomes "-device x-pci-proxy-dev,addr=DD.0,fd=N" on QEMU's
// command line, at the machine's device number. An adapter on bus B > 0 sits
// behind a chain of B PCI-to-PCI bridges (QEMU's pci-bridge; each on the bus
// before it, at the highest slot no adapter there uses): the guest's firmware
// numbers their buses depth-first, 1 to B, and assigns the windows, so the
// adapter shows at the machine's bus number as a board in a slot does, and
// machine files run unedited. The configuration accesses carry no bus
// number: the server answers them with the adapter's own. The flash
// arrays are loaded from DIR and saved there when QEMU ends, in the format of
// bbflash-sim --state, so a run of bbflash-sim on the same machine and the
// same DIR sees the same parts.
//
// Time (part_clock.h says it at length): the parts run on the host's
// monotonic clock since the server started, as the guest's clock does under
// TCG, except between two consecutive memory writes (where a page load runs):
// there the time the host's scheduler kept QEMU or the server waiting to run
// does not count, so a page load is never broken by how the host schedules
// QEMU, while a guest that itself pauses too long between page bytes still
// ends its load. An access costs its usual virtual time on top, so the parts'
// clock may run a little ahead, never behind. --window-scale K multiplies the
// byte-load window of every page-write part by K (the proxy makes each access
// some tens of microseconds long: docs/testing.md, the QEMU write boots).
//
// --progress FILE: the number of messages served so far, replaced (a new
// file) about once a second while it grows, for a watchdog that ends a boot
// when nothing moves any more.
//
// QEMU ending is the power going: every part keeps what its operation had done
// at that instant, as on the simulated PC. --cut COUNTER:N+MS makes the cut
// ourselves: at the first access MS milliseconds or more after the parts'
// counter COUNTER (pages: page write cycles started; erases: erases started)
// reached N (on the parts' clock), QEMU is killed (SIGKILL) before that access
// is served.
//
// --disturb PAGES:OFFSET:MASK: a program disturb, a fault no check of a page
// as it is written can see: once the parts have programmed PAGES pages, the
// bits of MASK in the first adapter's cell at OFFSET flip (once). With PAGES
// past the page that holds OFFSET, that page was written and read back as
// good before the cell changed; only a read of the whole flash afterwards
// finds it. The report names it.
//
// The report (FILE) holds what the host checks, one line per fact, and nothing
// that varies between runs: each phase the guest marked (see proxied_adapter.h)
// as "read only" or which kinds of writes it made, every access of a width or
// place the adapter is never driven with, and the cut. Standard error gets the
// figures for reading: accesses, time, gaps between consecutive writes.
//
// Exit status: 0 when QEMU ended with 0 or was cut on purpose; 1 when QEMU
// failed or was killed by a signal from elsewhere; 2 for a usage error or an
// input that cannot be used.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/trace.h"
#include "part_clock.h"
#include "proxied_adapter.h"
#include "proxy_message.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "sim/parallel_page_flash.h"
#include "sim/part_catalogue.h"
#include "bbflash-sim/state_dir.h"

namespace {

using namespace bbflash;
using qemutest::ProxiedAdapter;
using qemutest::ProxyMessage;
using qemutest::ReadStatus;

volatile sig_atomic_t stop_signal = 0;
void OnStopSignal(int s) { stop_signal = s; }

std::uint64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

struct Cut {
  std::string counter;  // "pages" or "erases"
  std::uint64_t count = 0;
  std::uint64_t after_ms = 0;
};

struct Disturb {
  std::uint64_t pages = 0;
  std::uint32_t offset = 0;
  std::uint8_t mask = 0;
};

struct Options {
  std::string machine;
  std::string state;
  std::string report;
  std::string trace;
  std::optional<Cut> cut;
  std::optional<Disturb> disturb;
  std::uint64_t window_scale = 1;
  std::string progress;
  std::vector<std::string> qemu;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "bbflash_device_server: %s\n"
               "usage: bbflash_device_server --machine FILE --state DIR --report FILE [--trace FILE]\n"
               "                             [--cut pages|erases:N+MS] [--window-scale K] [--progress FILE]\n"
               "                             [--disturb PAGES:OFFSET:MASK]\n"
               "                             -- QEMU ARGS...\n",
               why);
  return 2;
}

std::optional<Cut> ParseCut(const std::string& text) {
  Cut c;
  const auto colon = text.find(':');
  const auto plus = text.find('+');
  if (colon == std::string::npos || plus == std::string::npos || plus < colon) return std::nullopt;
  c.counter = text.substr(0, colon);
  if (c.counter != "pages" && c.counter != "erases") return std::nullopt;
  char* end = nullptr;
  c.count = std::strtoull(text.c_str() + colon + 1, &end, 10);
  if (end != text.c_str() + plus || c.count == 0) return std::nullopt;
  c.after_ms = std::strtoull(text.c_str() + plus + 1, &end, 10);
  if (*end != '\0' || plus + 1 == text.size()) return std::nullopt;
  return c;
}

std::optional<Disturb> ParseDisturb(const std::string& text) {
  Disturb d;
  char* end = nullptr;
  d.pages = std::strtoull(text.c_str(), &end, 0);
  if (*end != ':' || end == text.c_str()) return std::nullopt;
  const char* next = end + 1;
  const unsigned long long offset = std::strtoull(next, &end, 0);
  if (*end != ':' || end == next || offset > 0xFFFFFFFFu) return std::nullopt;
  next = end + 1;
  const unsigned long long mask = std::strtoull(next, &end, 0);
  if (*end != '\0' || end == next || mask == 0 || mask > 0xFF) return std::nullopt;
  d.offset = static_cast<std::uint32_t>(offset);
  d.mask = static_cast<std::uint8_t>(mask);
  return d;
}

std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) o.qemu.emplace_back(argv[i]);
      break;
    }
    if (i + 1 >= argc) return Usage((a + " needs a value, or is unknown").c_str());
    const std::string v = argv[++i];
    if (a == "--machine") {
      o.machine = v;
    } else if (a == "--state") {
      o.state = v;
    } else if (a == "--report") {
      o.report = v;
    } else if (a == "--trace") {
      o.trace = v;
    } else if (a == "--cut") {
      o.cut = ParseCut(v);
      if (!o.cut) return Usage(("--cut " + v + ": not pages:N+MS or erases:N+MS").c_str());
    } else if (a == "--disturb") {
      o.disturb = ParseDisturb(v);
      if (!o.disturb) return Usage(("--disturb " + v + ": not PAGES:OFFSET:MASK").c_str());
    } else if (a == "--progress") {
      o.progress = v;
    } else if (a == "--window-scale") {
      o.window_scale = std::strtoull(v.c_str(), nullptr, 10);
      if (o.window_scale == 0) return Usage("--window-scale needs a whole number of 1 or more");
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (o.machine.empty() || o.state.empty() || o.report.empty() || o.qemu.empty()) {
    return Usage("--machine, --state, --report and the QEMU command line are needed");
  }
  return std::nullopt;
}

// Gaps between consecutive memory writes with no read between them (a page
// load is such a run), in microseconds.
struct GapFigures {
  static constexpr std::array<std::uint64_t, 8> Bounds = {10, 25, 50, 100, 150, 300, 1000, 10000};
  std::array<std::uint64_t, Bounds.size() + 1> counts{};
  std::uint64_t longest_us = 0;
  std::uint64_t last_write_ns = 0;
  bool in_run = false;

  void Access(bool write, std::uint64_t now_ns) {
    if (!write) {
      in_run = false;
      return;
    }
    if (in_run) {
      const std::uint64_t us = (now_ns - last_write_ns) / 1000;
      std::size_t i = 0;
      while (i < Bounds.size() && us >= Bounds[i]) ++i;
      ++counts[i];
      if (us > longest_us) longest_us = us;
    }
    in_run = true;
    last_write_ns = now_ns;
  }
  void Print(std::FILE* f) const {
    std::fprintf(f, "server: gaps between consecutive memory writes (us):");
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (i < Bounds.size()) {
        std::fprintf(f, " <%llu: %llu", static_cast<unsigned long long>(Bounds[i]),
                     static_cast<unsigned long long>(counts[i]));
      } else {
        std::fprintf(f, " more: %llu", static_cast<unsigned long long>(counts[i]));
      }
    }
    std::fprintf(f, "; longest %llu\n", static_cast<unsigned long long>(longest_us));
  }
};

std::uint64_t CounterOf(sim::Machine& m, const std::string& counter) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < m.adapter_count(); ++i) {
    if (const sim::FlashPart* p = m.adapter(i).flash()) {
      n += counter == "pages" ? p->counters().pages_programmed : p->counters().erases;
    }
  }
  return n;
}

// The byte-load window of the first page-write part that is loading a page, if any.
std::optional<sim::Nanos> LoadingWindow(sim::Machine& m) {
  for (std::size_t i = 0; i < m.adapter_count(); ++i) {
    const auto* p = dynamic_cast<const sim::ParallelPageFlash*>(m.adapter(i).parallel_flash());
    if (p != nullptr && p->mode() == sim::ParallelPageFlash::Mode::PageLoad) {
      const sim::AdapterConfig& a = m.adapter(i).config();
      const sim::PartSpec* spec = sim::FindPart(a.flash);
      return a.faults.flash.byte_load_window.value_or(spec != nullptr ? spec->byte_load_window : 0);
    }
  }
  return std::nullopt;
}

std::string PhaseLine(const std::string& name, std::size_t n, const qemutest::PhaseWrites& w) {
  std::string kinds;
  const auto add = [&](std::uint64_t count, const char* kind) {
    if (count == 0) return;
    kinds += kinds.empty() ? " wrote " : ", ";
    kinds += kind;
  };
  add(w.config, "configuration space");
  std::string where;
  for (const std::uint32_t base : w.rom_bases) {
    char b[48];
    std::snprintf(b, sizeof b, "%sthe ROM window at 0x%08X", where.empty() ? "" : ", ", base);
    where += b;
  }
  if (w.registers) where += where.empty() ? "the register block" : ", the register block";
  if (w.frame_buffer) where += where.empty() ? "the frame buffer" : ", the frame buffer";
  if (w.nowhere) where += where.empty() ? "nothing" : ", nothing";
  add(w.memory, ("memory (" + where + ")").c_str());
  add(w.io, "I/O ports");
  return "server: adapter " + name + ": phase " + std::to_string(n) + ":" + (kinds.empty() ? " read only" : kinds);
}

int Serve(Options o) {
  sim::MachineConfig config;
  try {
    config = sim::LoadMachineFile(o.machine);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbflash_device_server: %s\n", e.what());
    return 2;
  }
  if (config.adapters.empty()) return Usage("the machine has no adapter to serve");
  for (sim::AdapterConfig& a : config.adapters) {
    if (a.bus > 8) return Usage("an adapter's bus number is above 8 (a chain of bridges that long is not made)");
    if (o.window_scale > 1) {
      if (const sim::PartSpec* spec = sim::FindPart(a.flash); spec != nullptr && spec->byte_load_window > 0) {
        a.faults.flash.byte_load_window = a.faults.flash.byte_load_window.value_or(spec->byte_load_window) * o.window_scale;
      }
    }
  }
  config.max_virtual = sim::Never;  // the guest's own time-outs apply, not the simulator's
  config.power_loss_at.reset();
  sim::Machine machine(config);
  if (auto err = simrun::LoadState(machine, o.state)) {
    std::fprintf(stderr, "bbflash_device_server: %s\n", err->c_str());
    return 2;
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, std::fclose);
  std::unique_ptr<common::FileTrace> trace;
  if (!o.trace.empty()) {
    trace_file.reset(std::fopen(o.trace.c_str(), "w"));
    if (!trace_file) return Usage(("cannot write " + o.trace).c_str());
    trace = std::make_unique<common::FileTrace>(trace_file.get());
    machine.set_trace(trace.get());
  }

  std::vector<std::unique_ptr<ProxiedAdapter>> adapters;
  std::vector<int> ours;
  std::vector<std::string> args = o.qemu;
  std::vector<int> theirs;
  // The bridges: bridge K (its secondary bus K) on bus K - 1.
  unsigned max_bus = 0;
  for (const sim::AdapterConfig& a : config.adapters) max_bus = std::max(max_bus, unsigned{a.bus});
  for (unsigned k = 1; k <= max_bus; ++k) {
    unsigned slot = 0x1F;
    const auto taken = [&](unsigned s) {
      return std::any_of(config.adapters.begin(), config.adapters.end(),
                         [&](const sim::AdapterConfig& a) { return a.bus == k - 1 && a.device == s; });
    };
    while (slot > 0 && taken(slot)) --slot;
    char dev[128];
    std::snprintf(dev, sizeof dev, "pci-bridge,id=bbq-br%u,bus=%s,addr=%02x.0,chassis_nr=%u,shpc=off", k,
                  k == 1 ? "pci.0" : ("bbq-br" + std::to_string(k - 1)).c_str(), slot, k);
    args.insert(args.end(), {"-device", dev});
  }
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      std::perror("bbflash_device_server: socketpair");
      return 1;
    }
    ours.push_back(sv[0]);
    theirs.push_back(sv[1]);
    adapters.push_back(std::make_unique<ProxiedAdapter>(machine, i));
    const sim::AdapterConfig& a = machine.adapter(i).config();
    const std::string bus = a.bus == 0 ? "" : ",bus=bbq-br" + std::to_string(a.bus);
    char dev[128];
    std::snprintf(dev, sizeof dev, "x-pci-proxy-dev,id=sim%zu%s,addr=%02x.0,fd=%d", i, bus.c_str(), a.device, sv[1]);
    args.insert(args.end(), {"-device", dev});
  }

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);

  const std::uint64_t start_ns = MonotonicNs();
  machine.StartRun();
  const pid_t qemu = fork();
  if (qemu < 0) {
    std::perror("bbflash_device_server: fork");
    return 1;
  }
  if (qemu == 0) {
    for (const int fd : theirs) fcntl(fd, F_SETFD, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "bbflash_device_server: cannot start %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  for (const int fd : theirs) close(fd);

  qemutest::PartClock part_clock;
  qemutest::SchedulerWaits waits(qemu);
  if (!waits.available()) {
    std::fprintf(stderr, "server: no scheduler statistics on this kernel: host gaps count in full\n");
  }
  std::uint64_t waits_before = 0;
  std::uint64_t longest_in_load = 0;  // the longest gap counted between two page bytes
  sim::Nanos load_window = 0;
  const auto move_clock_to = [&](std::uint64_t target) {
    sim::VirtualClock& clock = machine.clock();
    if (target > clock.now()) clock.Advance(target - clock.now());
  };

  std::uint64_t messages = 0;
  std::uint64_t progress_written_ns = 0;
  std::optional<std::uint64_t> progress_written;
  const auto write_progress = [&](bool force) {
    if (o.progress.empty() || progress_written == messages) return;
    const std::uint64_t now = MonotonicNs();
    if (!force && now - progress_written_ns < 1'000'000'000u) return;
    progress_written_ns = now;
    progress_written = messages;
    const std::string part = o.progress + ".new";
    if (std::FILE* f = std::fopen(part.c_str(), "w")) {
      std::fprintf(f, "%llu\n", static_cast<unsigned long long>(messages));
      if (std::fclose(f) == 0) std::rename(part.c_str(), o.progress.c_str());
    }
  };

  GapFigures gaps;
  std::vector<std::string> report;
  std::optional<std::uint64_t> counter_reached_at;
  bool cut = false;
  std::size_t open = ours.size();
  std::vector<pollfd> fds(ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) fds[i] = {ours[i], POLLIN, 0};
  while (open > 0 && !cut) {
    write_progress(false);
    if (stop_signal != 0) {
      std::fprintf(stderr, "server: signal %d: QEMU is stopped, as a power cut\n", static_cast<int>(stop_signal));
      kill(qemu, SIGKILL);
      break;
    }
    const int ready = poll(fds.data(), fds.size(), 1000);
    if (ready < 0 && errno != EINTR) {
      std::perror("bbflash_device_server: poll");
      kill(qemu, SIGKILL);
      break;
    }
    for (std::size_t i = 0; i < fds.size() && ready > 0 && !cut; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ProxyMessage message;
      const ReadStatus status = qemutest::ReadMessage(fds[i].fd, message);
      if (status != ReadStatus::Message) {
        if (status == ReadStatus::Error && errno == EINTR) continue;
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      ++messages;
      for (const int fd : message.fds) close(fd);
      const bool access = message.command == qemutest::ProxyCommand::BarRead ||
                          message.command == qemutest::ProxyCommand::BarWrite;
      const bool write = message.command == qemutest::ProxyCommand::BarWrite;
      const std::uint64_t host_ns = MonotonicNs() - start_ns;
      if (access) {
        // The waits are read only around write runs: at a run's first write
        // (QEMU's threads looked up afresh) and at each access inside one.
        std::uint64_t waited = 0;
        if (part_clock.discounting()) {
          const std::uint64_t w = waits.total();
          waited = w > waits_before ? w - waits_before : 0;
          waits_before = w;
        } else if (write) {
          waits.Rescan();
          waits_before = waits.total();
        }
        const std::optional<sim::Nanos> window =
            write && part_clock.discounting() ? LoadingWindow(machine) : std::nullopt;
        move_clock_to(part_clock.Access(write, host_ns, waited));
        if (window) {
          longest_in_load = std::max(longest_in_load, part_clock.last_counted_ns());
          load_window = *window;
        }
      } else {
        move_clock_to(part_clock.At(host_ns));
      }
      if (o.cut && access) {
        const std::uint64_t now = machine.clock().now();
        if (!counter_reached_at && CounterOf(machine, o.cut->counter) >= o.cut->count) counter_reached_at = now;
        if (counter_reached_at && now - *counter_reached_at >= o.cut->after_ms * 1'000'000u) {
          kill(qemu, SIGKILL);
          cut = true;
          report.push_back("server: power cut " + std::to_string(o.cut->after_ms) + " ms or more after " +
                           o.cut->counter + " reached " + std::to_string(o.cut->count));
          break;
        }
      }
      if (o.disturb && access && CounterOf(machine, "pages") >= o.disturb->pages) {
        if (sim::FlashPart* p = machine.adapter(0).flash(); p != nullptr && o.disturb->offset < p->array().size()) {
          p->array()[o.disturb->offset] ^= o.disturb->mask;
          char line[128];
          std::snprintf(line, sizeof line, "server: after %llu pages the cell at 0x%X flipped bits 0x%02X",
                        static_cast<unsigned long long>(o.disturb->pages), o.disturb->offset, o.disturb->mask);
          report.emplace_back(line);
        }
        o.disturb.reset();
      }
      if (access) gaps.Access(message.command == qemutest::ProxyCommand::BarWrite, MonotonicNs());
      std::uint64_t reply = 0;
      bool answer = false;
      try {
        answer = adapters[i]->Serve(message, reply);
      } catch (const sim::MachineReset&) {
        answer = true;  // a reset pulse on the adapter's ports: not a thing this adapter does
      }
      if (answer && !qemutest::SendReply(fds[i].fd, reply)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }

  int wstatus = 0;
  while (waitpid(qemu, &wstatus, 0) < 0 && errno == EINTR) {
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // The power goes now: every part keeps what its operation had done.
  if (!cut) move_clock_to(part_clock.At(MonotonicNs() - start_ns));
  write_progress(true);
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) machine.adapter(i).LosePower();
  if (trace) trace->Flush();
  int result = 0;
  if (auto err = simrun::SaveState(machine, o.state)) {
    std::fprintf(stderr, "bbflash_device_server: %s\n", err->c_str());
    result = 1;
  }

  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const ProxiedAdapter& a = *adapters[i];
    char name[16];
    std::snprintf(name, sizeof name, "%02x:%02x", machine.adapter(i).config().bus, a.devfn() >> 3);
    std::size_t n = 0;
    for (const qemutest::PhaseWrites& w : a.marks()) report.push_back(PhaseLine(name, ++n, w));
    for (const std::string& u : a.unexpected()) report.push_back(std::string("server: adapter ") + name + ": unexpected: " + u);
    std::fprintf(stderr, "server: adapter %s: %llu accesses\n", name, static_cast<unsigned long long>(a.accesses()));
  }
  gaps.Print(stderr);
  std::fprintf(stderr,
               "server: scheduler waits not counted between consecutive writes: %.1f ms; longest such gap counted: %llu us\n",
               static_cast<double>(part_clock.discounted_ns()) / 1e6,
               static_cast<unsigned long long>(part_clock.longest_counted_ns() / 1000));
  if (load_window > 0) {
    std::fprintf(stderr, "server: longest gap counted between two page bytes: %llu us (the byte-load window: %llu us)\n",
                 static_cast<unsigned long long>(longest_in_load / 1000),
                 static_cast<unsigned long long>(load_window / 1000));
  }
  std::fprintf(stderr, "server: %.1f s from start to the end of QEMU\n",
               static_cast<double>(MonotonicNs() - start_ns) / 1e9);

  std::FILE* r = std::fopen(o.report.c_str(), "w");
  if (r == nullptr) {
    std::fprintf(stderr, "bbflash_device_server: cannot write %s\n", o.report.c_str());
    return 1;
  }
  for (const std::string& line : report) std::fprintf(r, "%s\n", line.c_str());
  std::fclose(r);

  if (cut) {
    std::fprintf(stderr, "server: QEMU was cut off on purpose\n");
    return result;
  }
  if (WIFEXITED(wstatus)) {
    std::fprintf(stderr, "server: QEMU ended with status %d\n", WEXITSTATUS(wstatus));
    return WEXITSTATUS(wstatus) == 0 ? result : 1;
  }
  std::fprintf(stderr, "server: QEMU was ended by signal %d\n", WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto status = ParseArgs(argc, argv, o)) return *status;
  return Serve(o);
}
