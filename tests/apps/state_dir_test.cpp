// --state keeps what a board keeps between runs: the array, the protection a
// page-write part's commands switch, and the record store.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "bbflash-sim/runner.h"
#include "bbflash-sim/state_dir.h"
#include "core/console.h"
#include "image/payload.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "apps/cli_fixture.h"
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


std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

// A save is all or nothing: what a save stopped before its journal left is
// removed (the old state stands); a journal a stopped save left is carried
// out (the new state stands); either is said.
TEST(StateDir, AStoppedSaveLeavesTheOldStateOrTheNewNeverAMix) {
  TempDir dir;
  const sim::MachineConfig config = testing::MachineFromToml(PagePart);
  sim::Machine m(config);
  m.records()["bbflash-recovery-01-00"] = {1, 2, 3};
  ASSERT_EQ(simrun::SaveState(m, dir.path), std::nullopt);
  const std::set<std::string> saved = Files(dir.path);
  EXPECT_EQ(saved, (std::set<std::string>{"adapter-01-00.bin", "adapter-01-00.protection", "identity", "records",
                                          "records/bbflash-recovery-01-00.rec"}));
  const std::vector<std::uint8_t> old_array = m.adapter(0).flash()->array();
  const std::vector<std::uint8_t> new_array(old_array.size(), 0x5A);

  {
    SCOPED_TRACE("stopped before the journal");
    std::ofstream(dir.path / "adapter-01-00.bin.new", std::ios::binary)
        << std::string(new_array.begin(), new_array.end());
    std::ofstream(dir.path / "records" / "bbflash-recovery-01-00.rec.pending") << "x";
    std::ofstream(dir.path / "commit.new") << "put adapter-01-00.bin\n";
    sim::Machine again(config);
    std::vector<std::string> notes;
    ASSERT_EQ(simrun::LoadState(again, dir.path, &notes), std::nullopt);
    EXPECT_EQ(again.adapter(0).flash()->array(), old_array);
    EXPECT_EQ(again.records().size(), 1u);
    EXPECT_EQ(Files(dir.path), saved) << "the temporary files are gone";
    EXPECT_EQ(notes.size(), 3u);
    for (const std::string& n : notes) EXPECT_NE(n.find("a temporary file of a run stopped while saving, removed"), std::string::npos) << n;
  }
  {
    SCOPED_TRACE("stopped after the journal");
    std::ofstream(dir.path / "adapter-01-00.bin.new", std::ios::binary)
        << std::string(new_array.begin(), new_array.end());
    std::ofstream(dir.path / "commit") << "put adapter-01-00.bin\nremove records/bbflash-recovery-01-00.rec\nend\n";
    sim::Machine again(config);
    std::vector<std::string> notes;
    ASSERT_EQ(simrun::LoadState(again, dir.path, &notes), std::nullopt);
    EXPECT_EQ(again.adapter(0).flash()->array(), new_array);
    EXPECT_TRUE(again.records().empty()) << "the record went with the array that made it needless";
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("the save of a run stopped while saving was completed"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "commit"));
  }
}

TEST(StateDir, ASecondRunOnTheDirectoryIsRefusedAtOnce) {
  TempDir dir;
  simrun::StateLock first;
  ASSERT_EQ(first.Take(dir.path), std::nullopt);
  simrun::StateLock second;
  EXPECT_EQ(second.Take(dir.path), "another run is using this state directory");
}

// A record file is bound to the directory it was saved in: carried to another
// directory it is said, not loaded, not removed and never replaced; the step
// that would need a record of that name does not start.
TEST(StateDir, ARecordOfAnotherStateDirectoryIsNeverUsedOrReplaced) {
  TempDir a;
  const fs::path b = a.path.string() + "-b";
  fs::remove_all(b);
  const sim::MachineConfig config = testing::MachineFromToml(PagePart);
  {
    sim::Machine m(config);
    m.records()["bbflash-recovery-01-00"] = {1, 2, 3};
    ASSERT_EQ(simrun::SaveState(m, a.path), std::nullopt);
    sim::Machine other(config);
    ASSERT_EQ(simrun::SaveState(other, b), std::nullopt);
  }
  fs::create_directories(b / "records");
  fs::copy_file(a.path / "records" / "bbflash-recovery-01-00.rec", b / "records" / "bbflash-recovery-01-00.rec");
  std::ofstream(b / "records" / "bbflash-recovery-+1-00.rec") << "alias";
  const std::string carried = (b / "records" / "bbflash-recovery-01-00.rec").string();
  const std::string before = testing::ReadText(carried);

  sim::Machine m(config);
  std::vector<std::string> notes;
  ASSERT_EQ(simrun::LoadState(m, b, &notes), std::nullopt);
  EXPECT_TRUE(m.records().empty());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("bbflash-recovery-+1-00.rec: not a record's name"), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("made for another state directory"), std::string::npos) << notes[1];
  const auto durable = simrun::StateRecordDurability(b);
  const std::vector<std::uint8_t> bytes = {4, 5};
  EXPECT_FALSE(durable("bbflash-recovery-01-00", &bytes)) << "not replaced";
  EXPECT_TRUE(durable("bbflash-recovery-02-00", &bytes));
  ASSERT_EQ(simrun::SaveState(m, b), std::nullopt);
  EXPECT_EQ(testing::ReadText(carried), before) << "not removed, not replaced";
  fs::remove_all(b);
}

