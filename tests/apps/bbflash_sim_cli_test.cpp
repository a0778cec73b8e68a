// bbflash-sim as a program: its command line, standard output and error, exit
// status, and the files it writes.

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli_fixture.h"

#include "bbflash-sim/default_machine.h"
#include "image/payload.h"
#include "sim/machine_file.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;
using testing::BbflashSim;
using testing::ReadText;
using testing::Result;

// A machine with privilege = 3 and one AT29C010A adapter on bus 1, device 0. These tests show that
// this machine makes the updater print the reboot-to-DOS refusal and exit with status 1.
constexpr const char* DosBox = R"(privilege = 3
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
strap = 4
flash = "AT29C010A"
)";

TEST_F(BbflashSim, DosBoxPrintsTheRefusalAndTouchesNoPciFunction) {
  const fs::path machine = Write("m.toml", DosBox);
  // The refusal is expected both with no updater arguments and with "-- -f", so passing -f after
  // -- does not get past it.
  for (const char* args : {"", "-- -f"}) {
    // Each pass writes the trace and the result into the fixture's directory dir_ and overwrites
    // what the previous pass left there.
    const Result r = Run("--machine " + Q(machine) + " --trace " + Q(dir_ / "trace") + " --result " +
                         Q(dir_ / "result.json") + " " + args);
    EXPECT_EQ(r.out, "\nPlease reboot to DOS and run again.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("status 1"), std::string::npos) << r.err;
    // Exactly one newline on standard error means the end line naming status 1 is the only thing
    // printed there.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::string trace = ReadText(dir_ / "trace");
    // With no " pci-" and no " map " lines in the trace, the refusal comes before any PCI access
    // or mapping, yet the " end - - exit" line is still written.
    EXPECT_EQ(trace.find(" pci-"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(" map "), std::string::npos) << trace;
    EXPECT_NE(trace.find(" end - - exit\n"), std::string::npos) << trace;
    const std::string json = ReadText(dir_ / "result.json");
    // Even a refused run writes a complete result: the exit and its status, the fitted flash part,
    // and zero pages programmed.
    EXPECT_NE(json.find("\"ended\": \"exit\", \"exit_status\": 1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"flash\": \"AT29C010A\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"pages_programmed\": 0"), std::string::npos) << json;
  }
}

// Each case is refused before anything runs, with status 2, an empty standard output and the given
// fragment somewhere on standard error.
TEST_F(BbflashSim, UsageAndMachineFileErrorsEndWithStatusTwoAndPrintNothingOnStdout) {
  const fs::path good = Write("good.toml", DosBox);
  const fs::path typo = Write("typo.toml", "privilege = 3\nclok = \"dos\"\n");
  // The two payloads are one byte short of and one byte over 53248. The expected messages show
  // that --payload takes exactly 53248 bytes.
  const fs::path short_payload = Write("short.rom", std::string(53247, '\xFF'));
  const fs::path long_payload = Write("long.rom", std::string(53249, '\xFF'));
  struct Case {
    std::string args;
    std::string err;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"--frobnicate", "unknown option --frobnicate"},
      {"-f", "unknown option -f"},
      {"--machine", "--machine needs a value"},
      {"--machine " + Q(good) + " --machine " + Q(good), "--machine given twice"},
      {"--machine " + Q(typo), typo.string() + ":2: clok: unknown key"},
      {"--machine " + Q(dir_ / "absent.toml"), "absent.toml"},
      {"--machine " + Q(good) + " --payload " + Q(short_payload), "short.rom: is 53247 bytes, not 53248"},
      {"--machine " + Q(good) + " --payload " + Q(long_payload), "long.rom: is 53249 bytes, not 53248"},
      {"--machine " + Q(good) + " --payload " + Q(dir_ / "absent.rom"), "absent.rom: does not exist"},
      {"--machine " + Q(good) + " --image " + Q(dir_ / "absent.rom"), "absent.rom: does not exist"},
      // --check-image: 1 says the image was read and is unfit; a file it
      // cannot read is an input that cannot be used, as for every option.
      {"--check-image " + Q(dir_ / "absent.rom"), "absent.rom: does not exist"},
      {"--check-image " + Q(dir_), "is a directory"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
  }
}

// The state directory holds one array per adapter, named by its bus and device as
// adapter-BB-DD.bin. The third adapter has no flash key, and the test expects it to get no file.
TEST_F(BbflashSim, StateDirectoryKeepsEachAdaptersFlashBetweenRuns) {
  const fs::path machine = Write("m.toml", std::string(DosBox) + R"(
[[adapter]]
bus = 2
device = 0
device_id = 0x0534
strap = 11
flash = "M25P10"
[[adapter]]
bus = 3
device = 0
device_id = 0x0534
)");
  const fs::path state = dir_ / "state";
  // A first run saves the arrays as the parts held them (erased).
  Result r = Run("--machine " + Q(machine) + " --state " + Q(state));
  EXPECT_EQ(r.status, 1);
  // Both parts hold 0x20000 bytes, which is 128 KiB. A first run saves them all 0xFF, meaning
  // erased.
  EXPECT_EQ(ReadText(state / "adapter-01-00.bin"), std::string(0x20000, '\xFF'));
  EXPECT_EQ(ReadText(state / "adapter-02-00.bin"), std::string(0x20000, '\xFF'));
  EXPECT_FALSE(fs::exists(state / "adapter-03-00.bin"));  // no part fitted

  // A saved array is what the next run's part holds, and is saved back.
  std::string image(0x20000, '\0');
  // Bytes i*7, truncated to char, give a pattern that is plainly not erased. The run is refused
  // with status 1 and programs nothing, so the same bytes must be saved back unchanged.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  Write("state/adapter-02-00.bin", image);
  r = Run("--machine " + Q(machine) + " --state " + Q(state) + " --result " + Q(dir_ / "r.json"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadText(state / "adapter-02-00.bin"), image);
  EXPECT_EQ(ReadText(state / "adapter-01-00.bin"), std::string(0x20000, '\xFF'));

  // An array of the wrong size is refused.
  Write("state/adapter-01-00.bin", std::string(0x10000, '\xFF'));
  r = Run("--machine " + Q(machine) + " --state " + Q(state));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("adapter-01-00.bin"), std::string::npos) << r.err;
}

// A power loss in the middle of the write: the state saved is what the part
// had done, and the next run starts from it and completes the update.
TEST_F(BbflashSim, StateSurvivesAPowerLossAndTheNextRunStartsFromIt) {
  const std::string board = R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
subsystem = 0x00014244
strap = 4
flash = "AT29C010A"
)";
  // cut.toml adds power_loss_at_ms = 20000, which cuts power 20000 ms into the run. whole.toml is
  // the same board without the cut, so the second run can finish.
  const fs::path cut = Write("cut.toml", "power_loss_at_ms = 20000\n" + board);
  const fs::path whole = Write("whole.toml", board);
  const fs::path state = dir_ / "state";
  const std::span<const std::uint8_t> payload = image::PayloadImage();
  // This is the flash after a completed update: the payload followed by 0xFF up to the part's
  // 0x20000 bytes.
  std::string done(payload.begin(), payload.end());
  done.resize(0x20000, '\xFF');

  Result r = Run("--machine " + Q(cut) + " --state " + Q(state) + " -- -f");
  // A power loss ends the run with status 3, and standard error says so.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("power loss"), std::string::npos) << r.err;
  const std::string partial = ReadText(state / "adapter-01-00.bin");
  ASSERT_EQ(partial.size(), 0x20000u);
  // Comparing the first 128 bytes checks that the first page reached the saved state. The
  // inequality on the next line shows that the update stopped before the end.
  EXPECT_EQ(partial.substr(0, 128), done.substr(0, 128));  // the first page was written
  EXPECT_NE(partial, done);                                // but not all of them

  // The second run loads the partial array, completes the update and restarts. So the status is 0,
  // and the result records "restart" with a null exit status.
  r = Run("--machine " + Q(whole) + " --state " + Q(state) + " --result " + Q(dir_ / "r.json") + " -- -f");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("restarted"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(state / "adapter-01-00.bin"), done);
  EXPECT_NE(ReadText(dir_ / "r.json").find("\"ended\": \"restart\", \"exit_status\": null"), std::string::npos);
}

// The example file is the built-in machine, key for key and byte for byte.
TEST(DefaultMachine, ExampleFileIsTheBuiltInMachine) {
  // BBFLASH_SOURCE_DIR is a compile-time path to the source tree. The example file is loaded
  // through the same loader that --machine uses.
  const sim::MachineConfig file =
      sim::LoadMachineFile(fs::path(BBFLASH_SOURCE_DIR) / "examples" / "default.toml");
  const sim::MachineConfig built = simrun::DefaultMachine();
  EXPECT_EQ(file.privilege, built.privilege);
  EXPECT_EQ(file.clock, built.clock);
  EXPECT_EQ(file.restart, built.restart);
  EXPECT_EQ(file.max_virtual, built.max_virtual);
  EXPECT_EQ(file.key_at, built.key_at);
  EXPECT_EQ(file.power_loss_at, built.power_loss_at);
  EXPECT_EQ(file.map_faults, built.map_faults);
  // This lambda turns the DOS start time into a vector of ints, so one EXPECT_EQ can compare and
  // print every field.
  const auto start = [](const sim::DosDateTime& t) {
    return std::vector<int>{t.year, t.month, t.day, t.hours, t.minutes, t.seconds, t.hundredths};
  };
  EXPECT_EQ(start(file.start), start(built.start));
  // For the PCI list, the stuck cells and the protected sectors, only the counts are compared.
  EXPECT_EQ(file.pci.size(), built.pci.size());
  ASSERT_EQ(file.adapters.size(), 2u);
  ASSERT_EQ(built.adapters.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("adapter " + std::to_string(i));
    const sim::AdapterConfig& f = file.adapters[i];
    const sim::AdapterConfig& b = built.adapters[i];
    EXPECT_EQ(f.bus, b.bus);
    EXPECT_EQ(f.device, b.device);
    EXPECT_EQ(f.vendor_id, b.vendor_id);
    EXPECT_EQ(f.device_id, b.device_id);
    EXPECT_EQ(f.revision, b.revision);
    EXPECT_EQ(f.class_code, b.class_code);
    EXPECT_EQ(f.command, b.command);
    EXPECT_EQ(f.subsystem, b.subsystem);
    EXPECT_EQ(f.bar0, b.bar0);
    EXPECT_EQ(f.bar1, b.bar1);
    EXPECT_EQ(f.bar2, b.bar2);
    EXPECT_EQ(f.rom_base, b.rom_base);
    EXPECT_EQ(f.strap, b.strap);
    EXPECT_EQ(f.flash_present, b.flash_present);
    EXPECT_EQ(f.prvid, b.prvid);
    EXPECT_EQ(f.write_gate, b.write_gate);
    EXPECT_EQ(f.wiring, b.wiring);
    EXPECT_EQ(f.flash, b.flash);
    EXPECT_EQ(f.protect, b.protect);
    EXPECT_EQ(f.registers, b.registers);
    // contents is compared with == inside EXPECT_TRUE, so a mismatch prints the two sizes rather
    // than every byte.
    EXPECT_TRUE(f.contents == b.contents) << f.contents.size() << " bytes in the file's contents, "
                                          << b.contents.size() << " built in";
    EXPECT_EQ(f.faults.pci_read_fails, b.faults.pci_read_fails);
    EXPECT_EQ(f.faults.flash.hang, b.faults.flash.hang);
    EXPECT_EQ(f.faults.flash.stuck.size(), b.faults.flash.stuck.size());
    EXPECT_EQ(f.faults.flash.byte_load_window, b.faults.flash.byte_load_window);
    EXPECT_EQ(f.faults.flash.unprotectable, b.faults.flash.unprotectable);
    EXPECT_EQ(f.faults.flash.wel_stuck, b.faults.flash.wel_stuck);
    EXPECT_EQ(f.faults.flash.protected_sectors.size(), b.faults.flash.protected_sectors.size());
  }
  // These fixed values pin the built-in machine itself, so the test fails even when the file and
  // the built-in machine change together.
  EXPECT_EQ(built.adapters[0].subsystem, 0x00014244u);
  EXPECT_EQ(built.adapters[1].command, 0x0002);
  // 53248 bytes is the same size --payload requires.
  EXPECT_EQ(built.adapters[0].contents.size(), 53248u);  // the older BIOS is there

  // So running the file prints what the built-in run prints.
  const fs::path out = fs::temp_directory_path() / ("bbflash-default-example-" + std::to_string(::getpid()) + ".txt");
  // With no --machine, the program runs the built-in machine, and that run must exit 0.
  EXPECT_EQ(testing::BbflashSim::Shell(testing::BbflashSim::Bin() + " >" + testing::BbflashSim::Q(out) + " 2>/dev/null"),
            0);
  const std::string built_in = ReadText(out);
  // The example path is wrapped in single quotes by hand here; the output path goes through Q.
  EXPECT_EQ(testing::BbflashSim::Shell(testing::BbflashSim::Bin() + " --machine '" + BBFLASH_SOURCE_DIR +
                                       "/examples/default.toml' >" + testing::BbflashSim::Q(out) + " 2>/dev/null"),
            0);
  // Identical standard output from both runs shows that the example file and the built-in machine
  // behave the same when run.
  EXPECT_EQ(ReadText(out), built_in);
  fs::remove(out);
}

}  // namespace
}  // namespace bbflash
