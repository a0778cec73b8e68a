// The way back through bbflash itself on the simulated PC: --backup leaves
// every board as it was and writes its twin, the update rehearsed on that twin
// in bbflash-sim prints what bbflash prints on the board, --restore after the
// update brings the part back byte for byte, another board's backup is
// refused, and a failed write ends without a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/display_adapter.h"
#include "sim/machine_file.h"
#include "support/sim_run.h"

namespace bbflash::twin {
namespace {

std::string BackupOf(const TwinRoot& root, const std::string& function, const char* ext) {
  for (const std::string& name : root.List(BackupDir)) {
    if (name.find(function) != std::string::npos && name.ends_with(ext)) {
      return std::string(BackupDir) + "/" + name;
    }
  }
  return "";
}

class RollbackTest : public ::testing::TestWithParam<Board> {};

TEST_P(RollbackTest, BackupTwinUpdateAndRestore) {
  const Board& board = GetParam();
  sim::Machine machine(ConfigOf(board));
  const auto before = FlashArrays(machine);
  TwinRoot root;

  // --backup: the part identified and put back as it was; backup, description, twin.
  const TwinRun backup = RunTwin(machine, root, {"--backup", "--backup-dir", BackupDir});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, "");
  EXPECT_TRUE(FlashArrays(machine) == before) << "--backup changed the flash";
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  ASSERT_FALSE(rom.empty()) << backup.err;
  const std::string twin_file = BackupOf(root, "0000-01-00.0", ".toml");
  ASSERT_FALSE(twin_file.empty()) << backup.err;
  EXPECT_NE(backup.err.find("its twin, to rehearse the update on with bbflash-sim --machine: " + twin_file.substr(0, twin_file.size() - 5)),
            std::string::npos) << backup.err;

  // The twin loads; the update rehearsed on it prints what bbflash prints on the board.
  sim::MachineConfig twin_config;
  ASSERT_NO_THROW(twin_config = sim::LoadMachineFile(root.At(twin_file)));
  const TwinRun real = RunTwin(machine, root, UpdateArgs());
  ASSERT_EQ(real.status, 0) << real.err;
  if (machine.adapter_count() == 1) {
    // The restart comes back on Linux without --reboot, as on the boards here.
    twin_config.restart = sim::RestartKind::Returns;
    sim::Machine rehearsal(twin_config);
    const SimulatedRun rehearsed = RunSimulated(rehearsal);
    EXPECT_EQ(rehearsed.console, real.out);
    EXPECT_EQ(rehearsal.adapter(0).flash()->array(), machine.adapter(0).flash()->array());
  }
  ASSERT_FALSE(FlashArrays(machine) == before);

  // --restore of the backup: every byte back, the HDCP area and the bytes above the image included.
  const TwinRun restore = RunTwin(machine, root, {"--restore", rom, "--yes", "--backup-dir", BackupDir});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_NE(restore.err.find("is back in the flash ROM of the adapter at 0000:01:00.0"), std::string::npos)
      << restore.err;
  EXPECT_TRUE(FlashArrays(machine) == before) << "the restore did not bring the part back";
  const std::vector<std::string> names = root.List(BackupDir);
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".rec"); }))
      << "a recovery record was left";
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, RollbackTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

TEST(LinuxTwinRollback, AnotherBoardsBackupIsRefusedWithTheDifferences) {
  TwinRoot root;
  sim::Machine page(ConfigOf(BoardNamed("PageWrite")));
  ASSERT_EQ(RunTwin(page, root, {"--backup", "--backup-dir", BackupDir}).status, 0);
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  sim::Machine serial(ConfigOf(BoardNamed("SerialOpcodeHdcp")));
  const auto before = FlashArrays(serial);
  const TwinRun r = RunTwin(serial, root, {"--restore", rom, "--yes", "--backup-dir", BackupDir});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bbflash: the backup " + rom + " is not of the board at 0000:01:00.0: nothing was written.\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bbflash:   ROM kind: backup parallel, board serial\n"), std::string::npos) << r.err;
  EXPECT_TRUE(FlashArrays(serial) == before);
}

