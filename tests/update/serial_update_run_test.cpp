// Whole runs of the updater on a simulated PC whose adapter has a serial ROM:
// the console output of the serial update and the flash contents afterwards.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/demo_payload.h"

#include "config/builtin_config.h"
#include "core/console.h"
#include "core/run_state.h"
#include "flow/main_sequence.h"
#include "flow/real_routines.h"
#include "image/payload.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"

namespace bbflash::update {
namespace {

// Default setup for a whole run: one adapter with device 0x0510, strap 11 and part M25P10, no
// starting contents and no faults; With() overrides only the first three fields.
struct RunSetup {
  std::uint16_t device_id = 0x0510;
  std::uint8_t strap = 11;
  const char* part = "M25P10";
  // Starting flash bytes handed to the adapter as they are; tests fill it from Expected or
  // Pattern, or give only a short prefix as the stuck cell case does.
  std::vector<std::uint8_t> contents;
  sim::FlashFaults faults;
  // Addresses whose mapping the machine makes fail; the access failure test lists the ROM base and
  // bar0.
  std::vector<std::uint32_t> map_faults;
};

struct RunResult {
  std::string out;
  std::string ended;  // "reset", "hung", "power", "returned"
  std::vector<std::uint8_t> flash;
  // Read from the part's counters after the run, so they count every erase and page program on the
  // part, not only those of the update itself.
  std::uint64_t erases = 0;
  std::uint64_t pages = 0;
};

// Register base given to the adapter as bar2.
constexpr std::uint32_t RegBar = 0xE0000000;

// Builds a one-adapter machine, runs the main sequence with the built-in config, the demo payload
// and the real routines, and records how the run ended; console text and flash are read after the
// try block, so they are captured even when the run ends by an exception.
RunResult RunMachine(const RunSetup& s) {
  sim::MachineConfig m;
  m.key_at = 0;
  m.map_faults = s.map_faults;
  sim::AdapterConfig a;
  a.device_id = s.device_id;
  a.bar0 = 0xC0000000;
  a.bar1 = 0xE001;
  a.bar2 = RegBar;
  a.rom_base = 0xD0000000;
  a.strap = s.strap;
  a.flash = s.part;
  a.contents = s.contents;
  a.faults.flash = s.faults;
  m.adapters.push_back(a);
  sim::Machine machine(m);
  StringConsole console;
  RunState rs(machine, console);
  rs.payload = testing::DemoPayload();
  rs.config_text = config::BuiltinConfigText();
  flow::UseRealRoutines(rs);
  // Two entries, matching the argc of 2 passed below.
  const char* argv[] = {"bbflash", "-f"};
  RunResult r;
  // The run is started on the machine before the main sequence begins.
  machine.StartRun();
  // Only the three simulated endings are caught; any other exception leaves RunMachine and fails
  // the test.
  try {
    static_cast<void>(flow::RunMainSequence(rs, 2, argv));
    r.ended = "returned";
  } catch (const sim::MachineReset&) {
    r.ended = "reset";
  } catch (const sim::MachineHung&) {
    r.ended = "hung";
  } catch (const sim::PowerLost&) {
    r.ended = "power";
  }
  r.out = console.text();
  // Adapter 0 is the only adapter pushed above, and every setup here configures a serial part.
  sim::SerialFlash* part = machine.adapter(0).serial_flash();
  r.flash = part->array();
  r.erases = part->counters().erases;
  r.pages = part->counters().pages_programmed;
  return r;
}

// The image followed by 0xFF, as the update writes it.
std::vector<std::uint8_t> Expected(std::uint32_t size) {
  // Fills with 0xFF first and then copies the image over the start; size must be at least the
  // image length for the copy to fit.
  std::vector<std::uint8_t> v(size, 0xFF);
  const auto img = testing::DemoPayload();
  std::copy(img.begin(), img.end(), v.begin());
  return v;
}

// Deterministic pseudo-random bytes: the seed is XORed into a fixed start value, each step is a
// linear congruential update, and the top byte is kept, so different seeds give contents that can
// be told apart from the image and its fill.
std::vector<std::uint8_t> Pattern(std::uint32_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> v(length);
  std::uint32_t x = 0x9E3779B9u ^ seed;
  for (std::uint32_t k = 0; k < length; ++k) {
    x = x * 1664525u + 1013904223u;
    v[k] = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

const char* const Banner =
    "\n\n----- Brindell Bios Flash for Starvane -----\n"
    "This bios update correct the reboot problem under Windows 2000 and Windows XP.\n"
    "\nAdapter found : \n";
const char* const Completion =
    "\nThe graphic adapter bios is now up-to-date.\n"
    "Remove any disk from the floppy drive and press a key to reboot your PC.\n";
// Closing text for any run whose update lines contain "Error: ", and for the mapping failure.
const char* const NotUpdated =
    "\nThe graphic adapter bios was not updated.\n"
    "Remove any disk from the floppy drive and press a key to reboot your PC.\n";

// A whole run, byte for byte: banner, report, serial update, completion text.
TEST(SerialUpdateRun, WholeRunOutput) {
  const RunResult r = RunMachine(RunSetup{});
  EXPECT_EQ(r.out, std::string(Banner) +
                       "   0*   01 00 0510 FamilyB           -    -   ST M25P10        -   yes  0x20000\n"
                       "\nNote: * - Active/boot-up device.\n"
                       "adapt : 0x0 \n"
                       "Serial ROM\n"
                       "BIOS DeviceID = 0x0501 \nASIC DeviceID = 0x0510\n"
                       "Flash type = ST M25P10\n"
                       "131072 of 131072 bytes verified.\n" +
                       Completion);
  // Every run in this file is expected to end by a reset after its closing text, whether or not
  // the update succeeded.
  EXPECT_EQ(r.ended, "reset");
  EXPECT_EQ(r.flash, Expected(0x20000));
}

struct RunCase {
  const char* name;
  RunSetup setup;
  const char* report_tail;  // the serial line after the ASIC name
  std::string update;       // the serial update's lines after the device IDs
  std::uint32_t written;    // bytes that must hold the image and its 0xFF fill (0: none)
  // Chip erases counted on the part; the controller part is expected to need none.
  std::uint64_t erases;
};

RunSetup With(std::uint16_t dev, std::uint8_t strap, const char* part) {
  RunSetup s;
  s.device_id = dev;
  s.strap = strap;
  s.part = part;
  return s;
}

TEST(SerialUpdateRun, OutcomesAndFlashContents) {
  std::vector<RunCase> cases;
  // Each case checks the report tail, the update lines, the erase count and, when written is
  // nonzero, the flash prefix.
  cases.push_back({"erase 0xC7 part", With(0x0510, 11, "M25P10"),
                   "-    -   ST M25P10        -   yes  0x20000",
                   "Flash type = ST M25P10\n131072 of 131072 bytes verified.\n", 0x20000, 1});
  cases.push_back({"erase 0x62 part", With(0x0510, 9, "AT25F1024"),
                   "-    -   AT25F1024        -   yes  0x20000",
                   "Flash type = AT25F1024\n131072 of 131072 bytes verified.\n", 0x20000, 1});
  cases.push_back({"controller part", With(0x0510, 10, "AT45DB011"),
                   "-    -   AT45DB011        -   yes  0x20000",
                   "Flash type = AT45DB011\n131072 of 131072 bytes verified.\n", 0x20000, 0});
  // A 64 KB part: the report size and the verified count both follow the part, 0x10000 and 65536.
  cases.push_back({"64 KB part", With(0x0510, 12, "M25P05"),
                   "-    -   ST M25P05        -   yes  0x10000",
                   "Flash type = ST M25P05\n65536 of 65536 bytes verified.\n", 0x10000, 1});
  {
    RunSetup s = With(0x0510, 11, "M25P10");
    // The flash already equals image plus fill, so the update stops after the comparison with no
    // erase.
    s.contents = Expected(0x20000);
    cases.push_back({"already programmed", s, "-    -   ST M25P10        -   yes  0x20000",
                     "Flash type = ST M25P10\nRom already programmed.\n", 0x20000, 0});
  }
  {
    RunSetup s = With(0x0510, 11, "M25P10");
    s.contents = Expected(0x20000);
    s.contents[0x1F000] = 0xFE;  // one byte of the fill differs
    // A difference in the fill alone forces a full erase and rewrite, so the comparison covers the
    // whole part, not only the image.
    cases.push_back({"one fill byte differs", s, "-    -   ST M25P10        -   yes  0x20000",
                     "Flash type = ST M25P10\n131072 of 131072 bytes verified.\n", 0x20000, 1});
  }
  {
    RunSetup s = With(0x0510, 11, "M25P10");
    // Only 0x200 bytes are given; every bit of the cell at 0x100 is marked stuck, so the 0x00
    // placed there stays after the erase and the update reports it not erased; written is 0, so no
    // contents are checked.
    s.contents.assign(0x200, 0xFF);
    s.contents[0x100] = 0x00;
    s.faults.stuck.push_back({0x100, 0xFF});
    cases.push_back({"stuck cell", s, "-    -   ST M25P10        -   yes  0x20000",
                     "Flash type = ST M25P10\nError: data not erased\n", 0, 1});
  }
  {
    // bit 0 of an erased cell that never clears, where the image has it clear
    const auto img = testing::DemoPayload();
    // Searches up from 0x100 for the first image byte with bit 0 clear; the expected message
    // prints that offset in decimal.
    std::uint32_t at = 0x100;
    while ((img[at] & 1) != 0) ++at;
    RunSetup s = With(0x0510, 11, "M25P10");
    s.faults.stuck.push_back({at, 0x01});
    cases.push_back({"page never verifies", s, "-    -   ST M25P10        -   yes  0x20000",
                     "Flash type = ST M25P10\nError: write error at " + std::to_string(at) + "\n",
                     0, 1});
  }
  {
    RunSetup s = With(0x0510, 11, "M25P10");
    // The erase never completes; the two erase families word the timeout differently ("timeout :"
    // and "timeout:"), and the output is matched exactly.
    s.faults.hang = true;
    cases.push_back({"erase 0xC7 never ends", s, "-    -   ST M25P10        -   yes  0x20000",
                     "Flash type = ST M25P10\nError: timeout : poll rom idle after bulk erase\n",
                     0, 1});
  }
  {
    RunSetup s = With(0x0510, 9, "AT25F1024");
    s.faults.hang = true;
    cases.push_back({"erase 0x62 never ends", s, "-    -   AT25F1024        -   yes  0x20000",
                     "Flash type = AT25F1024\nError: timeout: poll rom idle after bulk erase\n",
                     0, 1});
  }
  {
    RunSetup s = With(0x0510, 11, "M25P10");
    // The report column reads "no" and the update ends with an error, yet the whole part must
    // still hold image and fill afterwards.
    s.faults.wel_stuck = true;
    cases.push_back({"latch never clears", s, "-    -   ST M25P10        -    no  0x20000",
                     "Flash type = ST M25P10\nError: READ_STATUS 2 not responding\n", 0x20000, 1});
  }
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunMachine(c.setup);
    // 128 bytes hold the report line with the longest tail used here.
    char line[128];
    std::snprintf(line, sizeof line, "   0*   01 00 0510 FamilyB           %s\n", c.report_tail);
    // Closing text is chosen by the same "Error: " test that makes the run end not updated.
    EXPECT_EQ(r.out, std::string(Banner) + line + "\nNote: * - Active/boot-up device.\n" +
                         "adapt : 0x0 \nSerial ROM\n" +
                         "BIOS DeviceID = 0x0501 \nASIC DeviceID = 0x0510\n" + c.update +
                         (c.update.find("Error: ") != std::string::npos ? NotUpdated : Completion));
    EXPECT_EQ(r.ended, "reset");
    EXPECT_EQ(r.erases, c.erases);
    // std::equal compares only want's length from the start of the flash, so bytes past the
    // written range are not checked.
    if (c.written != 0) {
      const std::vector<std::uint8_t> want = Expected(c.written);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), r.flash.begin()));
    }
  }
}

