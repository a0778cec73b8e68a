#pragma once
// The Linux twin: bbflash (RunBbflash, the Linux platform, the updater) run as
// a user runs it, on a simulated PC served through SimOs; and the same
// machine under bbflash-sim's runner, to compare with.
//
//   TwinRoot              a temporary directory for the real files (the backup
//                         directory /backup, /run, /var/lib), removed at the end.
//   RunTwin(machine, ..)  one bbflash run in this process.
//   RunForked(...)        one bbflash run in a child process, as a real one: a
//                         power loss ends the child there and then, a signal
//                         ends it as the signal does; the parent replays the
//                         child's machine accesses on its own machine, so that
//                         it holds the machine as the child left it.
//   RunSimulated(...)     the updater on the same machine under bbflash-sim's runner.

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbflash-sim/runner.h"
#include "linux_twin/sim_os.h"
#include "sim/machine.h"
#include "sim/machine_config.h"

namespace bbflash::twin {

class TwinRoot {
 public:
  TwinRoot();
  ~TwinRoot();
  TwinRoot(const TwinRoot&) = delete;
  TwinRoot& operator=(const TwinRoot&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // The real path of a path as bbflash sees it ("/backup/x" -> ROOT/backup/x).
  [[nodiscard]] std::string At(const std::string& p) const { return path_ + p; }
  // The names in a directory (as bbflash sees it), sorted.
  [[nodiscard]] std::vector<std::string> List(const std::string& dir) const;

 private:
  std::string path_;
};

inline constexpr const char* BackupDir = "/backup";

struct TwinRun {
  int status = -1;            // RunBbflash's status (forked: the exit status), -1 when it did not end
  bool power_lost = false;    // the machine's power went during the run
  int signal = 0;             // forked: the signal that ended the child
  bool stopped = false;       // forked: a signal stopped the child (it was then killed)
  std::string out;            // standard output
  std::string err;            // standard error
  std::vector<OsCall> calls;  // in process only
  std::vector<std::string> faults;
  std::uint64_t machine_writes = 0;
  std::uint64_t after_death = 0;
  sim::Nanos virtual_time = 0;
  std::uint64_t notes[8] = {};             // forked: what ForkHooks::after_access noted
  std::uint64_t writes_unlocked = 0;       // see SimOs
  std::uint64_t rom_writes_unblocked = 0;
};

// bbflash's command line (without the program name), e.g. {"--backup-dir", "/backup"}.
using Args = std::vector<std::string>;
[[nodiscard]] Args UpdateArgs(const Args& extra = {});
[[nodiscard]] Args ListArgs();

// One run in this process on `machine`, with the real files under `root`.
// `input`: what standard input holds (the answer to a question; with
// view.stdin_terminal it is a terminal's).
[[nodiscard]] TwinRun RunTwin(sim::Machine& machine, const TwinRoot& root, const Args& args,
                              const KernelView& view = {}, const std::string& input = "");

// What a forked run may do to its child from inside the SimOs.
struct ForkHooks {
  // Called in the child after every SimOs call that reached the machine;
  // `notes` (8 words, zero at the start) come back in TwinRun::notes.
  std::function<void(SimOs&, std::uint64_t* notes)> after_access;
  // Called in the child at the start of every call through the seam, with what
  // it is (SimOs::set_on_call).
  std::function<void(SimOs&, const std::string& what, std::uint64_t* notes)> on_call;
  // Called in the child first, once its standard output and error are set up
  // (as a program's main() starts, e.g. with a descriptor closed).
  std::function<void()> at_start;
};

// One run in a child process. `machine` is the parent's copy: it must be in
// the state the child starts from; afterwards it is in the state the child
// left it in (a power loss included: its parts then lost power).
[[nodiscard]] TwinRun RunForked(sim::Machine& machine, const TwinRoot& root, const Args& args,
                                const KernelView& view = {}, const ForkHooks& hooks = {});

// A machine built from `config` whose parts hold what `from`'s parts hold (the
// flash arrays, a page-write part's protection), as after a restart.
[[nodiscard]] std::unique_ptr<sim::Machine> PoweredUpAgain(const sim::MachineConfig& config, sim::Machine& from);

// The updater on the machine under bbflash-sim's runner (console text and end state).
struct SimulatedRun {
  std::string console;
  simrun::RunOutcome outcome;
};
[[nodiscard]] SimulatedRun RunSimulated(sim::Machine& machine, const std::vector<std::string>& updater_args = {});

// Each adapter's flash array.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> FlashArrays(sim::Machine& machine);
// Each adapter's configuration words 0x00-0x3F.
[[nodiscard]] std::vector<std::vector<std::uint32_t>> ConfigWords(sim::Machine& machine);

// What a run must leave as it found when it writes nothing: every adapter's
// configuration words, registers and flash array (a page-write part's
// protection included).
struct MachineSnapshot {
  std::vector<std::vector<std::uint32_t>> config;
  std::vector<std::vector<std::uint32_t>> registers;
  std::vector<std::vector<std::uint8_t>> flash;
  std::vector<int> protection;  // -1: none that commands switch
  bool operator==(const MachineSnapshot&) const = default;
};
[[nodiscard]] MachineSnapshot Snapshot(sim::Machine& machine);
// The first difference, in words ("" when none).
[[nodiscard]] std::string Difference(const MachineSnapshot& was, const MachineSnapshot& now);

// Adapter i's ROM as its window shows it (the order the update writes in and
// the backup is kept in); empty when the adapter has no part.
[[nodiscard]] std::vector<std::uint8_t> WindowView(sim::Machine& m, std::size_t i);
// A file's bytes (none when it cannot be read), and a file written whole
// (its directories made first).
[[nodiscard]] std::vector<std::uint8_t> FileBytes(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace bbflash::twin
