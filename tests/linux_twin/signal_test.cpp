// A termination signal in the middle of a page write, sent to a bbflash
// process of its own: the write goes on to its end, the configuration is put
// back, and the process ends with the signal's status. The end flash is judged
// by the flash oracle (tests/oracle/flash_oracle.h).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "image/payload.h"
#include "linux_twin/cuts.h"
#include "linux_twin/twin.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"
#include "support/oracle_judge.h"

namespace bbflash::twin {
namespace {

// A moment in the middle of a burst of writes in the middle of the run: a page
// (or a sector) being loaded.
sim::Nanos InsideAPageWrite(const Board& board) {
  const std::vector<sim::Nanos> t = ActivityTimes(board);
  std::size_t b = t.size() / 2;
  std::size_t e = b;
  while (b > 0 && t[b] - t[b - 1] < sim::Ms) --b;
  while (e + 1 < t.size() && t[e + 1] - t[e] < sim::Ms) ++e;
  return t[b] + (t[e] - t[b]) / 2;
}

std::vector<std::uint8_t> WindowView(sim::Machine& m) {
  sim::DisplayAdapter& a = m.adapter(0);
  const sim::BoardWiring wiring = sim::BoardWiring::For(a.config().wiring);
  const std::vector<std::uint8_t>& array = a.flash()->array();
  std::vector<std::uint8_t> view(array.size());
  for (std::uint32_t w = 0; w < array.size(); ++w) view[w] = wiring.LogicalData(array[wiring.PartAddress(w) % array.size()]);
  return view;
}

struct SignalCase {
  std::string board;
  int signal;
  std::string name;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, WriteCompletesConfigurationRestoredSignalStatus) {
  const Board& board = BoardNamed(GetParam().board);
  const int sig = GetParam().signal;
  const sim::Nanos at = InsideAPageWrite(board);
  sim::Machine machine(ConfigOf(board));
  const auto config_before = ConfigWords(machine);
  const auto flash_before = FlashArrays(machine);
  TwinRoot root;
  ForkHooks hooks;
  hooks.after_access = [&](SimOs& os, std::uint64_t* notes) {
    if (notes[0] == 0 && os.machine().clock().now() >= at) {
      notes[0] = 1;
      ::kill(::getpid(), sig);  // as `kill` from another terminal would
    }
  };
  const TwinRun run = RunForked(machine, root, UpdateArgs(), {}, hooks);
  // The machine runs on after the process ended: whatever the part was doing ends.
  machine.clock().Advance(2 * sim::Sec);
  machine.adapter(0).flash()->Settle();

  EXPECT_EQ(run.signal, sig) << "status " << run.status << "\n" << run.out << run.err;
  EXPECT_FALSE(run.power_lost);
  EXPECT_NE(run.err.find(std::string("bbflash: stopped by SIG") + ::sigabbrev_np(sig)), std::string::npos) << run.err;
  EXPECT_EQ(ConfigWords(machine), config_before) << "the configuration was not put back";
  // The write the signal came in went on to its end: the written range holds the image.
  const std::vector<std::uint8_t> view = WindowView(machine);
  const auto image = image::PayloadImage();
  std::uint32_t wrong = 0;
  std::uint32_t first_wrong = 0;
  for (std::uint32_t i = 0; i < board.write_length; ++i) {
    const std::uint8_t want = i < image.size() ? image[i] : std::uint8_t{0xFF};
    if (view[i] != want && wrong++ == 0) first_wrong = i;
  }
  EXPECT_EQ(wrong, 0u) << "bytes of the written range wrong, the first at 0x" << std::hex << first_wrong;
  // By the flash oracle: what a write leaves, every byte outside the written range kept.
  for (const std::string& d : testing::JudgeFlashByOracle(ConfigOf(board), flash_before, flash_before,
                                                          FlashArrays(machine), oracle::Claim::Written, image)) {
    ADD_FAILURE() << d;
  }
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, SignalTest,
                         ::testing::Values(SignalCase{"PageWrite", SIGTERM, "PageWriteSigterm"},
                                           SignalCase{"PageWrite", SIGINT, "PageWriteSigint"},
                                           SignalCase{"SerialOpcodeHdcp", SIGTERM, "SerialOpcodeSigterm"},
                                           SignalCase{"BytePgmHdcp", SIGHUP, "BytePgmSighup"}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) { return p.param.name; });

}  // namespace
}  // namespace bbflash::twin