// The access failure ends the serial path at once: no second update call.
TEST(SerialUpdateRun, AccessFailureIsNotRetried) {
  RunSetup s;
  // Patterned contents let the final check show that nothing was written.
  s.contents = Pattern(0x20000, 9);
  s.map_faults = {0xD0000000, 0xC0000000};  // the ROM base and where it would be moved
  const RunResult r = RunMachine(s);
  // The mapping error appears once before the report and once after the device IDs; a single copy
  // at the end shows the serial path made only one update attempt.
  EXPECT_EQ(r.out, std::string(Banner) + "Rom mapping error.\n" +
                       "   0*   01 00 0510 FamilyB           -    -   ST M25P10        -    no  0x20000\n" +
                       "\nNote: * - Active/boot-up device.\n" + "adapt : 0x0 \nSerial ROM\n" +
                       "BIOS DeviceID = 0x0501 \nASIC DeviceID = 0x0510\n" +
                       "Rom mapping error.\n" + NotUpdated);
  // The flash must be unchanged from its starting pattern.
  EXPECT_EQ(r.flash, s.contents);
}

// HDCP chips: the top 1 KB is left out of the update and still holds its old
// bytes afterwards, although the opcode-family chip erase cleared it.
TEST(SerialUpdateRun, HdcpAreaKeepsItsBytes) {
  struct Case {
    std::uint16_t dev;
    const char* asic;
    std::uint8_t strap;
    const char* part;
    const char* name;
    std::uint32_t size;
  };
  const Case cases[] = {
      {0x0521, "FamilyC", 11, "M25P10", "ST M25P10", 0x20000},
      {0x0531, "FamilyE", 12, "M25P05", "ST M25P05", 0x10000},
      {0x0521, "FamilyC", 10, "AT45DB011", "AT45DB011", 0x20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    RunSetup s = With(c.dev, c.strap, c.part);
    // Old contents from seed 3 differ from both image and fill, so the top area check can tell old
    // bytes from new.
    s.contents = Pattern(c.size, 3);
    const RunResult r = RunMachine(s);
    // The top 1 KB is excluded: for 0x20000 this gives 0x1FC00, so "130048 of 130048 bytes
    // verified".
    const std::uint32_t len = c.size - 0x400;
    char line[128];
    // %-15s and %-14s pad the ASIC and part names to the report's columns, and %#x prints the size
    // as, for example, 0x20000.
    std::snprintf(line, sizeof line, "   0*   01 00 %04X %-15s   -    -   %-14s   -   yes  %#x\n",
                  c.dev, c.asic, c.name, c.size);
    char tail[160];
    std::snprintf(tail, sizeof tail,
                  "ASIC DeviceID = 0x%04X\nFlash type = %s\n"
                  "%u of %u bytes verified (top 1k HDCP ROM area skipped)\n",
                  c.dev, c.name, len, len);
    EXPECT_EQ(r.out, std::string(Banner) + line + "\nNote: * - Active/boot-up device.\n" +
                         "adapt : 0x0 \nSerial ROM\nBIOS DeviceID = 0x0501 \n" + tail +
                         Completion);
    const std::vector<std::uint8_t> want = Expected(len);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), r.flash.begin()));
    // The top 0x400 bytes must still equal the old pattern.
    EXPECT_TRUE(std::equal(s.contents.begin() + len, s.contents.end(), r.flash.begin() + len))
        << "HDCP area changed";
  }
}

