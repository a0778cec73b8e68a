// The twin is the PC: --backup writes one machine file holding every adapter
// it backed up, with the restart of the run it mirrors (a Linux run without
// --reboot: the restart comes back), and the update rehearsed on it in
// bbflash-sim prints, line for line, what bbflash prints on the PC itself,
// the listing of every adapter included; the flash ends the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "linux_twin/boards.h"
#include "linux_twin/twin.h"
#include "sim/display_adapter.h"
#include "sim/machine_file.h"

namespace bbflash::twin {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class PcTwinTest : public ::testing::TestWithParam<Board> {};

TEST_P(PcTwinTest, TheRehearsalOnThePcsTwinPrintsWhatTheLinuxRunPrints) {
  const Board& board = GetParam();
  sim::Machine machine(ConfigOf(board));
  TwinRoot root;
  const TwinRun backup = RunTwin(machine, root, {"--backup", "--backup-dir", BackupDir});
  ASSERT_EQ(backup.status, 0) << backup.err;
  std::vector<std::string> pc_files;
  for (const std::string& name : root.List(BackupDir)) {
    if (name.starts_with("bbflash-pc-") && name.ends_with(".toml")) pc_files.push_back(std::string(BackupDir) + "/" + name);
  }
  ASSERT_EQ(pc_files.size(), 1u) << backup.err;
  EXPECT_NE(backup.err.find("bbflash: the PC's twin, every adapter backed up, to rehearse the update on with "
                            "bbflash-sim --machine: " + pc_files[0] + ".\n"),
            std::string::npos)
      << backup.err;
  sim::MachineConfig pc;
  ASSERT_NO_THROW(pc = sim::LoadMachineFile(root.At(pc_files[0])));
  EXPECT_EQ(pc.adapters.size(), machine.adapter_count());

  const TwinRun real = RunTwin(machine, root, UpdateArgs());
  ASSERT_EQ(real.status, 0) << real.err;
  sim::Machine rehearsal(pc);
  const SimulatedRun rehearsed = RunSimulated(rehearsal);
  const std::vector<std::string> want = Lines(real.out);
  const std::vector<std::string> got = Lines(rehearsed.console);
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>") << "line " << i + 1;
  }
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    EXPECT_EQ(rehearsal.adapter(i).flash()->array(), machine.adapter(i).flash()->array()) << "adapter " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, PcTwinTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

}  // namespace
}  // namespace bbflash::twin
