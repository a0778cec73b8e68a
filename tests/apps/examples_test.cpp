// Every machine under examples/ runs through the updater and ends the way its
// comment (and docs/vendors.md) says. A new example needs a row here.

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/payload.h"
#include "sim/board_wiring.h"
#include "sim/machine_file.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;

struct ExampleEnd {
  const char* file;
  simrun::Ended ended;
  std::optional<int> exit_status;  // only for Ended::Exit
  bool image_on_adapter0;          // adapter 0's window starts with the carried image afterwards
  const char* line;                // a line the run prints, as the example's comment quotes it
};

const std::vector<ExampleEnd> Examples = {
    {"default.toml", simrun::Ended::Restart, std::nullopt, true, "65536 of 65536 bytes verified.\n"},
    {"permuted.toml", simrun::Ended::Restart, std::nullopt, true,
     "   0*   01 00 0501 FamilyA           -   C1DA W29EE011        yes  yes  0x20000\n"},
    {"serial_hdcp.toml", simrun::Ended::Restart, std::nullopt, true,
     "130048 of 130048 bytes verified (top 1k HDCP ROM area skipped)\n"},
    {"stuck_cell.toml", simrun::Ended::Exit, 1, false, "Write Error 01: 0 of 65536 bytes written\n"},
    {"unprotectable.toml", simrun::Ended::Restart, std::nullopt, true, "Flash ROM is unlocked.\n"},
};

fs::path ExamplesDir() { return fs::path(BBFLASH_SOURCE_DIR) / "examples"; }

TEST(Examples, EveryExampleHasARowAndEveryRowAFile) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(ExamplesDir())) {
    if (e.path().extension() == ".toml") files.insert(e.path().filename().string());
  }
  std::set<std::string> rows;
  for (const ExampleEnd& x : Examples) rows.insert(x.file);
  EXPECT_EQ(files, rows);
}

TEST(Examples, EachEndsAsItsCommentSays) {
  const auto image = testing::DemoPayload();
  for (const ExampleEnd& x : Examples) {
    SCOPED_TRACE(x.file);
    const sim::MachineConfig machine = sim::LoadMachineFile(ExamplesDir() / x.file);
    const testing::FinishedRun run = testing::RunMachine(machine);

    EXPECT_EQ(simrun::EndedName(run.outcome.ended), std::string(simrun::EndedName(x.ended)));
    EXPECT_EQ(run.outcome.exit_status, x.exit_status);
    EXPECT_NE(run.console.find(x.line), std::string::npos) << run.console;

    ASSERT_FALSE(run.outcome.adapters.empty());
    const simrun::AdapterEnd& a0 = run.outcome.adapters[0];
    ASSERT_TRUE(a0.flash.has_value());
    ASSERT_GE(a0.contents.size(), image.size());
    // The part's array is in its own address order: read it as the chip sees it.
    const sim::BoardWiring wiring = sim::BoardWiring::For(machine.adapters.at(0).wiring);
    bool holds = true;
    for (std::uint32_t off = 0; off < image.size() && holds; ++off) {
      holds = wiring.LogicalData(a0.contents[wiring.PartAddress(off)]) == image[off];
    }
    EXPECT_EQ(holds, x.image_on_adapter0);
  }
}

// An expectation file shipped beside an example holds for that example's run,
// through the program as a vendor would call it.
TEST(Examples, EachExpectationFileHoldsForItsMachine) {
  int files = 0;
  for (const auto& e : fs::directory_iterator(ExamplesDir())) {
    if (e.path().extension() != ".expect") continue;
    ++files;
    fs::path machine = e.path();
    machine.replace_extension(".toml");
    SCOPED_TRACE(e.path().filename().string());
    ASSERT_TRUE(fs::exists(machine)) << machine;
    const std::string cmd = "'" + std::string(BBFLASH_BINARY_DIR) + "/bbflash-sim' --machine '" + machine.string() +
                            "' --expect '" + e.path().string() + "' >/dev/null 2>&1";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << cmd;
  }
  EXPECT_GT(files, 0) << "no .expect file under examples/";
}

}  // namespace
}  // namespace bbflash
