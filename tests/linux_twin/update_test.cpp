// Every board kind through bbflash itself (RunBbflash, the Linux platform, the
// updater) on the simulated PC, as a user runs it: --list, the update, a
// second run. The flash ends byte for byte as bbflash-sim leaves the same
// machine, and standard output is bbflash-sim's console text. The flash is
// also judged by the flash oracle (tests/oracle/flash_oracle.h), which shares
// nothing with the updater or the simulated PC.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "image/payload.h"
#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/display_adapter.h"
#include "support/oracle_judge.h"

namespace bbflash::twin {
namespace {

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ROM as adapter i's window shows it (the backup's order).
std::vector<std::uint8_t> WindowView(sim::Machine& m, std::size_t i) {
  sim::DisplayAdapter& a = m.adapter(i);
  const sim::BoardWiring wiring = sim::BoardWiring::For(a.config().wiring);
  const std::vector<std::uint8_t>& array = a.flash()->array();
  std::vector<std::uint8_t> view(array.size());
  for (std::uint32_t w = 0; w < array.size(); ++w) view[w] = wiring.LogicalData(array[wiring.PartAddress(w) % array.size()]);
  return view;
}

class BoardTest : public ::testing::TestWithParam<Board> {};

TEST_P(BoardTest, UpdatedAsBbflashSimUpdatesIt) {
  const Board& board = GetParam();
  sim::Machine machine(ConfigOf(board));
  const auto config_before = ConfigWords(machine);
  const auto rom_before = WindowView(machine, 0);
  const auto flash_before = FlashArrays(machine);
  TwinRoot root;

  const TwinRun run = RunTwin(machine, root, UpdateArgs());
  sim::Machine same(ConfigOf(board));
  const SimulatedRun sim = RunSimulated(same);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.faults.empty()) << run.faults.front();
  EXPECT_EQ(run.out, sim.console) << "standard error:\n" << run.err;
  EXPECT_EQ(sim.outcome.outcome, simrun::Outcome::Written);
  EXPECT_TRUE(FlashArrays(machine) == FlashArrays(same)) << "the flash differs from bbflash-sim's";
  for (const std::string& d : testing::JudgeFlashByOracle(ConfigOf(board), flash_before, flash_before,
                                                          FlashArrays(machine), oracle::Claim::Written,
                                                          image::PayloadImage())) {
    ADD_FAILURE() << d;
  }
  EXPECT_EQ(ConfigWords(machine), config_before) << "the configuration was not put back";
  EXPECT_EQ(run.writes_unlocked, 0u) << "the machine was written while bbflash's memory was not locked";
  EXPECT_EQ(run.rom_writes_unblocked, 0u) << "the ROM was written while a termination signal could end bbflash";

  // The backup of adapter 0 holds the ROM as it was.
  std::string rom_file;
  for (const std::string& name : root.List(BackupDir)) {
    if (name.find("0000-01-00.0") != std::string::npos && name.ends_with(".rom")) rom_file = name;
  }
  ASSERT_FALSE(rom_file.empty()) << "no backup of adapter 0";
  EXPECT_TRUE(FileBytes(root.At(std::string(BackupDir) + "/" + rom_file)) == rom_before);

  // A second run finds the image there and writes nothing.
  const auto flash_after = FlashArrays(machine);
  const TwinRun again = RunTwin(machine, root, UpdateArgs());
  sim::Machine same_again(ConfigOf(board));
  (void)RunSimulated(same_again);
  const SimulatedRun sim_again = RunSimulated(same_again);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Rom already programmed."), std::string::npos) << again.out;
  EXPECT_EQ(again.out, sim_again.console);
  EXPECT_TRUE(FlashArrays(machine) == flash_after);
  for (const std::string& d : testing::JudgeFlashByOracle(ConfigOf(board), flash_before, flash_after,
                                                          FlashArrays(machine), oracle::Claim::Written,
                                                          image::PayloadImage())) {
    ADD_FAILURE() << "second run: " << d;
  }
  EXPECT_EQ(ConfigWords(machine), config_before);
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, BoardTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

}  // namespace
}  // namespace bbflash::twin
