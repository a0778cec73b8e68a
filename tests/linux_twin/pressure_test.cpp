// The way back under memory pressure, on the simulated PC: --backup and
// --restore with the page-fault model at four times its default rate finish
// byte-exact, as the update does, because they run with the update's
// protections (memory locked, every termination signal held while the ROM is
// written, the write at real-time priority).

#include <gtest/gtest.h>

#include <algorithm>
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

// The ROM as adapter 0's window shows it (the backup's order).
std::vector<std::uint8_t> WindowView(sim::Machine& m) {
  sim::DisplayAdapter& a = m.adapter(0);
  const sim::BoardWiring wiring = sim::BoardWiring::For(a.config().wiring);
  const std::vector<std::uint8_t>& array = a.flash()->array();
  std::vector<std::uint8_t> view(array.size());
  for (std::uint32_t w = 0; w < array.size(); ++w) view[w] = wiring.LogicalData(array[wiring.PartAddress(w) % array.size()]);
  return view;
}

bool Called(const TwinRun& run, const std::string& what) {
  return std::any_of(run.calls.begin(), run.calls.end(), [&](const OsCall& c) { return c.what == what; });
}

class PressureTest : public ::testing::TestWithParam<Board> {};

TEST_P(PressureTest, BackupAndRestoreFinishByteExactAtFourTimesThePageFaultRate) {
  const Board& board = GetParam();
  KernelView pressed;
  pressed.page_fault_every = KernelView{}.page_fault_every / 4;
  sim::Machine machine(ConfigOf(board));
  const auto before = FlashArrays(machine);
  const auto window_before = WindowView(machine);
  const auto config_before = ConfigWords(machine);
  TwinRoot root;

  const TwinRun backup = RunTwin(machine, root, {"--backup", "--backup-dir", BackupDir}, pressed);
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_TRUE(FlashArrays(machine) == before) << "--backup changed the flash";
  EXPECT_EQ(backup.writes_unlocked, 0u) << "the backup sent commands while memory was not locked";
  EXPECT_EQ(ConfigWords(machine), config_before);
  std::string rom;
  for (const std::string& name : root.List(BackupDir)) {
    if (name.find("0000-01-00.0") != std::string::npos && name.ends_with(".rom")) rom = std::string(BackupDir) + "/" + name;
  }
  ASSERT_FALSE(rom.empty()) << backup.err;
  EXPECT_TRUE(FileBytes(root.At(rom)) == window_before) << "the backup is not the ROM";

  ASSERT_EQ(RunTwin(machine, root, UpdateArgs()).status, 0);
  ASSERT_FALSE(FlashArrays(machine) == before);

  const TwinRun restore = RunTwin(machine, root, {"--restore", rom, "--yes", "--backup-dir", BackupDir}, pressed);
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_TRUE(FlashArrays(machine) == before) << "the restore did not bring the part back under pressure\n"
                                              << restore.err;
  EXPECT_EQ(restore.writes_unlocked, 0u) << "the restore wrote while memory was not locked";
  EXPECT_EQ(restore.rom_writes_unblocked, 0u) << "the restore wrote the ROM while a signal could end it";
  EXPECT_TRUE(Called(restore, "realtime on")) << "the restore's write ran at normal priority";
  EXPECT_TRUE(Called(restore, "realtime off"));
  EXPECT_EQ(ConfigWords(machine), config_before) << "the configuration was not put back";
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, PressureTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

}  // namespace
}  // namespace bbflash::twin