namespace bbflash::twin {
namespace {

// Hooks that, well into the backup's first reading of the ROM, note whether
// the configuration was moved from `found` (notes[1]) and then do `act`, once.
ForkHooks DuringTheBackup(const std::vector<std::vector<std::uint32_t>>& found, std::function<void(SimOs&)> act) {
  ForkHooks hooks;
  hooks.after_access = [&found, act = std::move(act)](SimOs& os, std::uint64_t* notes) {
    if (notes[0] == 0 && os.window_accesses() >= 50'000) {
      notes[0] = 1;
      notes[1] = ConfigWords(os.machine()) != found ? 1 : 0;
      act(os);
    }
  };
  return hooks;
}

// A signal while the backup reads the ROM (moved onto the frame buffer's
// address): it waits too, until the update is over and the adapter is put back.
class SignalDuringBackupTest : public ::testing::TestWithParam<Board> {};

TEST_P(SignalDuringBackupTest, WaitsUntilTheAdapterIsPutBack) {
  const Board& board = GetParam();
  sim::Machine machine(ConfigOf(board));
  const MachineSnapshot before = Snapshot(machine);
  TwinRoot root;
  const ForkHooks hooks = DuringTheBackup(before.config, [](SimOs&) { ::kill(::getpid(), SIGTERM); });
  const TwinRun run = RunForked(machine, root, UpdateArgs(), {}, hooks);
  EXPECT_EQ(run.notes[1], 1u) << "the configuration was as found when the signal came";
  EXPECT_EQ(run.signal, SIGTERM) << "status " << run.status << "\n" << run.err;
  EXPECT_NE(run.err.find("is backed up"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("is now up-to-date."), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("bbflash: stopped by SIGTERM"), std::string::npos) << run.err;
  // As an update no signal came into leaves it.
  sim::Machine uncut(ConfigOf(board));
  TwinRoot other;
  (void)RunTwin(uncut, other, UpdateArgs());
  EXPECT_EQ(Difference(Snapshot(uncut), Snapshot(machine)), "");
  EXPECT_EQ(ConfigWords(machine), before.config);
  // And by the flash oracle, which shares nothing with either run.
  for (const std::string& d : testing::JudgeFlashByOracle(ConfigOf(board), before.flash, before.flash,
                                                          FlashArrays(machine), oracle::Claim::Written,
                                                          image::PayloadImage())) {
    ADD_FAILURE() << d;
  }
}

// A driver takes the frame buffer while the backup reads the ROM through it:
// the next access faults (SIGBUS), and the handler puts the adapter back
// (configuration words and registers, and its driver_override) before the
// process ends.
class FaultTest : public ::testing::TestWithParam<Board> {};

TEST_P(FaultTest, AFaultInAWindowPutsTheAdapterBack) {
  const Board& board = GetParam();
  sim::Machine machine(ConfigOf(board));
  const MachineSnapshot before = Snapshot(machine);
  TwinRoot root;
  const ForkHooks hooks = DuringTheBackup(before.config, [](SimOs& os) { os.Revoke("/resource0"); });
  const TwinRun run = RunForked(machine, root, UpdateArgs(), {}, hooks);
  EXPECT_EQ(run.notes[1], 1u) << "the configuration was as found when the fault came: nothing to put back";
  EXPECT_EQ(run.signal, SIGBUS) << "status " << run.status << "\n" << run.err;
  EXPECT_NE(run.err.find("bbflash: a memory access to the adapter failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("is backed up"), std::string::npos) << run.err;
  EXPECT_EQ(Difference(before, Snapshot(machine)), "");
  for (const std::string& d : testing::JudgeFlashByOracle(ConfigOf(board), before.flash, before.flash,
                                                          FlashArrays(machine), oracle::Claim::Untouched,
                                                          image::PayloadImage())) {
    ADD_FAILURE() << "flash: " << d;
  }
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find(" and the driver_override of 0000:01:00.0."), std::string::npos) << run.err;
  EXPECT_EQ(DriverOverrideUnder(root.path(), "0000:01:00.0"), "(null)\n");
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, SignalDuringBackupTest,
                         ::testing::Values(BoardNamed("PageWrite"), BoardNamed("SerialController")),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(LinuxTwin, FaultTest,
                         ::testing::Values(BoardNamed("PageWrite"), BoardNamed("SerialController"),
                                           BoardNamed("Permuted")),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

}  // namespace
}  // namespace bbflash::twin