// A backup that does not fit is refused with the board left as it was: a
// backup file changed since it was written (its size kept), and a board that
// differs from the backup's in one word only (the subsystem word).
TEST(LinuxTwinRollback, ABackupThatDoesNotFitIsRefusedOnOneDifference) {
  struct Case {
    const char* name;
    bool damage_file;
    std::uint32_t subsystem;  // the board's, where the backup's is 0x00014244
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"a changed byte of the backup file", true, 0x00014244, 2,
       "its SHA-256 is not the one its description records (the file was changed or damaged). Nothing was written.\n"},
      {"another subsystem word only", false, 0x00024244, 1,
       "bbflash:   subsystem word: backup 0x00014244, board 0x00024244\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwinRoot root;
    const Board& board = BoardNamed("PageWrite");
    sim::Machine taken(ConfigOf(board));
    ASSERT_EQ(RunTwin(taken, root, {"--backup", "--backup-dir", BackupDir}).status, 0);
    const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
    if (c.damage_file) {
      std::fstream f(root.At(rom), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0x100);
      f.put('\x5A');
    }
    sim::MachineConfig config = ConfigOf(board);
    config.adapters[0].subsystem = c.subsystem;
    sim::Machine machine(config);
    // What the board holds differs from the backup, so that a restore would write
    // (-f: the update's own ownership check would refuse the other subsystem word).
    ASSERT_EQ(RunTwin(machine, root, UpdateArgs({"-f"})).status, 0);
    const auto before = FlashArrays(machine);
    const TwinRun r = RunTwin(machine, root, {"--restore", rom, "--yes", "--backup-dir", BackupDir});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_TRUE(FlashArrays(machine) == before) << "the board was written";
  }
}

TEST(LinuxTwinRollback, AFailedWriteEndsWithStatusOneNoRestartAndTheWayBack) {
  TwinRoot root;
  sim::MachineConfig config = ConfigOf(BoardNamed("SerialOpcodeHdcp"));
  config.adapters[0].faults.flash.hang = true;  // the chip erase never finishes
  sim::Machine machine(config);
  const TwinRun run = RunTwin(machine, root, UpdateArgs({"--reboot"}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("Error: timeout : poll rom idle after bulk erase\n"), std::string::npos) << run.out;
  for (const OsCall& c : run.calls) {
    EXPECT_NE(c.what, "reboot");
    EXPECT_EQ(c.what.find("run systemctl"), std::string::npos) << c.what;
    EXPECT_NE(c.what, "sync");
  }
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  EXPECT_NE(run.err.find("bbflash: the update did not succeed. Do not restart or switch off this computer yet"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bbflash: to put the backup back:  bbflash --restore " + rom + " --backup-dir /backup\n"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bbflash: to try the update again: bbflash --backup-dir /backup --image-for-other-device\n"),
            std::string::npos)
      << run.err;
}

// Without a terminal and without --yes neither an update nor a restore
// touches anything: one line, status 2.
TEST(LinuxTwinRollback, NoTerminalAndNoYesWritesNothing) {
  TwinRoot root;
  sim::Machine machine(ConfigOf(BoardNamed("PageWrite")));
  ASSERT_EQ(RunTwin(machine, root, {"--backup", "--backup-dir", BackupDir}).status, 0);
  const std::string rom = BackupOf(root, "0000-01-00.0", ".rom");
  const auto before = FlashArrays(machine);
  const std::vector<std::string> files = root.List(BackupDir);
  const std::string line =
      "bbflash: standard input is not a terminal, so no one can answer the question before the first write: nothing "
      "was written (give --yes to write without asking).\n";
  for (const Args& args : {Args{"--backup-dir", BackupDir}, Args{"--restore", rom, "--backup-dir", BackupDir}}) {
    SCOPED_TRACE(args[0]);
    const TwinRun run = RunTwin(machine, root, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, line);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.machine_writes, 0u);
    EXPECT_TRUE(FlashArrays(machine) == before);
    EXPECT_EQ(root.List(BackupDir), files) << "a file was written";
  }
}

// The exact commands of the recovery lines survive blanks and quotes in a path.
TEST(LinuxTwinRollback, TheRecoveryCommandsQuoteWhatTheShellWouldSplit) {
  TwinRoot root;
  const std::string dir = "/backup/my stick/it's";
  std::filesystem::create_directories(root.At(dir));
  // Only its owner writes there, whatever the umask (bbflash refuses it otherwise).
  std::filesystem::permissions(root.At("/backup/my stick"), std::filesystem::perms::owner_all);
  std::filesystem::permissions(root.At(dir), std::filesystem::perms::owner_all);
  sim::MachineConfig config = ConfigOf(BoardNamed("SerialOpcodeHdcp"));
  config.adapters[0].faults.flash.hang = true;
  sim::Machine machine(config);
  const TwinRun run = RunTwin(machine, root, {"--backup-dir", dir, "--yes", "--image-for-other-device", "-f"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string quoted = "'/backup/my stick/it'\\''s'";
  EXPECT_NE(run.err.find("bbflash: to try the update again: bbflash --backup-dir " + quoted + " --image-for-other-device -f\n"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bbflash: to put the backup back:  bbflash --restore '/backup/my stick/it'\\''s/bbflash-0000-01-00.0-"),
            std::string::npos) << run.err;
}

}  // namespace
}  // namespace bbflash::twin
