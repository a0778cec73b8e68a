// bbflash in a hostile process environment, on the simulated PC: a signal of
// any kind sent while a page is being loaded, and a standard descriptor closed
// at start. The flash, the configuration words and the setup's registers end
// as an undisturbed run (bbflash-sim's) leaves them.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bbflash/setup_registers.h"
#include "common/std_descriptors.h"
#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/display_adapter.h"
#include "sim/parallel_page_flash.h"

namespace bbflash::twin {
namespace {

// The registers the access setup may change on adapter 0's chip.
std::vector<std::uint32_t> SetupRegisters(sim::Machine& m) {
  return linuxapp::SetupRegistersOfBuiltinConfig()(static_cast<std::uint16_t>(m.adapter(0).config_value(0) >> 16));
}

std::vector<std::uint32_t> RegisterValues(sim::Machine& m, const std::vector<std::uint32_t>& regs) {
  std::vector<std::uint32_t> v;
  for (const std::uint32_t r : regs) v.push_back(m.adapter(0).register_value(r));
  return v;
}

// The state an undisturbed update leaves the board in.
struct Undisturbed {
  std::vector<std::vector<std::uint8_t>> flash;
  std::vector<std::vector<std::uint32_t>> config;
  std::vector<std::uint32_t> registers;
};

Undisturbed UndisturbedRun(const Board& board) {
  sim::Machine same(ConfigOf(board));
  const SimulatedRun sim = RunSimulated(same);
  EXPECT_EQ(sim.outcome.outcome, simrun::Outcome::Written);
  return {FlashArrays(same), ConfigWords(same), RegisterValues(same, SetupRegisters(same))};
}

// Each signal is sent once, in the middle of a page load (16 bytes of the
// page latched): held until the adapter is put back, a terminal stop ignored.
// The page, and every page after it, is complete; the run ends as the signal
// ends a process, after the restore, or (a stop) as a run without it.
TEST(LinuxTwinHostile, ASignalDuringAPageLoadLeavesThePageCompleteAndTheAdapterAsAnUndisturbedRunDoes) {
  const Board& board = BoardNamed("PageWrite");
  const Undisturbed want = UndisturbedRun(board);
  struct Case {
    int sig;
    bool ends;
  };
  for (const Case c : {Case{SIGUSR1, true}, Case{SIGALRM, true}, Case{SIGTERM, true}, Case{SIGTSTP, false},
                       Case{SIGTTOU, false}}) {
    SCOPED_TRACE(::sigabbrev_np(c.sig));
    sim::Machine machine(ConfigOf(board));
    const auto config_before = ConfigWords(machine);
    TwinRoot root;
    bool sent = false;
    ForkHooks hooks;
    hooks.at_start = [&] { ::signal(c.sig, SIG_DFL); };
    hooks.after_access = [&](SimOs& os, std::uint64_t* /*notes*/) {
      const auto* part = dynamic_cast<const sim::ParallelPageFlash*>(os.machine().adapter(0).parallel_flash());
      if (sent || part == nullptr || part->mode() != sim::ParallelPageFlash::Mode::PageLoad) return;
      if (part->counters().bytes_programmed < 0x100) return;  // not the first page: the write is well under way
      sent = true;
      ::kill(::getpid(), c.sig);
    };
    const TwinRun run = RunForked(machine, root, UpdateArgs(), {}, hooks);
    EXPECT_FALSE(run.stopped) << "the signal stopped bbflash";
    if (c.ends) {
      EXPECT_EQ(run.signal, c.sig) << run.err;
    } else {
      EXPECT_EQ(run.signal, 0) << run.err;
      EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_TRUE(run.faults.empty()) << run.faults.front();
    EXPECT_TRUE(FlashArrays(machine) == want.flash) << "the flash is not what an undisturbed update writes";
    EXPECT_EQ(ConfigWords(machine), config_before) << "the configuration was not put back";
    EXPECT_EQ(RegisterValues(machine, SetupRegisters(machine)), want.registers);
    EXPECT_EQ(run.rom_writes_unblocked, 0u);
  }
}

// Started with descriptor 0, 1 or 2 closed (main() opens /dev/null there
// first): the backup, the lock and the adapter's files never get its number,
// so nothing of the program's text reaches the machine, and the update ends as
// an undisturbed one.
TEST(LinuxTwinHostile, AClosedStandardDescriptorChangesNothingButWhatTheUpdateWrites) {
  const Board& board = BoardNamed("PageWrite");
  const Undisturbed want = UndisturbedRun(board);
  for (int closed = 0; closed <= 2; ++closed) {
    SCOPED_TRACE(closed);
    sim::Machine machine(ConfigOf(board));
    const auto config_before = ConfigWords(machine);
    TwinRoot root;
    ForkHooks hooks;
    hooks.at_start = [closed] {
      ::close(closed);
      if (!common::OpenClosedStandardDescriptors()) ::_exit(123);
    };
    const TwinRun run = RunForked(machine, root, UpdateArgs(), {}, hooks);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.faults.empty()) << run.faults.front();
    EXPECT_TRUE(FlashArrays(machine) == want.flash);
    EXPECT_EQ(ConfigWords(machine), config_before);
    EXPECT_EQ(RegisterValues(machine, SetupRegisters(machine)), want.registers);
    EXPECT_EQ(run.out.find("Brindell") != std::string::npos, closed != 1) << run.out;
  }
}

// Between the first and the last byte load of a page nothing is written: no
// trace line reaches its file, no progress line or updater text reaches
// standard output or error, and no call at all goes through the seam (a
// write system call, or any other, could stall the process past the part's
// byte-load window and break the page). Traced, with the progress meter on,
// so that there is plenty that could be written.
TEST(LinuxTwinHostile, NothingIsWrittenWhileAPageIsLoaded) {
  for (const char* name : {"PageWrite", "Permuted"}) {
    SCOPED_TRACE(name);
    sim::Machine machine(ConfigOf(BoardNamed(name)));
    TwinRoot root;
    const std::string trace = root.path() + ".trace";
    KernelView view;
    view.stderr_terminal = true;
    struct Seen {
      off_t trace = 0, out = 0, err = 0;
      std::size_t calls = 0;
      bool operator==(const Seen&) const = default;
    };
    const auto size = [](int fd) {
      struct stat st{};
      return ::fstat(fd, &st) == 0 ? st.st_size : -1;
    };
    Seen first;
    bool loading = false;
    ForkHooks hooks;
    hooks.after_access = [&](SimOs& os, std::uint64_t* notes) {
      const auto* part = dynamic_cast<const sim::ParallelPageFlash*>(os.machine().adapter(0).parallel_flash());
      if (part == nullptr || part->mode() != sim::ParallelPageFlash::Mode::PageLoad) {
        loading = false;
        return;
      }
      struct stat st{};
      const Seen now{::stat(trace.c_str(), &st) == 0 ? st.st_size : -1, size(STDOUT_FILENO), size(STDERR_FILENO),
                     os.calls().size()};
      if (!loading) {
        loading = true;
        first = now;
        ++notes[0];
        return;
      }
      notes[1] += now.trace != first.trace ? 1 : 0;
      notes[2] += now.out != first.out || now.err != first.err ? 1 : 0;
      notes[3] += now.calls != first.calls ? 1 : 0;
    };
    const TwinRun run = RunForked(machine, root, UpdateArgs({"--trace", trace}), view, hooks);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(run.notes[0], 512u) << "fewer page loads than 64 KiB of 128-byte pages";
    EXPECT_EQ(run.notes[1], 0u) << "the trace file grew while a page was loaded";
    EXPECT_EQ(run.notes[2], 0u) << "standard output or error grew while a page was loaded";
    EXPECT_EQ(run.notes[3], 0u) << "a call went through the seam while a page was loaded";
    // There was plenty to write: the run's trace (the clock readings between
    // the byte loads among it), and the meter's lines.
    std::ifstream in(trace, std::ios::binary | std::ios::ate);
    EXPECT_GT(static_cast<long long>(in.tellg()), 1'000'000LL);
    EXPECT_NE(run.err.find("\rWriting"), std::string::npos) << run.err.substr(0, 400);
    std::filesystem::remove(trace);
  }
}

// A link planted at the lock's name: bbflash refuses in one line before it
// touches the adapter or writes a file, and the link's target stays as it was.
// (A link at the backups' names, the records' and the trace's: LinuxBackup,
// LinuxRecordStore, BbflashUpdate.)
TEST(LinuxTwinHostile, ALinkPlantedAtTheLockIsRefusedAndItsTargetLeftAlone) {
  sim::Machine machine(ConfigOf(BoardNamed("PageWrite")));
  const MachineSnapshot before = Snapshot(machine);
  TwinRoot root;
  std::ofstream(root.At("/precious")) << "root:x:0:0\n";
  std::filesystem::create_symlink(root.At("/precious"), root.At("/run/bbflash.lock"));
  const TwinRun run = RunTwin(machine, root, UpdateArgs());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "bbflash: its lock file /run/bbflash.lock is a symbolic link, which bbflash does not follow: "
                     "remove it, then run bbflash again.\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.machine_writes, 0u);
  EXPECT_EQ(Difference(before, Snapshot(machine)), "");
  std::ifstream in(root.At("/precious"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "root:x:0:0");
  EXPECT_TRUE(std::filesystem::is_symlink(root.At("/run/bbflash.lock")));
  EXPECT_TRUE(root.List(BackupDir).empty());
}

}  // namespace
}  // namespace bbflash::twin
