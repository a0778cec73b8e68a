// The way back after every failure from the first command sent to a part (the
// backup's identification of it) on: status 1, no restart even with --reboot,
// and the lines that say not to restart, what the ROM now holds against its
// backup, and the exact --restore and retry commands.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/machine_file.h"
#include "support/sim_run.h"

namespace bbflash::twin {
namespace {

struct FailurePoint {
  const char* name;
  std::function<sim::MachineConfig()> machine;
  std::string said;         // a line of standard output or error that names the failure
  bool backup_file = true;  // the backup was written (the --restore line follows)
  const char* state = " still holds what its backup holds";  // the ROM against its backup at the end
  std::optional<std::uint64_t> free_bytes = std::nullopt;  // room left on the backup's disk
};

sim::MachineConfig Board(const char* name) { return ConfigOf(BoardNamed(name)); }

sim::MachineConfig WithPart(const char* board, const char* part) {
  sim::MachineConfig c = Board(board);
  c.adapters.at(0).flash = part;
  return c;
}

TEST(LinuxTwinWayBack, EveryFailureAfterTheFirstCommandToAPartEndsWithStatusOneNoRestartAndTheWayBack) {
  const FailurePoint points[] = {
      {"a part whose protection never turns on",
       [] {
         sim::MachineConfig c = Board("PageWrite");
         c.adapters.at(0).faults.flash.unprotectable = true;
         return c;
       },
       "Flash ROM is unlocked.", true, " now differs from its backup in "},
      {"another OEM's board (the updater declines it)",
       [] {
         sim::MachineConfig c = Board("PageWrite");
         c.adapters.at(0).subsystem = 0x00011234;
         return c;
       },
       "Your graphic board does not need to be reflashed by this utility.", true},
      {"the update refused (an image larger than the part)",
       [] { return WithPart("PageWrite", "AT29C256"); }, "File too large.", true},
      {"the chip erase never ends (serial)",
       [] {
         sim::MachineConfig c = Board("SerialOpcodeHdcp");
         c.adapters.at(0).faults.flash.hang = true;
         return c;
       },
       "Error: timeout : poll rom idle after bulk erase", true, " now differs from its backup in "},
      {"a stuck byte (parallel page write)",
       [] {
         sim::MachineConfig c = Board("PageWrite");
         c.adapters.at(0).faults.flash.stuck.push_back({.offset = 0x200, .mask = 0xFF});
         return c;
       },
       "Write Error 01: 512 of 65536 bytes written", true, " now differs from its backup in "},
      {"the backup cannot be written once the part was identified (a full disk)",
       // Without a backup file the platform opens no window of the adapter again.
       [] { return Board("PageWrite"); }, "No space left on device", false, " could not be read back", 1024},
  };
  for (const FailurePoint& p : points) {
    SCOPED_TRACE(p.name);
    sim::Machine machine(p.machine());
    TwinRoot root;
    KernelView view;
    view.free_bytes = p.free_bytes;
    const TwinRun run = RunTwin(machine, root, UpdateArgs({"--reboot"}), view);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(p.said), std::string::npos) << run.out << run.err;
    for (const OsCall& c : run.calls) {
      EXPECT_NE(c.what, "reboot");
      EXPECT_EQ(c.what.find("run systemctl"), std::string::npos) << c.what;
    }
    EXPECT_NE(run.err.find("bbflash: the update did not succeed. Do not restart or switch off this computer yet"),
              std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::string("bbflash: the flash ROM of the adapter at 0000:01:00.0") + p.state),
              std::string::npos)
        << run.err;
    std::string rom;
    for (const std::string& name : root.List(BackupDir)) {
      if (name.find("0000-01-00.0") != std::string::npos && name.ends_with(".rom")) rom = std::string(BackupDir) + "/" + name;
    }
    ASSERT_EQ(rom.empty(), !p.backup_file);
    if (p.backup_file) {
      EXPECT_NE(run.err.find("bbflash: to put the backup back:  bbflash --restore " + rom + " --backup-dir /backup\n"),
                std::string::npos) << run.err;
    }
    // The same leave as this run had: these boards are of another device ID
    // than the carried image's.
    EXPECT_NE(run.err.find("bbflash: to try the update again: bbflash --backup-dir /backup --image-for-other-device\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.err.ends_with("bbflash: restart the computer only once one of them has ended with status 0.\n"))
        << run.err;
  }
}

}  // namespace
}  // namespace bbflash::twin
