// Refusals through bbflash itself: each leaves the configuration, the
// registers and the flash of every adapter as it found them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "support/sim_run.h"

namespace bbflash::twin {
namespace {

struct Refusal {
  std::string name;
  std::string board;
  KernelView view;
  std::optional<std::uint32_t> subsystem;  // every adapter's, when set
  int status = 2;
  std::string said;           // in standard error or output
  // The updater's own refusal, after its listing: its serial probes leave the
  // serial controller's registers as bbflash-sim's run leaves them.
  bool registers_as_simulated = false;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

std::vector<Refusal> Refusals() {
  std::vector<Refusal> r;
  for (const char* board : {"PageWrite", "SerialController", "TwoAdapters"}) {
    Refusal driven{std::string("DriverBound") + board, board, {}, {}, 2,
                   "is driven by the kernel driver zarvofb: boot with nomodeset modprobe.blacklist=zarvofb"};
    driven.view.drivers["0000:01:00.0"] = "zarvofb";
    r.push_back(driven);
    // RAM up to 3 GiB: the updater's parking place for the frame buffer (0x80000000) is taken.
    Refusal relocation{std::string("RelocationRefused") + board, board, {}, {}, 2,
                       "could not be opened for its backup"};
    relocation.view.iomem_claims = {"40000000-bfffffff : System RAM"};
    r.push_back(relocation);
    // The board sits in PCI domain 0001, which the platform never admits.
    Refusal outside{std::string("OutsideWhitelist") + board, board, {}, {}, 1, "not found"};
    outside.view.domain1_buses = {1, 2};
    r.push_back(outside);
    // Another OEM's board, without -f: the updater declines it.
    r.push_back({std::string("AnotherOem") + board, board, {}, 0x00011234, 1,
                 "Your graphic board does not need to be reflashed by this utility.", true});
  }
  return r;
}

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, LeavesTheMachineAsFound) {
  const Refusal& c = GetParam();
  sim::MachineConfig config = ConfigOf(BoardNamed(c.board));
  if (c.subsystem) {
    for (sim::AdapterConfig& a : config.adapters) a.subsystem = *c.subsystem;
  }
  sim::Machine machine(config);
  MachineSnapshot before = Snapshot(machine);
  if (c.registers_as_simulated) {
    sim::Machine same(config);
    const SimulatedRun sim = RunSimulated(same);
    EXPECT_EQ(sim.outcome.outcome, simrun::Outcome::Refused);
    before.registers = Snapshot(same).registers;
  }
  TwinRoot root;
  const TwinRun run = RunTwin(machine, root, UpdateArgs(), c.view);
  if (std::getenv("TWIN_SHOW") != nullptr) std::printf("%s--- err\n%s", run.out.c_str(), run.err.c_str());

  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
  EXPECT_EQ(Difference(before, Snapshot(machine)), "");
  EXPECT_TRUE(run.faults.empty()) << run.faults.front();
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, RefusalTest, ::testing::ValuesIn(Refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return p.param.name; });

}  // namespace
}  // namespace bbflash::twin