// A part that takes page programs without a write enable: the start-up lock
// test reports it open and puts the contents back, so an already programmed
// ROM (HDCP area included) is still found programmed by the update.
TEST(SerialUpdateRun, LockTestLeavesAnOpenPartAsItWas) {
  struct Case {
    std::uint16_t dev;
    const char* asic;
    std::uint8_t strap;
    const char* part;
    const char* name;
    std::uint32_t size;
    std::uint64_t erases;
  };
  const Case cases[] = {
      {0x0510, "FamilyB", 11, "M25P10", "ST M25P10", 0x20000, 1},
      {0x0521, "FamilyC", 11, "M25P10", "ST M25P10", 0x20000, 1},
      {0x0510, "FamilyB", 12, "M25P05", "ST M25P05", 0x10000, 1},
      {0x0531, "FamilyE", 12, "M25P05", "ST M25P05", 0x10000, 1},
      {0x0510, "FamilyB", 10, "AT45DB011", "AT45DB011", 0x20000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asic) + " " + c.part);
    RunSetup s = With(c.dev, c.strap, c.part);
    // Starts fully programmed; for the devices other than 0x0510, the top 1 KB gets a seed 4
    // pattern, so that area differs from the 0xFF fill and must still match after the run.
    s.contents = Expected(c.size);
    const std::vector<std::uint8_t> hdcp = Pattern(0x400, 4);
    if (c.dev != 0x0510) std::copy(hdcp.begin(), hdcp.end(), s.contents.end() - 0x400);
    // The part accepts page programs without a write enable, so the lock test finds it open and
    // the report column reads "no".
    s.faults.unprotectable = true;
    const RunResult r = RunMachine(s);
    char line[128];
    std::snprintf(line, sizeof line, "   0*   01 00 %04X %-15s   -    -   %-14s   -    no  %#x\n",
                  c.dev, c.asic, c.name, c.size);
    char tail[160];
    std::snprintf(tail, sizeof tail,
                  "ASIC DeviceID = 0x%04X\nFlash type = %s\nRom already programmed.\n", c.dev,
                  c.name);
    EXPECT_EQ(r.out, std::string(Banner) + line + "\nNote: * - Active/boot-up device.\n" +
                         "adapt : 0x0 \nSerial ROM\nBIOS DeviceID = 0x0501 \n" + tail +
                         Completion);
    // The whole array, HDCP area included, must be back to its starting bytes.
    EXPECT_EQ(r.flash, s.contents);
    EXPECT_EQ(r.erases, c.erases);  // the restore's erase; the update wrote nothing
  }
}

}  // namespace
}  // namespace bbflash::update
