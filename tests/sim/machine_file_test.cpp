/*
 * Exercises the machine-file loader. ParseMachineText turns TOML text into a MachineConfig, using
 * the origin path for messages and for resolving relative contents paths. LoadMachineFile does the
 * same from a file on disk. Both report every problem as a MachineFileError whose message starts
 * with path:line: and the key at fault. The tests cover the defaults of an empty file, every key,
 * the defaults filled in for adapters, the wording of each error, input refused before the TOML
 * library sees it, and real files, paths and contents images under a per-test temporary directory.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/file_read.h"
#include "sim/machine_file.h"
#include "sim/part_catalogue.h"
#include "support/machine_toml.h"

namespace bbflash::sim {
namespace {

// Pure-text tests never open this path; messages cite it, and a relative contents name resolves
// against its directory, as /machines/no-such-file.rom shows.
const std::filesystem::path Origin = "/machines/m.toml";

// Returns the loader's message, or "(no error)", which no message equals, when the text is
// accepted. Any other exception type escapes and fails the test.
std::string ErrorOf(const std::string& text) {
  try {
    (void)ParseMachineText(text, Origin);
  } catch (const MachineFileError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MachineFile, EmptyFileIsThePlainDefaultMachine) {
  // Empty text parses to a machine with every default and no PCI functions or adapters.
  const MachineConfig m = ParseMachineText("", Origin);
  EXPECT_EQ(m.privilege, 0);
  EXPECT_EQ(m.clock, ClockKind::Dos);
  EXPECT_EQ(m.start.year, 2026);
  EXPECT_EQ(m.start.month, 1);
  EXPECT_EQ(m.start.day, 5);
  EXPECT_EQ(m.start.hours, 9);
  EXPECT_FALSE(m.key_at.has_value());
  EXPECT_EQ(m.restart, RestartKind::Resets);
  EXPECT_EQ(m.max_virtual, 600 * Sec);
  EXPECT_FALSE(m.power_loss_at.has_value());
  EXPECT_TRUE(m.pci.empty());
  EXPECT_TRUE(m.adapters.empty());
}

// Units are converted as keys are read: key_at_ms 1500 becomes 1500 * Ms, max_virtual_s 90 becomes
// 90 * Sec, and program_us 1990000 becomes 1990 * Ms. Register keys are hex strings in either
// case: "0x1c0" lands at 0x1C0.
TEST(MachineFile, EveryKeyIsReadIntoTheMachine) {
  const MachineConfig m = ParseMachineText(R"(
privilege = 3
clock = "fine"
start = "2025-12-31 23:59:58.50"
key_at_ms = 1500
restart = "returns"
max_virtual_s = 90
power_loss_at_ms = 2500
map_faults = [0xE0000000, 0x100000]

[[pci]]
bus = 0
device = 0
vendor_id = 0x8086
device_id = 0x7190
class = 0x060000
revision = 3
command = 6
subsystem = 0x12345678

[[adapter]]
bus = 1
device = 0
device_id = 0x0501
vendor_id = 0x1234
revision = 0x21
class = 0x038000
command = 0x0002
subsystem = 0x00014244
bar0 = 0xC0000000
bar1 = 0xD001
bar2 = 0xC1000000
rom_base = 0xC2000000
strap = 11
flash_present = false
prvid = 9
write_gate = 0x4A0
wiring = "permuted"
flash = "M25P10"
protected = true
[adapter.registers]
"0x4A0" = 0x80
"0x1c0" = 7
[adapter.faults]
hang = true
stuck = [ { offset = 0x10, mask = 0x81 }, { offset = 0x1FFFF, mask = 1 } ]
byte_load_window_us = 40
erase_ms = 9900
program_us = 1990000
unprotectable = true
wel_stuck = true
pci_read_fails = true
)",
                                           Origin);
  EXPECT_EQ(m.privilege, 3);
  EXPECT_EQ(m.clock, ClockKind::Fine);
  EXPECT_EQ(m.start.year, 2025);
  EXPECT_EQ(m.start.day, 31);
  EXPECT_EQ(m.start.seconds, 58);
  EXPECT_EQ(m.start.hundredths, 50);
  EXPECT_EQ(m.key_at, 1500 * Ms);
  EXPECT_EQ(m.restart, RestartKind::Returns);
  EXPECT_EQ(m.max_virtual, 90 * Sec);
  EXPECT_EQ(m.power_loss_at, 2500 * Ms);
  EXPECT_EQ(m.map_faults, (std::vector<std::uint32_t>{0xE0000000u, 0x100000u}));
  ASSERT_EQ(m.pci.size(), 1u);
  EXPECT_EQ(m.pci[0].vendor_id, 0x8086);
  EXPECT_EQ(m.pci[0].class_code, 0x060000u);
  EXPECT_EQ(m.pci[0].subsystem, 0x12345678u);
  ASSERT_EQ(m.adapters.size(), 1u);
  const AdapterConfig& a = m.adapters[0];
  EXPECT_EQ(a.vendor_id, 0x1234);
  EXPECT_EQ(a.device_id, 0x0501);
  EXPECT_EQ(a.revision, 0x21);
  EXPECT_EQ(a.class_code, 0x038000u);
  EXPECT_EQ(a.command, 0x0002);
  EXPECT_EQ(a.bar0, 0xC0000000u);
  EXPECT_EQ(a.bar1, 0xD001u);
  EXPECT_EQ(a.bar2, 0xC1000000u);
  EXPECT_EQ(a.rom_base, 0xC2000000u);
  EXPECT_EQ(a.strap, 11);
  EXPECT_FALSE(a.flash_present);
  EXPECT_EQ(a.prvid, 9);
  EXPECT_EQ(a.write_gate, 0x4A0u);
  EXPECT_EQ(a.wiring, Wiring::Permuted);
  EXPECT_EQ(a.flash, "M25P10");
  EXPECT_EQ(a.protect, true);
  EXPECT_EQ(a.registers.at(0x4A0), 0x80u);
  EXPECT_EQ(a.registers.at(0x1C0), 7u);
  EXPECT_TRUE(a.faults.flash.hang);
  ASSERT_EQ(a.faults.flash.stuck.size(), 2u);
  EXPECT_EQ(a.faults.flash.stuck[0].offset, 0x10u);
  EXPECT_EQ(a.faults.flash.stuck[0].mask, 0x81);
  EXPECT_EQ(a.faults.flash.byte_load_window, 40 * Us);
  EXPECT_EQ(a.faults.flash.erase_time, 9900 * Ms);
  EXPECT_EQ(a.faults.flash.program_time, 1990 * Ms);
  EXPECT_TRUE(a.faults.flash.unprotectable);
  EXPECT_TRUE(a.faults.flash.wel_stuck);
  EXPECT_TRUE(a.faults.pci_read_fails);
}

TEST(MachineFile, AdapterDefaults) {
  // Four adapters: two flash kinds that default their protection differently, a third part, and
  // one with no flash key, so each default is seen.
  const MachineConfig m = ParseMachineText(R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
flash = "AT29C010A"
[[adapter]]
bus = 2
device = 0
device_id = 0x0534
flash = "M25P10"
[[adapter]]
bus = 3
device = 0
device_id = 0x0534
flash = "SST39SF010"
[[adapter]]
bus = 4
device = 0
device_id = 0x0534
)",
                                           Origin);
  ASSERT_EQ(m.adapters.size(), 4u);
  const AdapterConfig& a = m.adapters[0];
  EXPECT_EQ(a.vendor_id, 0x5A56);
  EXPECT_EQ(a.class_code, 0x030000u);
  EXPECT_EQ(a.command, 0x0003);
  EXPECT_EQ(a.rom_base, 0u);
  EXPECT_EQ(a.strap, 4);
  EXPECT_TRUE(a.flash_present);
  EXPECT_EQ(a.write_gate, 0x30u);
  EXPECT_EQ(a.wiring, Wiring::Straight);
  // Protection: software data protection on for page-write parts; serial parts
  // and byte-program parts (whose protection is fixed sectors) unprotected.
  EXPECT_EQ(m.adapters[0].protect, true);
  EXPECT_EQ(m.adapters[1].protect, false);
  EXPECT_EQ(m.adapters[2].protect, false);
  // With no flash key the part is "none", and protect stays unset rather than false.
  EXPECT_EQ(m.adapters[3].flash, "none");
  EXPECT_FALSE(m.adapters[3].protect.has_value());

  // BARs left out: distinct, at or above 1 MiB for the memory ones, each
  // aligned to its region's size.
  std::set<std::uint32_t> seen;
  for (const AdapterConfig& c : m.adapters) {
    // Every BAR left out of the file is filled in with a value.
    ASSERT_TRUE(c.bar0 && c.bar1 && c.bar2);
    EXPECT_GE(*c.bar0, 0x100000u);
    EXPECT_GE(*c.bar2, 0x100000u);
    EXPECT_EQ(*c.bar0 % 0x1000000u, 0u);
    EXPECT_EQ(*c.bar2 % 0x20000u, 0u);
    EXPECT_EQ(*c.bar1 % 0x100u, 0u);
    EXPECT_NE(*c.bar1, 0u);
    // One set across all three BAR kinds and all adapters, so a clash between any two values
    // fails.
    EXPECT_TRUE(seen.insert(*c.bar0).second);
    EXPECT_TRUE(seen.insert(*c.bar1).second);
    EXPECT_TRUE(seen.insert(*c.bar2).second);
  }
  // Frame buffers (16 MiB) and register blocks (128 KiB) of the largest machine do not overlap.
  const std::uint32_t last_fb_end = DefaultFrameBufferBar(MaxAdapters - 1) + 0x1000000u;
  EXPECT_LE(last_fb_end, DefaultRegisterBar(0));
}

TEST(MachineFile, MistakesNameTheFileLineAndKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"privilge = 0\n", "/machines/m.toml:1: privilge: unknown key"},
      {"privilege = \"0\"\n", "/machines/m.toml:1: privilege: expected an integer"},
      {"privilege = 4\n", "/machines/m.toml:1: privilege: value 4 out of range (0 to 3)"},
      {"\nclock = \"slow\"\n", "/machines/m.toml:2: clock: expected \"dos\" or \"fine\""},
      {"restart = true\n", "/machines/m.toml:1: restart: expected a string"},
      {"start = \"2026-02-29 09:00:00.00\"\n",
       "/machines/m.toml:1: start: not a DOS date (1980-01-01 to 2099-12-31)"},
      {"start = \"2026-01-05 24:00:00.00\"\n", "/machines/m.toml:1: start: not a time of day"},
      {"start = \"2026-01-05 09:00:00\"\n", "/machines/m.toml:1: start: expected \"YYYY-MM-DD HH:MM:SS.hh\""},
      {"max_virtual_s = 0\n", "/machines/m.toml:1: max_virtual_s: value 0 out of range (1 to 1000000)"},
      {"key_at_ms = -1\n", "/machines/m.toml:1: key_at_ms: value -1 out of range (0 to 1099511627776)"},
      {"map_faults = [0x100000, \"x\"]\n", "/machines/m.toml:1: map_faults[1]: expected an integer"},
      {"[[pci]]\nbus = 0\ndevice = 32\nvendor_id = 1\ndevice_id = 2\n",
       "/machines/m.toml:3: pci[0].device: value 32 out of range (0 to 31)"},
      {"[[pci]]\nbus = 0\ndevice = 0\nvendor_id = 1\n", "/machines/m.toml:1: pci[0].device_id: missing"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nstap = 4\n",
       "/machines/m.toml:5: adapter[0].stap: unknown key"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nstrap = 16\n",
       "/machines/m.toml:5: adapter[0].strap: value 16 out of range (0 to 15)"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nflash = \"AT29C011\"\n",
       "/machines/m.toml:5: adapter[0].flash: no part \"AT29C011\" in the catalogue"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nwiring = \"crossed\"\n",
       "/machines/m.toml:5: adapter[0].wiring: expected \"straight\" or \"permuted\""},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nflash_present = 1\n",
       "/machines/m.toml:5: adapter[0].flash_present: expected true or false"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nwrite_gate = 0x4A2\n",
       "/machines/m.toml:5: adapter[0].write_gate: not a 32-bit register offset"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\n[adapter.registers]\n\"0x4A1\" = 1\n",
       "/machines/m.toml:6: adapter[0].registers.\"0x4A1\": not a 32-bit register of the 128 KiB register block"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\n[adapter.registers]\n\"4A0\" = 1\n",
       "/machines/m.toml:6: adapter[0].registers.\"4A0\": register offsets are hexadecimal, e.g. \"0x4A0\""},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\n[adapter.faults]\nhung = true\n",
       "/machines/m.toml:6: adapter[0].faults.hung: unknown key"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\n[adapter.faults]\nstuck = [{offset = 1, mask = 256}]\n",
       "/machines/m.toml:6: adapter[0].faults.stuck[0].mask: value 256 out of range (0 to 255)"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nflash = \"AT29C010A\"\n[adapter.faults]\n"
       "stuck = [{offset = 0x20000, mask = 1}]\n",
       "/machines/m.toml:7: adapter[0].faults.stuck: offset past the end of the part"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\ncontents = \"no-such-file.rom\"\nflash = \"M25P10\"\n",
       "/machines/m.toml:5: adapter[0].contents: /machines/no-such-file.rom does not exist"},
      // The updater scans buses 0-7: an adapter further out would be silently ignored.
      {"[[adapter]]\nbus = 8\ndevice = 0\ndevice_id = 0x501\n",
       "/machines/m.toml:2: adapter[0].bus: bus 8 is beyond the buses the updater scans (0 to 7)"},
      {"[[adapter]]\nbus = 255\ndevice = 0\ndevice_id = 0x501\n",
       "/machines/m.toml:2: adapter[0].bus: bus 255 is beyond the buses the updater scans (0 to 7)"},
      {"[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\n[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x502\n",
       "/machines/m.toml:5: adapter[1]: another function already sits at this bus, device and function"},
      {"[[pci]]\nbus = 1\ndevice = 0\nvendor_id = 1\ndevice_id = 2\n[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 3\n",
       "/machines/m.toml:6: adapter[0]: another function already sits at this bus, device and function"},
      {"adapter = 3\n", "/machines/m.toml:1: adapter: expected an array"},
      {"privilege = 0\nprivilege = 3\n", "/machines/m.toml:2: "},  // TOML itself: a key defined twice
  };
  for (const Case& c : cases) {
    const std::string got = ErrorOf(c.text);
    // Compares just the expected prefix of the message.
    EXPECT_EQ(got.substr(0, std::string(c.message).size()), c.message) << c.text;
  }
  // A plain PCI function may sit on any bus; bus 7 is the last an adapter may use.
  EXPECT_EQ(ErrorOf("[[pci]]\nbus = 200\ndevice = 0\nvendor_id = 1\ndevice_id = 2\n"), "(no error)");
  // Bus 7 and device 31 are the largest values an adapter may use, and both are accepted.
  EXPECT_EQ(ErrorOf("[[adapter]]\nbus = 7\ndevice = 31\ndevice_id = 0x501\n"), "(no error)");
}

// toml++ 3.3.0 reaches an unreachable point on some characters outside ASCII
// wherever it scans for whitespace, and fails an assertion on a table header
// without a name; the loader refuses both before the library sees them.
TEST(MachineFile, InputsTheTomlLibraryMishandlesAreRefusedFirst) {
  const std::string non_ascii =
      "a character outside ASCII not in a comment line (machine files are ASCII; comment lines may hold any UTF-8)";
  const std::string control = "a control character";
  const std::string header = "\"[\" at the start of a line must be followed by a table name";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {"the bytes CB A1 10", "\xCB\xA1\x10", "1: " + non_ascii},
      {"after a value", "privilege = 0 \xCB\xA1\n", "1: " + non_ascii},
      {"in a trailing comment", "privilege = 0 # \xCB\xA1\n", "1: " + non_ascii},
      {"in a string", "[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 1\ncontents = \"\xCB\xA1.rom\"\n", "5: " + non_ascii},
      {"after a backslash in a multi-line string", "a = \"\"\"\n# \\ \xEF\xBB\xB7\n\"\"\"\n", "2: " + non_ascii},
      {"a control character", "privilege = 0\x01\n", "1: " + control},
      {"a NUL", std::string("privilege = 0\n\0", 15), "2: " + control},
      {"DEL", "\n\nprivilege = 0\x7F\n", "3: " + control},
      {"[~", "[~", "1: " + header},
      {"[[ at the end of a line", "privilege = 0\n[[\nadapter]]\n", "2: " + header},
      {"[[[", "  [[[adapter]]]\n", "1: " + header},
      {"a brace for an array value", "a = [1,\n  # a comment [\n}]\n", "3: \"}\" where an array expects a value"},
      {"a brace right after the bracket", "a = [}", "1: \"}\" where an array expects a value"},
      {"a brace after a string", "a = [\"x,\",}", "1: \"}\" where an array expects a value"},
      {"a date and a lone digit", "\nu = 1234-12-12 2,\n", "2: a date-like value followed by a lone digit"},
      {"a date-like value and a lone digit at the end", "u = 332------- 2", "1: a date-like value followed by a lone digit"},
      {"a comment line", "# \xCB\xA1 \xEF\xBB\xBF \xC2\xB5s\nprivilege = 0\n", ""},
      {"an indented comment line", "  \t# \xE2\x80\x94\nprivilege = 0\n", ""},
      {"tabs and CR LF", "privilege\t= 0\r\nclock = \"fine\"\r\n", ""},
      {"the start time", "start = \"2026-01-05 09:00:00.00\"\n", ""},
      {"braces in a string", "[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 1\nflash = \"[}\"\n",
       "5: adapter[0].flash: no part \"[}\" in the catalogue"},
      {"headers with blanks and quotes", "[ \"adapter\" ]\n", "1: adapter: expected an array"},
      {"a nested array on its own line", "map_faults = [\n  0x100000,\n]\n[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 1\n"
                                         "[adapter.faults]\nstuck = [\n  { offset = 1, mask = 1 },\n]\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ErrorOf(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(got, "(no error)");
    } else {
      // rfind at position 0 is a starts-with test: it yields 0 only when the message begins with
      // the expected text.
      EXPECT_EQ(got.rfind(Origin.string() + ":" + c.error, 0), 0u) << got;
    }
  }
}

// An unknown part's message ends with "the parts are: " and a comma-separated list that starts
// with "none".
TEST(MachineFile, AnUnknownPartGetsTheListOfEveryPart) {
  const std::string got = ErrorOf("[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nflash = \"AT29C011\"\n");
  // 15 is the length of "the parts are: ", so list starts at the first name.
  const std::string list = got.substr(got.find("the parts are: ") + 15);
  EXPECT_EQ(list.rfind("none, ", 0), 0u) << got;
  for (const PartSpec& p : Catalogue()) {
    // Wrapping the list in ", " and "," makes each name match only as a whole entry, including the
    // first and last, never as the start of a longer name.
    EXPECT_NE((", " + list + ",").find(", " + std::string(p.name) + ","), std::string::npos) << p.name << "\n" << got;
  }
}

// Gives each test a fresh directory under the system temporary directory, named after the test and
// the process id so concurrent runs do not share files. TearDown removes it with everything
// written inside.
class MachineFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bbflash-machine-file-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& bytes) {
    // Binary mode writes the bytes unchanged, including embedded NULs and non-ASCII bytes.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
};

// The relative contents name is read from the machine file's own directory, and the config records
// the path it was loaded from.
TEST_F(MachineFileOnDisk, ContentsAreReadBesideTheMachineFile) {
  Write("image.rom", std::string("\x55\xAA\x02\x00", 4));
  Write("m.toml", "[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nflash = \"AT29C010A\"\ncontents = \"image.rom\"\n");
  const MachineConfig m = LoadMachineFile(dir_ / "m.toml");
  ASSERT_EQ(m.adapters.size(), 1u);
  EXPECT_EQ(m.adapters[0].contents, (std::vector<std::uint8_t>{0x55, 0xAA, 0x02, 0x00}));
  EXPECT_EQ(m.file, dir_ / "m.toml");
}

TEST_F(MachineFileOnDisk, ContentsLargerThanThePartOrWithoutAPartAreRefused) {
  Write("big.rom", std::string(0x10001, '\xAB'));
  Write("m.toml", "[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nflash = \"M25P05\"\ncontents = \"big.rom\"\n");
  Write("n.toml", "[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x501\nstrap = 4\ncontents = \"big.rom\"\n");
  for (const char* file : {"m.toml", "n.toml"}) {
    try {
      (void)LoadMachineFile(dir_ / file);
      ADD_FAILURE() << file << " was accepted";
    } catch (const MachineFileError& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind((dir_ / file).string() + ":", 0), 0u) << msg;
      EXPECT_NE(msg.find(":6: adapter[0].contents: "), std::string::npos) << msg;
    }
  }
  try {
    (void)LoadMachineFile(dir_ / "absent.toml");
    ADD_FAILURE() << "a missing machine file was accepted";
  } catch (const MachineFileError& e) {
    EXPECT_NE(std::string(e.what()).find("absent.toml"), std::string::npos);
  }
}

// Neither the machine file nor a contents image may be anything but a regular
// file of sensible size: a directory, a device that never ends, a FIFO that
// never opens, a link to nothing and an empty name are refused at once.
TEST_F(MachineFileOnDisk, HostilePathsAreRefusedWithoutReadingThem) {
  // Builds a FIFO, a symbolic link to a missing file and a directory inside the test directory.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  std::filesystem::create_directory(dir_ / "subdir");
  struct Case {
    std::string path;  // as written in the machine file, and as the machine file itself
    const char* problem;
  };
  const Case cases[] = {
      {(dir_ / "subdir").string(), "is a directory"},
      {".", "is a directory"},
      {"/dev/zero", "is a character device"},
      {(dir_ / "fifo").string(), "is a FIFO"},
      {(dir_ / "dangling").string(), "is a dangling symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The same path is tried twice: once as the contents of a machine file that is otherwise
    // valid, and once as the machine file itself. Each must be refused with the same reason.
    Write("m.toml", testing::MachineToml({}, {toml::table{{"bus", 1}, {"device", 0}, {"device_id", 0x501},
                                                          {"flash", "AT29C010A"}, {"contents", c.path}}}));
    for (const std::filesystem::path& machine : {dir_ / "m.toml", std::filesystem::path(c.path)}) {
      try {
        (void)LoadMachineFile(machine);
        ADD_FAILURE() << machine << " was accepted";
      } catch (const MachineFileError& e) {
        EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
      }
    }
  }
  try {
    (void)LoadMachineFile("");
    ADD_FAILURE() << "an empty path was accepted";
  } catch (const MachineFileError& e) {
    EXPECT_NE(std::string(e.what()).find("the path is empty"), std::string::npos) << e.what();
  }
  // A machine file larger than any PC needs is refused before it is parsed.
  Write("huge.toml", std::string(MaxMachineFileBytes + 1, '#'));
  try {
    (void)LoadMachineFile(dir_ / "huge.toml");
    ADD_FAILURE() << "an oversized machine file was accepted";
  } catch (const MachineFileError& e) {
    EXPECT_NE(std::string(e.what()).find("is larger than"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace bbflash::sim
