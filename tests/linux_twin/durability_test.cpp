// What a power cut leaves of the files bbflash writes: only what was fsync'ed;
// and what a disk without room for them does to the run.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/display_adapter.h"

namespace bbflash::twin {
namespace {

// The virtual time of the first call that starts with `prefix` and holds `part`.
sim::Nanos TimeOf(const TwinRun& run, const std::string& prefix, const std::string& part) {
  for (const OsCall& c : run.calls) {
    if (c.what.starts_with(prefix) && c.what.find(part) != std::string::npos) return c.at;
  }
  ADD_FAILURE() << "no call " << prefix << " ... " << part;
  return 0;
}

struct Moments {
  sim::Nanos rom_fsync = 0;   // the backup's ROM file being flushed
  sim::Nanos rename = 0;      // ... put in place
  sim::Nanos dir_fsync = 0;   // the directory being flushed
  sim::Nanos after = 0;       // the call after that
};

Moments BackupMoments(const Board& board) {
  sim::Machine machine(ConfigOf(board));
  TwinRoot root;
  const TwinRun run = RunTwin(machine, root, UpdateArgs());
  Moments m;
  // The backup's files are written under a temporary name beside theirs (NAME.rom.RANDOM.tmp).
  m.rom_fsync = TimeOf(run, "fsync /backup/", ".rom.");
  m.rename = TimeOf(run, "rename /backup/", ".txt.");
  // The flush of the directory that follows the backup's files; the call after it.
  for (const OsCall& c : run.calls) {
    if (c.what == "fsync /backup" && m.dir_fsync == 0 && c.at > m.rom_fsync) {
      m.dir_fsync = c.at;
    } else if (m.dir_fsync != 0 && c.at > m.dir_fsync && m.after == 0) {
      m.after = c.at;
    }
  }
  return m;
}

// The files in /backup after a cut at `at`.
std::vector<std::string> FilesAfterCut(const Board& board, sim::Nanos at, TwinRoot& root) {
  sim::MachineConfig config = ConfigOf(board);
  config.power_loss_at = at;
  sim::Machine machine(config);
  const TwinRun run = RunForked(machine, root, UpdateArgs());
  EXPECT_TRUE(run.power_lost);
  EXPECT_TRUE(root.List("/run").empty()) << "the lock file outlived the power (/run is a RAM disk)";
  return root.List(BackupDir);
}

// A cut before the backup's names are flushed leaves no backup file: while
// its ROM file is being flushed, or once the files were flushed and renamed
// into place but their directory not yet flushed.
TEST(LinuxTwinDurability, ACutBeforeTheDirectoryIsFlushedLeavesNoBackupFile) {
  const Board& board = BoardNamed("PageWrite");
  const Moments m = BackupMoments(board);
  ASSERT_GT(m.rom_fsync, 0);
  ASSERT_LT(m.rom_fsync, m.rename);
  ASSERT_LT(m.rename, m.dir_fsync);
  const struct {
    const char* when;
    sim::Nanos at;
  } cases[] = {
      {"the ROM file being flushed", m.rom_fsync},
      {"the files in place, the directory being flushed", m.dir_fsync},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    TwinRoot root;
    auto files = FilesAfterCut(board, c.at + 1000, root);
    // What the run held on the adapters stays written down (the next run
    // finds it): it is no backup file.
    std::erase(files, std::string("bbflash-held-config.rec"));
    EXPECT_TRUE(files.empty()) << files.front();
  }
}

TEST(LinuxTwinDurability, ACutAfterTheDirectoryIsFlushedKeepsTheWholeBackup) {
  const Board& board = BoardNamed("PageWrite");
  const Moments m = BackupMoments(board);
  ASSERT_GT(m.after, m.dir_fsync);
  TwinRoot root;
  sim::Machine untouched(ConfigOf(board));
  const std::vector<std::uint8_t> rom = untouched.adapter(0).flash()->array();
  const auto files = FilesAfterCut(board, m.after + 1000, root);
  // The ROM, its description (and whatever else the backup writes), each whole.
  std::string rom_file, txt_file;
  for (const std::string& f : files) {
    EXPECT_FALSE(f.ends_with(".tmp")) << f;
    EXPECT_FALSE(FileBytes(root.At(std::string(BackupDir) + "/" + f)).empty()) << f;
    if (f.ends_with(".rom")) rom_file = f;
    if (f.ends_with(".txt")) txt_file = f;
  }
  ASSERT_FALSE(rom_file.empty());
  ASSERT_FALSE(txt_file.empty());
  EXPECT_TRUE(FileBytes(root.At(std::string(BackupDir) + "/" + rom_file)) == rom);
}

// Nothing of bbflash runs after a cut: the adapter stays as the cut found it
// (its ROM still moved onto the frame buffer's address), and nothing more is
// printed.
TEST(LinuxTwinDurability, NothingRunsAfterACut) {
  const Board& board = BoardNamed("PageWrite");
  sim::Machine uncut(ConfigOf(board));
  const auto config_before = ConfigWords(uncut);
  TwinRoot first_root;
  const TwinRun whole = RunTwin(uncut, first_root, UpdateArgs());
  const sim::Nanos at = whole.virtual_time / 2;  // in the middle of the write
  sim::MachineConfig config = ConfigOf(board);
  config.power_loss_at = at;
  sim::Machine machine(config);
  TwinRoot root;
  const TwinRun run = RunForked(machine, root, UpdateArgs());
  ASSERT_TRUE(run.power_lost);
  EXPECT_NE(ConfigWords(machine), config_before) << "the configuration was put back after the power went";
  EXPECT_EQ(run.err.find("put back"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("bytes written"), std::string::npos) << run.out;
}

// A disk with room for the backup but not for a recovery record: no step that
// needs one starts, the board keeps every byte, and the updater's last line
// says why.
TEST(LinuxTwinDiskFull, ARecordTheDiskHasNoRoomForLeavesTheBoardUntouched) {
  const Board& board = BoardNamed("SerialOpcodeHdcp");
  std::uint64_t backup_bytes = 0;
  {
    sim::Machine machine(ConfigOf(board));
    TwinRoot root;
    ASSERT_EQ(RunTwin(machine, root, UpdateArgs()).status, 0);
    for (const std::string& name : root.List(BackupDir)) {
      backup_bytes += FileBytes(root.At(std::string(BackupDir) + "/" + name)).size();
    }
  }
  sim::Machine machine(ConfigOf(board));
  const auto flash_before = FlashArrays(machine);
  TwinRoot root;
  KernelView view;
  view.free_bytes = backup_bytes + 512;  // a record of the part's bytes does not fit
  const TwinRun run = RunTwin(machine, root, UpdateArgs(), view);
  const std::string line =
      "Error: the recovery record for the flash ROM at 01 00 could not be written: the step that needed it did not start\n";
  EXPECT_TRUE(run.out.ends_with(line)) << run.out;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(FlashArrays(machine) == flash_before) << "not a byte changed";
  EXPECT_EQ(machine.adapter(0).flash()->counters().erases, 0u);
  for (const std::string& name : root.List(BackupDir)) {
    EXPECT_EQ(name.find("bbflash-recovery"), std::string::npos) << name << ": no record, whole or cut";
  }
}

// A trace that outgrows the room on its disk (a write cut short, the next
// refused): the update goes as it would, and the run ends with a line naming
// the trace and status 2.
TEST(LinuxTwinDiskFull, ATraceThatOutgrowsTheRoomEndsTheRunWithStatusTwo) {
  const Board& board = BoardNamed("PageWrite");
  TwinRoot root;
  const std::string trace = root.At("/trace.txt");
  sim::Machine whole_run(ConfigOf(board));
  const TwinRun whole = RunForked(whole_run, root, UpdateArgs({"--trace", trace}));
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto trace_size = FileBytes(trace).size();
  ASSERT_GT(trace_size, 1u << 20);

  TwinRoot root2;
  const std::string trace2 = root2.At("/trace.txt");
  sim::Machine machine(ConfigOf(board));
  ForkHooks hooks;
  hooks.at_start = [] {
    // Every file of the run may grow to 512 KB: the backup, the records and
    // standard output fit, the trace does not.
    const rlimit cap{512u << 10, 512u << 10};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(124);
  };
  const TwinRun cut = RunForked(machine, root2, UpdateArgs({"--trace", trace2}), {}, hooks);
  EXPECT_EQ(cut.status, 2) << cut.err;
  EXPECT_TRUE(cut.err.ends_with("bbflash: --trace " + trace2 + ": the trace could not be written whole.\n")) << cut.err;
  EXPECT_EQ(cut.out, whole.out) << "the update went as it would";
  EXPECT_TRUE(FlashArrays(machine) == FlashArrays(whole_run));
  EXPECT_EQ(FileBytes(trace2).size(), 512u << 10);
}

}  // namespace
}  // namespace bbflash::twin