// A state directory whose identity file is gone (deleted by hand, say) after
// a cut inside an HDCP chip's serial erase: its record cannot be shown to be
// its own and is not used, and the load says so with the damage it leaves
// (the HDCP area erased), not as if the ROM were as it was.
TEST(StateDir, AStateThatLostItsIdentitySaysWhatItsRecordsKept) {
  TempDir dir;
  sim::MachineConfig config = testing::MachineFromToml(R"(
key_at_ms = 0
[[adapter]]
bus = 1
device = 0
device_id = 0x0531
subsystem = 0x00014244
strap = 11
flash = "M25P10"
contents = "scenarios/roms/older_bios_128k.bin"
)");
  auto& contents = config.adapters.at(0).contents;
  contents.resize(0x20000, 0xFF);
  std::fill(contents.begin() + 0x1FC00, contents.end(), std::uint8_t{0x5A});
  sim::MachineConfig cut = config;
  cut.power_loss_at = 2000 * sim::Ms;  // inside the serial chip erase
  {
    sim::Machine m(cut);
    StringConsole console;
    (void)simrun::RunOnMachine(m, {}, image::PayloadImage(), console);
    ASSERT_EQ(m.records().size(), 1u) << console.text();
    ASSERT_EQ(simrun::SaveState(m, dir.path), std::nullopt);
  }
  fs::remove(dir.path / "identity");
  sim::Machine m(config);
  std::vector<std::string> notes;
  ASSERT_EQ(simrun::LoadState(m, dir.path, &notes), std::nullopt);
  EXPECT_TRUE(m.records().empty());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("bbflash-recovery-01-00.rec: " + (dir.path / "identity").string() +
                          " was missing, so this recovery record cannot be shown to be this directory's: not used, "
                          "and not replaced; the flash ROM at 01 00 is not as the interrupted run found it: 1024 of "
                          "the 1024 bytes the record kept differ ("),
            std::string::npos)
      << notes[0];
  // The update that follows (its records made durable as bbflash-sim makes
  // them) does not start its erase, and does not say the ROM is as it was.
  m.set_record_durability(simrun::StateRecordDurability(dir.path));
  StringConsole console;
  const simrun::RunOutcome out = simrun::RunOnMachine(m, {}, image::PayloadImage(), console);
  EXPECT_EQ(console.text().find("left as it was"), std::string::npos) << console.text();
  EXPECT_NE(console.text().find("Error: the recovery record for the flash ROM at 01 00 could not be written: the "
                                "step that needed it did not start\n"),
            std::string::npos)
      << console.text();
  EXPECT_NE(out.outcome, simrun::Outcome::Written) << console.text();
}

using BbflashSimState = testing::BbflashSim;

