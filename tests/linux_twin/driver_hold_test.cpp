// While bbflash writes an adapter no kernel driver can bind to it: each
// adapter's driver_override says "none" from before the first configuration
// write to the last restore, and reads as before once the run has ended,
// however it ended. A driver that bound in the gap between the preflight's
// look and the hold is refused before anything is written.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/display_adapter.h"
#include "sim/parallel_page_flash.h"
#include "support/sim_run.h"

namespace bbflash::twin {
namespace {

// The functions' names as the kernel gives them, for adapters on bus 1 and 2.
const char* const Adapter0 = "0000:01:00.0";
const char* const Adapter1 = "0000:02:00.0";

bool LoadingAPage(SimOs& os) {
  const auto* part = dynamic_cast<const sim::ParallelPageFlash*>(os.machine().adapter(0).parallel_flash());
  return part != nullptr && part->mode() == sim::ParallelPageFlash::Mode::PageLoad;
}

// Each way a run can end while the override is held. In the middle of the
// first page load a driver tries to bind to adapter 0 (and the signal, if
// any, is sent): the bind is refused, and afterwards every override reads as
// it did before the run.
TEST(LinuxTwinDriverHold, NoDriverBindsWhileTheAdapterIsWrittenAndTheOverrideIsPutBackOnEveryExit) {
  struct Case {
    const char* name;
    sim::MachineConfig machine;
    std::string before;  // the override a user had set ("" none)
    int sig;
    int status;          // when no signal ends it
    std::vector<std::string> functions;
  };
  const sim::MachineConfig page_write = ConfigOf(BoardNamed("PageWrite"));
  sim::MachineConfig failing = page_write;
  failing.adapters.at(0).faults.flash.stuck.push_back({.offset = 0x200, .mask = 0xFF});
  const Case cases[] = {
      {"written", page_write, "", 0, 0, {Adapter0}},
      {"written, a user's own override", page_write, "vfio-pci", 0, 0, {Adapter0}},
      {"written, two adapters", ConfigOf(BoardNamed("TwoAdapters")), "", 0, 0, {Adapter0, Adapter1}},
      {"a failed write", failing, "", 0, 1, {Adapter0}},
      {"SIGTERM", page_write, "", SIGTERM, 0, {Adapter0}},
      {"SIGUSR1", page_write, "", SIGUSR1, 0, {Adapter0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine(c.machine);
    const auto config_before = ConfigWords(machine);
    TwinRoot root;
    std::vector<std::string> shown_before;
    for (const std::string& f : c.functions) {
      if (!c.before.empty()) SetDriverOverrideUnder(root.path(), f, c.before);
      shown_before.push_back(DriverOverrideUnder(root.path(), f));
    }
    ForkHooks hooks;
    hooks.at_start = [&] {
      if (c.sig != 0) ::signal(c.sig, SIG_DFL);
    };
    hooks.after_access = [&](SimOs& os, std::uint64_t* notes) {
      if (notes[0] != 0 || !LoadingAPage(os)) return;
      notes[0] = 1;
      notes[1] = os.Bind(Adapter0, "zarvofb") ? 1 : 0;
      for (const std::string& f : c.functions) notes[2] += os.DriverOverride(f) == "none\n" ? 1 : 0;
      if (c.sig != 0) ::kill(::getpid(), c.sig);
    };
    const TwinRun run = RunForked(machine, root, UpdateArgs(), {}, hooks);
    ASSERT_EQ(run.notes[0], 1u) << "no page was loaded\n" << run.err;
    EXPECT_EQ(run.notes[1], 0u) << "a driver bound to the adapter while it was written";
    EXPECT_EQ(run.notes[2], c.functions.size()) << "an override did not say none while the adapter was written";
    if (c.sig != 0) {
      EXPECT_EQ(run.signal, c.sig) << run.err;
    } else {
      EXPECT_EQ(run.status, c.status) << run.err;
    }
    for (std::size_t i = 0; i < c.functions.size(); ++i) {
      EXPECT_EQ(DriverOverrideUnder(root.path(), c.functions[i]), shown_before[i]) << c.functions[i];
    }
    EXPECT_EQ(ConfigWords(machine), config_before);
  }
}

// A driver that binds after the preflight looked and before the hold took
// effect: the check after the hold finds it, and the run ends with the
// preflight's refusal, the override as it was, and nothing written.
TEST(LinuxTwinDriverHold, ADriverThatBoundBeforeTheHoldIsRefusedAndNothingIsWritten) {
  sim::Machine machine(ConfigOf(BoardNamed("PageWrite")));
  const MachineSnapshot before = Snapshot(machine);
  TwinRoot root;
  ForkHooks hooks;
  hooks.on_call = [](SimOs& os, const std::string& what, std::uint64_t* notes) {
    if (notes[0] != 0 || what.rfind(std::string("pwrite /sys/bus/pci/devices/") + Adapter0 + "/driver_override", 0) != 0) {
      return;
    }
    notes[0] = 1;
    notes[1] = os.Bind(Adapter0, "zarvofb") ? 1 : 0;
  };
  const TwinRun run = RunForked(machine, root, UpdateArgs(), {}, hooks);
  ASSERT_EQ(run.notes[0], 1u) << "the override was never written\n" << run.err;
  ASSERT_EQ(run.notes[1], 1u) << "the driver could not bind before the hold";
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("bbflash: The adapter at 0000:01:00.0 is driven by the kernel driver zarvofb: "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.machine_writes, 0u);
  EXPECT_EQ(Difference(before, Snapshot(machine)), "");
  EXPECT_EQ(DriverOverrideUnder(root.path(), Adapter0), "(null)\n");
  EXPECT_TRUE(root.List(BackupDir).empty()) << root.List(BackupDir).front();
}

}  // namespace
}  // namespace bbflash::twin
