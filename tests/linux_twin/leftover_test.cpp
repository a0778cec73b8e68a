// What a run killed by SIGKILL (which no handler sees) leaves outside the
// flash: BAR 0 parked, the ROM decoder on, driver_override "none". The run
// writes down what it is about to change before it changes it; the next
// --list says in one line what it finds and changes nothing, and the next
// --backup puts it all back before anything else.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"

namespace bbflash::twin {
namespace {

// A call that changes an adapter outside its flash: a configuration write or
// a driver_override write.
bool ChangesAnAdapter(const std::string& what) {
  return what.rfind("pwrite /sys/bus/pci/devices/", 0) == 0 &&
         (what.find("/config ") != std::string::npos || what.find("/driver_override ") != std::string::npos);
}

TEST(LinuxTwinLeftovers, AKillAtEveryConfigurationStepIsFoundByTheListingAndPutBackByTheNextBackup) {
  const char* const adapter = "0000:01:00.0";
  const Args backup = {"--backup", "--backup-dir", BackupDir};
  const Args list = {"--list", "--backup-dir", BackupDir};
  for (const char* kind : {"PageWrite", "SerialController"}) {
    SCOPED_TRACE(kind);
    // How many such steps a whole --backup makes.
    std::size_t steps = 0;
    {
      sim::Machine machine(ConfigOf(BoardNamed(kind)));
      TwinRoot root;
      const TwinRun whole = RunTwin(machine, root, backup);
      ASSERT_EQ(whole.status, 0) << whole.err;
      for (const OsCall& c : whole.calls) steps += ChangesAnAdapter(c.what) ? 1 : 0;
    }
    ASSERT_GT(steps, 2u);
    std::size_t found = 0;
    for (std::size_t k = 1; k <= steps; ++k) {
      SCOPED_TRACE("killed before step " + std::to_string(k) + " of " + std::to_string(steps));
      sim::Machine machine(ConfigOf(BoardNamed(kind)));
      const auto config_before = ConfigWords(machine);
      const auto flash_before = FlashArrays(machine);
      TwinRoot root;
      SetDriverOverrideUnder(root.path(), adapter, "vfio-pci");
      const std::string override_before = DriverOverrideUnder(root.path(), adapter);
      ForkHooks hooks;
      hooks.on_call = [k](SimOs&, const std::string& what, std::uint64_t* notes) {
        if (ChangesAnAdapter(what) && ++notes[0] == k) ::kill(::getpid(), SIGKILL);
      };
      const TwinRun killed = RunForked(machine, root, backup, {}, hooks);
      ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
      const bool left = ConfigWords(machine) != config_before || DriverOverrideUnder(root.path(), adapter) != override_before;
      found += left ? 1 : 0;

      // The listing names what it finds, in one line, and changes nothing.
      const auto config_left = ConfigWords(machine);
      const std::string override_left = DriverOverrideUnder(root.path(), adapter);
      const TwinRun listed = RunTwin(machine, root, list);
      EXPECT_EQ(listed.status, 0) << listed.err;
      const std::string line = "bbflash: a bbflash run that was cut short left the adapters as they must not stay (";
      if (left) {
        EXPECT_NE(listed.err.find(line + adapter + ": "), std::string::npos) << listed.err;
      } else {
        EXPECT_EQ(listed.err.find(line), std::string::npos) << listed.err;
      }
      EXPECT_EQ(ConfigWords(machine), config_left) << "the listing changed the configuration";
      EXPECT_EQ(DriverOverrideUnder(root.path(), adapter), override_left) << "the listing changed driver_override";

      // The next --backup puts everything back first, and says so.
      const TwinRun next = RunTwin(machine, root, backup);
      EXPECT_EQ(next.status, 0) << next.err;
      if (left) {
        EXPECT_NE(next.err.find("bbflash: a bbflash run that was cut short left " + std::string(adapter) + ": "),
                  std::string::npos) << next.err;
        EXPECT_NE(next.err.find(": put back.\n"), std::string::npos) << next.err;
      }
      EXPECT_EQ(ConfigWords(machine), config_before) << next.err;
      EXPECT_EQ(DriverOverrideUnder(root.path(), adapter), override_before) << next.err;
      EXPECT_TRUE(FlashArrays(machine) == flash_before);
      for (const std::string& name : root.List(BackupDir)) {
        EXPECT_EQ(name.find("held-config"), std::string::npos) << "the record outlived a run that put everything back";
      }
    }
    EXPECT_GT(found, 0u) << "no kill left anything to put back";
  }
}

}  // namespace
}  // namespace bbflash::twin
