// --state keeps what a board keeps between runs: the array, the protection a
// page-write part's commands switch, and the record store.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bbflash-sim/state_dir.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;

constexpr const char* PagePart = R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
strap = 4
flash = "AT29C010A"
protected = false
)";

struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("bbflash-state-test-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(StateDir, ProtectionAndRecordsSurviveAndOldStatesStillLoad) {
  TempDir dir;
  const sim::MachineConfig config = testing::MachineFromToml(PagePart);
  {
    sim::Machine m(config);
    m.adapter(0).flash()->set_switchable_protection(true);  // as a program command leaves it
    m.records()["bbflash-recovery-01-00"] = {1, 2, 3};
    ASSERT_EQ(simrun::SaveState(m, dir.path), std::nullopt);
  }
  {
    sim::Machine m(config);
    ASSERT_EQ(m.adapter(0).flash()->switchable_protection(), false);
    ASSERT_EQ(simrun::LoadState(m, dir.path), std::nullopt);
    EXPECT_EQ(m.adapter(0).flash()->switchable_protection(), true) << "protection came back on";
    EXPECT_EQ(m.records().at("bbflash-recovery-01-00"), (std::vector<std::uint8_t>{1, 2, 3}));
    m.records().clear();  // the record was replayed and removed
    ASSERT_EQ(simrun::SaveState(m, dir.path), std::nullopt);
  }
  {
    sim::Machine m(config);
    ASSERT_EQ(simrun::LoadState(m, dir.path), std::nullopt);
    EXPECT_TRUE(m.records().empty()) << "a removed record stays removed";
  }
  // A state directory of the previous version: the array alone.
  fs::remove(simrun::ProtectionFile(dir.path, 1, 0));
  {
    sim::Machine m(config);
    ASSERT_EQ(simrun::LoadState(m, dir.path), std::nullopt);
    EXPECT_EQ(m.adapter(0).flash()->switchable_protection(), false) << "the machine's setting stands";
  }
  std::ofstream(simrun::ProtectionFile(dir.path, 1, 0)) << "maybe\n";
  {
    sim::Machine m(config);
    const auto err = simrun::LoadState(m, dir.path);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("adapter-01-00.protection"), std::string::npos) << *err;
  }
}

}  // namespace
}  // namespace bbflash
