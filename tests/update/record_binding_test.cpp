// A recovery record names its board by slot, vendor and device ID, subsystem
// word and part. Seen from outside, through whole runs: a power cut inside the
// serial chip erase of an HDCP chip leaves the HDCP area in a record; the next
// run puts it back onto that board, and keeps it, unapplied, for a board in the
// slot that differs only in its subsystem word (another board of the same
// model, whose keys are its own). The flash is judged by the flash oracle.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/console.h"
#include "image/payload.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "support/oracle_judge.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RecordBinding, ARecordGoesBackOnlyOntoABoardWithItsSubsystemWord) {
  const sim::MachineConfig config = sim::LoadMachineFile(std::filesystem::path(BBFLASH_SOURCE_DIR) / "tests" /
                                                         "scenarios" / "cases" / "power-cut-serial-hdcp-erase" /
                                                         "machine.toml");
  ASSERT_TRUE(config.power_loss_at.has_value());
  const Bytes start = sim::Machine(config).adapter(0).flash()->array();
  const testing::FinishedRun cut = testing::RunMachine(config);
  ASSERT_EQ(cut.outcome.ended, simrun::Ended::PowerLoss);
  ASSERT_EQ(cut.records.size(), 1u) << cut.console;
  const Bytes left = cut.outcome.adapters.at(0).contents;

  struct Case {
    const char* name;
    std::uint32_t subsystem;
    bool applied;
  };
  const Case cases[] = {
      {"the board it came from", 0x00014244, true},
      {"the same model with another subsystem word", 0x00024244, false},
  };
  const auto image = image::PayloadImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::MachineConfig again = config;
    again.power_loss_at.reset();
    again.adapters.at(0).subsystem = c.subsystem;
    sim::Machine machine(again);
    machine.adapter(0).flash()->array() = left;
    machine.records() = cut.records;
    StringConsole console;
    const simrun::RunOutcome run = simrun::RunOnMachine(machine, {}, image, console);
    const std::string& text = console.text();
    EXPECT_EQ(text.find("Restored 1024 bytes of the flash ROM at 01 00") != std::string::npos, c.applied) << text;
    EXPECT_EQ(machine.records().empty(), c.applied) << text;
    if (c.applied) {
      // Put back, then written: by the flash oracle, what a write of the
      // board as it was before the cut leaves.
      for (const std::string& d :
           testing::JudgeRunByOracle(again, {start}, {left}, run, image)) {
        ADD_FAILURE() << d;
      }
      EXPECT_EQ(run.outcome, simrun::Outcome::Written) << text;
    } else {
      EXPECT_NE(text.find("is kept, not applied"), std::string::npos) << text;
      EXPECT_NE(run.outcome, simrun::Outcome::Written) << text;
      // Not a byte of the board in the slot is written.
      EXPECT_TRUE(run.adapters.at(0).contents == left);
    }
  }
}

}  // namespace
}  // namespace bbflash
