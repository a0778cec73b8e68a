/*
 * Runs the real bbflash against a simulated machine through SimOs and collects what it printed,
 * what it called and what it did to the parts. RunTwin runs it in this process, where a power loss
 * surfaces as a thrown PowerCut. RunForked runs it in a child process that logs every machine
 * access into shared memory. The parent then replays that log onto its own machine, which the fork
 * left untouched, so both machines end alike. The remaining helpers power a machine up again with
 * what its flash kept, take and compare snapshots of adapter state, and read or write test files.
 */
#include "linux_twin/twin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bbflash/app.h"
#include "bbflash/options.h"
#include "core/console.h"
#include "image/payload.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"

namespace bbflash::twin {
namespace {

// A file that cannot be opened gives no characters to insert, so the result is an empty string.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses the command line as bbflash's main() does; a usage error is the test's mistake.
linuxapp::AppOptions Parse(const Args& args) {
  std::vector<const char*> argv = {"bbflash"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  linuxapp::AppOptions o;
  char* text = nullptr;
  std::size_t size = 0;
  // The parser's output and error text share one memory buffer, so a refusal can quote everything
  // it said.
  std::FILE* sink = open_memstream(&text, &size);
  const auto status = linuxapp::ParseArguments(static_cast<int>(argv.size()), argv.data(), o, sink, sink);
  std::fclose(sink);
  const std::string said = text != nullptr ? text : "";
  std::free(text);
  // Any status that tests true counts as a refusal and becomes an exception, so a test never runs
  // bbflash with options it did not intend.
  if (status) throw std::invalid_argument("bbflash's command line refused the test's arguments: " + said);
  return o;
}

// The shared memory a forked run logs into: a header, then the accesses.
struct SharedLog {
  // SimOs advances this count through the AccessLog's count pointer; the MachineAccess entries
  // follow directly after the header.
  std::size_t count = 0;
  int power_lost = 0;
  int ended = 0;
  sim::Nanos virtual_time = 0;
  std::uint64_t machine_writes = 0;
  std::uint64_t writes_unlocked = 0;
  std::uint64_t rom_writes_unblocked = 0;
  int faults = 0;
  // The header lives in memory shared across the fork, so it holds a fixed array; a std::string
  // would point into the child's heap.
  char first_fault[512] = {};
  // Scratch values the fork hooks write; they are copied to TwinRun::notes after the child ends.
  std::uint64_t notes[8] = {};
};
// 24 << 20 is 25,165,824 entries. The mapping uses MAP_NORESERVE, so pages the child never writes
// cost nothing.
constexpr std::size_t LogCapacity = std::size_t{24} << 20;  // accesses; a whole update makes a few million at most

}  // namespace

TwinRoot::TwinRoot() {
  // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/bbflash-twin-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  std::filesystem::create_directories(path_ + BackupDir);
  // As a stick root mounted: only its owner writes there, whatever the umask.
  std::filesystem::permissions(path_ + BackupDir, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(path_ + "/run");
  std::filesystem::create_directories(path_ + "/var/lib");
}

// SimOs keeps kernel state beside the root (root + ".kernel"), so that directory is removed as
// well. The error_code overloads keep the destructor from throwing.
TwinRoot::~TwinRoot() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::remove_all(KernelStateDir(path_), ec);
}

std::vector<std::string> TwinRoot::List(const std::string& dir) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory sets ec and yields an empty list. Sorting makes results independent of
  // directory order.
  for (const auto& e : std::filesystem::directory_iterator(At(dir), ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Args UpdateArgs(const Args& extra) {
  // Most boards here are of another device ID than the carried image's, which
  // --yes alone does not write.
  Args a = {"--backup-dir", BackupDir, "--yes", "--image-for-other-device"};
  // The caller's extra arguments follow the fixed ones.
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

Args ListArgs() { return {"--list"}; }

TwinRun RunTwin(sim::Machine& machine, const TwinRoot& root, const Args& args, const KernelView& view,
                const std::string& input) {
  const linuxapp::AppOptions options = Parse(args);
  SimOs os(machine, root.path(), view);
  char* out_text = nullptr;
  std::size_t out_size = 0;
  char* err_text = nullptr;
  std::size_t err_size = 0;
  std::FILE* out = open_memstream(&out_text, &out_size);
  std::FILE* err = open_memstream(&err_text, &err_size);
  TwinRun r;
  std::string held = input;
  // fmemopen takes a writable char*, so the input is copied into a local string that outlives the
  // stream.
  std::FILE* in = fmemopen(held.data(), held.size() + 1, "r");  // + 1: an empty input is still a stream
  try {
    r.status = linuxapp::RunBbflash(options, os, out, err, in);
  } catch (const PowerCut&) {
    // The status is left at TwinRun's default, since bbflash never returned.
    r.power_lost = true;
  }
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  r.out = out_text != nullptr ? out_text : "";
  r.err = err_text != nullptr ? err_text : "";
  std::free(out_text);
  std::free(err_text);
  // Copied before os is destroyed at the end of this function.
  r.calls = os.calls();
  r.faults = os.faults();
  r.machine_writes = os.machine_writes();
  r.after_death = os.after_death();
  r.virtual_time = machine.clock().now();
  r.writes_unlocked = os.writes_unlocked();
  r.rom_writes_unblocked = os.rom_writes_unblocked();
  return r;
}

TwinRun RunForked(sim::Machine& machine, const TwinRoot& root, const Args& args, const KernelView& view,
                  const ForkHooks& hooks) {
  // Parsed before the fork, so a usage error throws in the parent and not in a child that would
  // only exit.
  const linuxapp::AppOptions options = Parse(args);
  const std::size_t bytes = sizeof(SharedLog) + LogCapacity * sizeof(MachineAccess);
  // A shared anonymous mapping stays the same memory in parent and child after fork. That is how
  // the child's log survives an _exit or a signal.
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("no shared memory for the access log");
  auto* header = new (shared) SharedLog();
  auto* entries = reinterpret_cast<MachineAccess*>(static_cast<char*>(shared) + sizeof(SharedLog));
  const std::string out_path = root.path() + ".out";
  const std::string err_path = root.path() + ".err";

  // Flushing first keeps the parent's buffered output from being written a second time by the
  // child.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The child: bbflash as a process of its own, its standard output and error in files.
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup2 clears close-on-exec on fds 1 and 2. Exit code 121 means the output files could not be
    // set up.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(121);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // as on a terminal
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    // Runs after the termination signals are back at their defaults and before any SimOs exists.
    if (hooks.at_start) hooks.at_start();
    int status = 120;
    try {
      // This SimOs drives the child's copy of the machine; the parent's copy stays at its state
      // before the fork.
      SimOs os(machine, root.path(), view);
      os.set_access_log(AccessLog{entries, LogCapacity, &header->count});
      os.set_signal_faults(true);
      // Copies the counters into the shared header, because everything else in the child vanishes
      // when it exits.
      const auto note = [&] {
        header->virtual_time = machine.clock().now();
        header->machine_writes = os.machine_writes();
        header->writes_unlocked = os.writes_unlocked();
        header->rom_writes_unblocked = os.rom_writes_unblocked();
        header->faults = static_cast<int>(os.faults().size());
        if (!os.faults().empty()) std::snprintf(header->first_fault, sizeof header->first_fault, "%s", os.faults()[0].c_str());
      };
      // A power loss ends the process there and then: nothing of bbflash runs
      // after it, nothing buffered is written.
      os.set_power_lost_hook([&] {
        note();
        // Setting the flag before _exit(0) lets the parent tell a power cut from a normal exit
        // with status 0.
        header->power_lost = 1;
        ::_exit(0);
      });
      if (hooks.after_access) {
        // The header is refreshed before every hook call, so the hook and the parent see current
        // counts.
        os.set_after_access([&] {
          note();
          hooks.after_access(os, header->notes);
        });
      } else {
        os.set_after_access([&] {
          // Takes a snapshot only once, when the first fault appears, so the first fault's text
          // reaches the header without copying on every access.
          if (!os.faults().empty() && header->faults == 0) note();
        });
      }
      if (hooks.on_call) os.set_on_call([&](const std::string& what) { hooks.on_call(os, what, header->notes); });
      status = linuxapp::RunBbflash(options, os, stdout, stderr);
      note();
      header->ended = 1;
    } catch (...) {
      // Any exception that escapes, whatever its type, ends the child with exit code 122.
      status = 122;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }

  int wstatus = 0;
  // Retries until waitpid succeeds. WUNTRACED also reports a child that stopped, for instance from
  // a signal a hook sent.
  while (::waitpid(pid, &wstatus, WUNTRACED) < 0) {
  }
  TwinRun r;
  if (WIFSTOPPED(wstatus)) {
    // A stopped run would never end: it is ended here, and says so.
    r.stopped = true;
    ::kill(pid, SIGKILL);
    // Reaps the child that was just killed.
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
  }
  // An exit status is reported only when the run was not cut; after a cut the child always exits
  // with 0.
  if (WIFEXITED(wstatus) && header->power_lost == 0) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.power_lost = header->power_lost != 0;
  r.out = ReadFileText(out_path);
  r.err = ReadFileText(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  r.machine_writes = header->machine_writes;
  for (int i = 0; i < 8; ++i) r.notes[i] = header->notes[i];
  r.writes_unlocked = header->writes_unlocked;
  r.rom_writes_unblocked = header->rom_writes_unblocked;
  // Only the first fault's text crosses the fork; header->faults holds the full count.
  if (header->faults > 0) r.faults.emplace_back(header->first_fault);
  // The parent's machine goes through what the child's went through.
  const bool lost = Replay(machine, entries, header->count);
  if (lost != r.power_lost) {
    ::munmap(shared, bytes);
    throw std::runtime_error("the replay of a forked run did not end as the run did");
  }
  r.virtual_time = machine.clock().now();
  ::munmap(shared, bytes);
  return r;
}

std::unique_ptr<sim::Machine> PoweredUpAgain(const sim::MachineConfig& config, sim::Machine& from) {
  sim::MachineConfig c = config;
  // Without a power-loss time, the second run is not cut again.
  c.power_loss_at.reset();
  auto m = std::make_unique<sim::Machine>(c);
  // Only flash contents and switchable protection carry over, adapter by adapter at matching
  // indices. Configuration and registers start as the new machine builds them, and adapters
  // without flash are skipped.
  for (std::size_t i = 0; i < m->adapter_count() && i < from.adapter_count(); ++i) {
    sim::FlashPart* to = m->adapter(i).flash();
    sim::FlashPart* was = from.adapter(i).flash();
    if (to == nullptr || was == nullptr) continue;
    was->Settle();
    to->array() = was->array();
    if (const auto on = was->switchable_protection()) to->set_switchable_protection(*on);
  }
  return m;
}

SimulatedRun RunSimulated(sim::Machine& machine, const std::vector<std::string>& updater_args) {
  SimulatedRun r;
  StringConsole console;
  r.outcome = simrun::RunOnMachine(machine, updater_args, image::PayloadImage(), console);
  r.console = console.text();
  return r;
}

// Adapters without flash get an empty array, so indices still match adapter numbers.
std::vector<std::vector<std::uint8_t>> FlashArrays(sim::Machine& machine) {
  std::vector<std::vector<std::uint8_t>> arrays;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    sim::FlashPart* part = machine.adapter(i).flash();
    if (part != nullptr) part->Settle();
    arrays.push_back(part != nullptr ? part->array() : std::vector<std::uint8_t>{});
  }
  return arrays;
}

std::vector<std::vector<std::uint32_t>> ConfigWords(sim::Machine& machine) {
  std::vector<std::vector<std::uint32_t>> words;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    std::vector<std::uint32_t> w;
    // Sixteen dwords at offsets 0x00 to 0x3C.
    for (std::uint8_t off = 0; off < 0x40; off += 4) w.push_back(machine.adapter(i).config_value(off));
    words.push_back(w);
  }
  return words;
}

MachineSnapshot Snapshot(sim::Machine& machine) {
  MachineSnapshot s;
  s.config = ConfigWords(machine);
  s.flash = FlashArrays(machine);
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    const sim::DisplayAdapter& a = machine.adapter(i);
    std::vector<std::uint32_t> regs(sim::RegisterBlockSize / 4);
    for (std::uint32_t r = 0; r < regs.size(); ++r) regs[r] = a.register_value(4 * r);
    s.registers.push_back(std::move(regs));
    const sim::FlashPart* part = a.flash();
    const std::optional<bool> on = part != nullptr ? part->switchable_protection() : std::nullopt;
    // Encoded as 1 (on), 0 (off) or -1 (no part, or no switchable protection).
    s.protection.push_back(on ? (*on ? 1 : 0) : -1);
  }
  return s;
}

// Reports the first difference in each adapter, in the order configuration, registers, flash,
// protection; for example, a change in config[0][1] reads "configuration word 0x04". An empty
// string means equal. It assumes each snapshot's vectors hold one entry per adapter.
std::string Difference(const MachineSnapshot& was, const MachineSnapshot& now) {
  char text[160];
  for (std::size_t i = 0; i < was.config.size() && i < now.config.size(); ++i) {
    for (std::size_t w = 0; w < was.config[i].size(); ++w) {
      if (was.config[i][w] != now.config[i][w]) {
        std::snprintf(text, sizeof text, "adapter %zu: configuration word 0x%02zX was 0x%08X, is 0x%08X", i, 4 * w,
                      was.config[i][w], now.config[i][w]);
        return text;
      }
    }
    for (std::size_t r = 0; r < was.registers[i].size(); ++r) {
      if (was.registers[i][r] != now.registers[i][r]) {
        std::snprintf(text, sizeof text, "adapter %zu: register 0x%05zX was 0x%08X, is 0x%08X", i, 4 * r,
                      was.registers[i][r], now.registers[i][r]);
        return text;
      }
    }
    for (std::size_t b = 0; b < was.flash[i].size() && b < now.flash[i].size(); ++b) {
      if (was.flash[i][b] != now.flash[i][b]) {
        std::snprintf(text, sizeof text, "adapter %zu: flash byte 0x%05zX was 0x%02X, is 0x%02X", i, b,
                      was.flash[i][b], now.flash[i][b]);
        return text;
      }
    }
    if (was.protection[i] != now.protection[i]) return "adapter " + std::to_string(i) + ": the part's protection changed";
  }
  // Reached when the loops found nothing but the snapshots still differ, for example in adapter
  // count or flash length.
  return was == now ? std::string() : std::string("the machines differ");
}

std::vector<std::uint8_t> WindowView(sim::Machine& m, std::size_t i) {
  sim::DisplayAdapter& a = m.adapter(i);
  if (a.flash() == nullptr) return {};
  a.flash()->Settle();
  const sim::BoardWiring wiring = sim::BoardWiring::For(a.config().wiring);
  const std::vector<std::uint8_t>& array = a.flash()->array();
  std::vector<std::uint8_t> view(array.size());
  // Window byte w comes from part byte PartAddress(w) modulo the array size, passed through
  // LogicalData, so addresses past the array fold back into it.
  for (std::uint32_t w = 0; w < array.size(); ++w) view[w] = wiring.LogicalData(array[wiring.PartAddress(w) % array.size()]);
  return view;
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Creates missing parent directories; an existing file is truncated.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace bbflash::twin
