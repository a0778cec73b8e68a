// bbflash --list on every board: read only, checked call by call.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"

namespace bbflash::twin {
namespace {

class ListTest : public ::testing::TestWithParam<Board> {};

// Each board gets a fresh machine and an empty root, so the calls, files and machine state seen
// after the run come from this one --list run alone.
TEST_P(ListTest, ReadsOnlyCallByCall) {
  sim::Machine machine(ConfigOf(GetParam()));
  const MachineSnapshot before = Snapshot(machine);
  TwinRoot root;
  const TwinRun run = RunTwin(machine, root, ListArgs());

  EXPECT_EQ(run.status, 0) << run.err;
  // Without this check an empty call record would pass the per-call loop below without checking
  // anything.
  ASSERT_FALSE(run.calls.empty());
  for (const OsCall& call : run.calls) {
    EXPECT_FALSE(call.writes) << "--list made a call that changes something: " << call.what;
    EXPECT_EQ(call.what.find("O_RDWR"), std::string::npos) << call.what;
    EXPECT_EQ(call.what.find("O_WRONLY"), std::string::npos) << call.what;
    EXPECT_FALSE(call.what.starts_with("mmap") && call.what.ends_with(" rw")) << call.what;
  }
  EXPECT_EQ(run.machine_writes, 0u) << "a write reached the machine";
  // The streamed message is built only when the check fails, so front() is read only when faults
  // holds an entry.
  EXPECT_TRUE(run.faults.empty()) << run.faults.front();
  EXPECT_EQ(Difference(before, Snapshot(machine)), "");
  EXPECT_TRUE(root.List(BackupDir).empty()) << "--list wrote a file";
  // The lock file lives under /run, so an empty /run means --list never created or took it.
  EXPECT_TRUE(root.List("/run").empty()) << "--list took the lock";

  EXPECT_NE(run.out.find("bbflash --list: read only"), std::string::npos) << run.out;
  // Row of adapter 0, starred as the boot device, on bus 01 at device/function 00.
  EXPECT_NE(run.out.find("   0*   01 00 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Update on this system: possible."), std::string::npos) << run.out;
  if (std::getenv("TWIN_SHOW") != nullptr) std::printf("%s--- err\n%s--- calls %zu\n", run.out.c_str(), run.err.c_str(), run.calls.size());
}

// One test instance per board, each named after its board.
INSTANTIATE_TEST_SUITE_P(LinuxTwin, ListTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

}  // namespace
}  // namespace bbflash::twin