// A records directory that cannot take the record: the board keeps every
// byte and the run says why.
TEST_F(BbflashSimState, ARecordThatCannotBeWrittenLeavesTheBoardUntouched) {
  const fs::path machine = fs::path(BBFLASH_SOURCE_DIR) / "examples" / "serial_hdcp.toml";
  const fs::path state = dir_ / "st";
  {
    sim::Machine m(sim::LoadMachineFile(machine));
    ASSERT_EQ(simrun::SaveState(m, state), std::nullopt);
    fs::create_directories(state / "records");
  }
  const std::string array = testing::ReadText(state / "adapter-01-00.bin");
  // A record of another directory sits under the board's record name.
  {
    const fs::path other = dir_ / "other";
    sim::Machine m(testing::MachineFromToml(PagePart));
    m.records()["bbflash-recovery-01-00"] = {1};
    ASSERT_EQ(simrun::SaveState(m, other), std::nullopt);
    fs::copy_file(other / "records" / "bbflash-recovery-01-00.rec", state / "records" / "bbflash-recovery-01-00.rec");
  }
  const auto r = Run("--machine " + Q(machine) + " --state " + Q(state) + " -- -f");
  EXPECT_NE(r.out.find("Error: the recovery record for the flash ROM at 01 00 could not be written: the step that "
                       "needed it did not start\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("made for another state directory"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::ReadText(state / "adapter-01-00.bin"), array) << "not a byte changed";

  // The records directory is not a directory: refused before the run.
  fs::remove_all(state / "records");
  std::ofstream(state / "records") << "a file";
  const auto n = Run("--machine " + Q(machine) + " --state " + Q(state));
  EXPECT_EQ(n.out, "");
  EXPECT_NE(n.err.find("records: not a directory"), std::string::npos) << n.err;
  EXPECT_NE(n.status, 0);
  EXPECT_EQ(testing::ReadText(state / "adapter-01-00.bin"), array);
}


// An output that would land on an input, among the state's files, or on a
// file of the kernel's is refused before the run: nothing is written.
// A disk with no room for the record: the step does not start, the board
// keeps every byte, and the updater's last line says why (the state cannot be
// saved on that disk either: the directory keeps the state it had).
TEST_F(BbflashSimState, ARecordTheDiskHasNoRoomForLeavesTheBoardUntouched) {
  const fs::path machine = fs::path(BBFLASH_SOURCE_DIR) / "examples" / "serial_hdcp.toml";
  const fs::path state = dir_ / "st";
  {
    sim::Machine m(sim::LoadMachineFile(machine));
    ASSERT_EQ(simrun::SaveState(m, state), std::nullopt);
  }
  const std::string array = testing::ReadText(state / "adapter-01-00.bin");
  const auto r = RunWithFileLimit({"--machine", machine.string(), "--state", state.string(), "--", "-f"}, 1024);
  const std::string line =
      "Error: the recovery record for the flash ROM at 01 00 could not be written: the step that needed it did not start\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(line)) << r.out;
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("cannot write: File too large"), std::string::npos) << r.err;
  EXPECT_EQ(testing::ReadText(state / "adapter-01-00.bin"), array) << "not a byte changed";
  EXPECT_TRUE(fs::is_empty(state / "records")) << "no record, whole or cut";
}

TEST_F(BbflashSimState, AnOutputNeverOverwritesAnInput) {
  const fs::path machine = Write("m.toml", std::string("[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x0501\n"
                                                       "subsystem = 0x00014244\nflash = \"AT29C010A\"\n"
                                                       "contents = \"rom.bin\"\n"));
  Write("rom.bin", std::string(0x8000, '\x11'));
  Write("expect.toml", "ended = \"restart\"\n");
  const fs::path state = dir_ / "st";
  ASSERT_EQ(Run("--machine " + Q(machine) + " --state " + Q(state)).status, 0);
  fs::create_hard_link(state / "adapter-01-00.bin", dir_ / "alias.bin");
  struct Case {
    std::string args;
    const char* says;
  };
  const Case cases[] = {
      {"--result " + Q(state / "adapter-01-00.bin"), "is a --state file"},
      {"--result " + Q(state / "adapter-02-00.bin"), "lies in the --state directory"},
      {"--result " + Q(dir_ / "alias.bin"), "is a --state file"},
      {"--trace " + Q(dir_ / "rom.bin"), "is the contents of adapter 0"},
      {"--trace " + Q(machine), "is the --machine file"},
      {"--result " + Q(dir_ / "expect.toml") + " --expect " + Q(dir_ / "expect.toml"), "is the --expect file"},
      {"--trace " + Q(dir_ / "t") + " --result " + Q(dir_ / "t"), "is the --trace file"},
      {"--trace /proc/self/mem", "a file of the kernel's"},
  };
  const std::string array = testing::ReadText(state / "adapter-01-00.bin");
  const std::string rom = testing::ReadText(dir_ / "rom.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = Run("--machine " + Q(machine) + " --state " + Q(state) + " " + c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "the run did not start";
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(testing::ReadText(state / "adapter-01-00.bin"), array);
    EXPECT_EQ(testing::ReadText(dir_ / "rom.bin"), rom);
  }
  EXPECT_FALSE(fs::exists(state / "adapter-02-00.bin"));
}

}  // namespace
}  // namespace bbflash
