// What a power cut leaves of the files bbflash writes: only what was fsync'ed.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/display_adapter.h"

namespace bbflash::twin {
namespace {

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

TEST(LinuxTwinDurability, ACutWhileTheBackupIsFlushedLeavesNoBackupFile) {
  const Board& board = BoardNamed("PageWrite");
  const Moments m = BackupMoments(board);
  TwinRoot root;
  const auto files = FilesAfterCut(board, m.rom_fsync + 1000, root);
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST(LinuxTwinDurability, ACutBeforeTheDirectoryIsFlushedLosesTheNames) {
  const Board& board = BoardNamed("PageWrite");
  const Moments m = BackupMoments(board);
  TwinRoot root;
  // The files were flushed and renamed into place; their names were not yet.
  const auto files = FilesAfterCut(board, m.dir_fsync + 1000, root);
  EXPECT_TRUE(files.empty()) << files.front();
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

}  // namespace
}  // namespace bbflash::twin
