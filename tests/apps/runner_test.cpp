/*
 * Checks how a run is reported once it has ended. Whole simulated runs through
 * testing::RunMachine, on a board at 01 00 with an AT29C010A part, show what a refused,
 * powered-off, hung or hostile-ROM run leaves behind. Hand-built RunOutcome values test
 * ExitStatusOf, StrictExitStatusOf, EndLine and ResultJson directly. Classify is fed an
 * UpdateTrace and a Verdict and must overwrite outcome, reason and first_difference; the status
 * functions and the JSON then read only the RunOutcome.
 */
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bbflash-sim/runner.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

// One adapter with no `contents` key; tests prepend machine keys or append adapter keys. The first
// test shows such a part starts as 128 KiB of 0xFF.
constexpr const char* Board = R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
subsystem = 0x00014244
strap = 4
flash = "AT29C010A"
)";

TEST(Runner, DosBoxRefusesWithoutTouchingTheMachine) {
  // privilege = 3 makes the updater refuse before touching anything: no PCI access, no mapping
  // attempt and no key poll. The part's contents are left all 0xFF.
  const testing::FinishedRun run = testing::RunMachine(std::string("privilege = 3\n") + Board, {"-f"});
  EXPECT_EQ(run.console, "\nPlease reboot to DOS and run again.\n");
  EXPECT_EQ(run.outcome.ended, simrun::Ended::Exit);
  EXPECT_EQ(run.outcome.exit_status, 1);
  EXPECT_EQ(run.stats.pci_accesses, 0u);
  EXPECT_EQ(run.stats.maps + run.stats.map_failures, 0u);
  EXPECT_EQ(run.stats.key_polls, 0u);
  ASSERT_EQ(run.outcome.adapters.size(), 1u);
  EXPECT_EQ(run.outcome.adapters[0].flash, "AT29C010A");
  EXPECT_EQ(run.outcome.adapters[0].contents, std::vector<std::uint8_t>(0x20000, 0xFF));
}

TEST(Runner, PowerLossAndHangEndTheRunAtTheirVirtualTime) {
  {
    // Power lost at 0 ms: nothing was printed, there is no exit status, and ExitStatusOf gives 3.
    const testing::FinishedRun run = testing::RunMachine(std::string("power_loss_at_ms = 0\n") + Board);
    EXPECT_EQ(run.outcome.ended, simrun::Ended::PowerLoss);
    EXPECT_FALSE(run.outcome.exit_status.has_value());
    EXPECT_EQ(run.outcome.virtual_time, 0u);
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(simrun::ExitStatusOf(run.outcome), 3);
  }
  {
    const testing::FinishedRun run = testing::RunMachine(std::string("power_loss_at_ms = 7\n") + Board, {"-f"});
    EXPECT_EQ(run.outcome.ended, simrun::Ended::PowerLoss);
    // The cut lands exactly at 7 ms of virtual time, not at some later step.
    EXPECT_EQ(run.outcome.virtual_time, 7 * sim::Ms);
  }
  {
    // A one-second limit: whatever the updater does, it cannot finish in that.
    const testing::FinishedRun run = testing::RunMachine(std::string("max_virtual_s = 1\n") + Board, {"-f"});
    EXPECT_EQ(run.outcome.ended, simrun::Ended::Hang);
    // The hang is noticed after the 1 s limit but within 60 ms of it; these bounds pin how late
    // the check may come.
    EXPECT_GT(run.outcome.virtual_time, 1 * sim::Sec);
    EXPECT_LT(run.outcome.virtual_time, 1 * sim::Sec + 60 * sim::Ms);
    EXPECT_EQ(simrun::ExitStatusOf(run.outcome), 3);
  }
}

TEST(Runner, ExitStatusEndLineAndResultDocument) {
  struct Case {
    simrun::Ended ended;
    std::optional<int> status;
    int exit;
    const char* line;
  };
  // The mapping being checked: Exit passes the updater's own status through, Restart counts as 0,
  // and Hang, PowerLoss and WaitingForKey all give 3.
  const std::vector<Case> cases = {
      {simrun::Ended::Exit, 1, 1, "bbflash-sim: the updater exited with status 1 after 12.345 ms of virtual time"},
      {simrun::Ended::Exit, 0, 0, "bbflash-sim: the updater exited with status 0 after 12.345 ms of virtual time"},
      {simrun::Ended::Restart, std::nullopt, 0, "bbflash-sim: the machine restarted after 12.345 ms of virtual time"},
      {simrun::Ended::Hang, std::nullopt, 3,
       "bbflash-sim: hang: virtual time passed the machine's limit (exit status 3) after 12.345 ms of virtual time"},
      {simrun::Ended::PowerLoss, std::nullopt, 3,
       "bbflash-sim: power loss (exit status 3) after 12.345 ms of virtual time"},
      {simrun::Ended::WaitingForKey, std::nullopt, 3,
       "bbflash-sim: waiting for a key at the updater's prompt when virtual time passed the machine's limit (exit "
       "status 3) after 12.345 ms of virtual time"},
  };
  for (const Case& c : cases) {
    simrun::RunOutcome o;
    o.ended = c.ended;
    o.exit_status = c.status;
    // 12'345'678 units prints as "12.345 ms", so the three decimals are cut, not rounded. Likewise
    // 2'500'999'999 below gives virtual_ms 2500, not 2501.
    o.virtual_time = 12'345'678;
    EXPECT_EQ(simrun::ExitStatusOf(o), c.exit);
    EXPECT_EQ(simrun::EndLine(o), c.line);
  }

  simrun::RunOutcome o;
  o.ended = simrun::Ended::Restart;
  o.virtual_time = 2'500'999'999;
  o.outcome = simrun::Outcome::Failed;
  o.reason = "Verify Error: 4660 of 65536 bytes verified \"q\"\a";  // quotes and a control character escaped
  // 0x1234 is 4660, the count in the reason. It is written as the string "0x1234", not as a
  // number.
  o.first_difference = 0x1234;
  simrun::AdapterEnd a;
  a.bus = 1;
  a.device = 0;
  a.device_id = 0x0501;
  a.flash = "AT29C010A";
  // flash_sha256 in the expected document is the digest of exactly these three bytes.
  a.contents = {'a', 'b', 'c'};
  a.counters.pages_programmed = 416;
  a.counters.bytes_programmed = 53248;
  a.counters.erases = 1;
  a.counters.commands_ignored = 2;
  o.adapters.push_back(a);
  // An adapter with no flash part gives null for both flash and flash_sha256, and zeros for every
  // counter.
  simrun::AdapterEnd none;
  none.bus = 2;
  none.device = 5;
  none.device_id = 0x0534;
  o.adapters.push_back(none);
  EXPECT_EQ(simrun::ResultJson(o),
            "{\"ended\": \"restart\", \"exit_status\": null, \"outcome\": \"failed\", \"reason\": "
            "\"Verify Error: 4660 of 65536 bytes verified \\\"q\\\"\\u0007\", \"first_difference\": \"0x1234\", "
            "\"virtual_ms\": 2500, \"adapters\": ["
            "{\"bus\": 1, \"device\": 0, \"device_id\": \"0x0501\", \"flash\": \"AT29C010A\", \"flash_sha256\": "
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\", \"pages_programmed\": 416, "
            "\"bytes_programmed\": 53248, \"erases\": 1, \"commands_ignored\": 2}, "
            "{\"bus\": 2, \"device\": 5, \"device_id\": \"0x0534\", \"flash\": null, \"flash_sha256\": null, "
            "\"pages_programmed\": 0, \"bytes_programmed\": 0, \"erases\": 0, \"commands_ignored\": 0}]}\n");

  // Whatever bytes a reason holds, the document is UTF-8 a parser accepts:
  // each byte that is not UTF-8 becomes U+FFFD, controls are escaped, and the
  // text that is UTF-8 stays as it is.
  o.reason = "907-\nError: \xff\x80 \xc3\xa9 \t\x7f";
  const std::string json = simrun::ResultJson(o);
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(json)) << json;
  EXPECT_EQ(doc.at("reason"), "907-\nError: \xef\xbf\xbd\xef\xbf\xbd \xc3\xa9 \t\x7f");
  // The newline in the reason is escaped, so the only newline is the final one.
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line";
}

// The outcome from the calls of the update and the verdict the updater
// recorded. Whole runs cover the common endings (every scenario case states its
// outcome); these are the ones no simulated board reaches easily.
TEST(Runner, ClassifyReadsTheUpdatesOwnVerdict) {
  struct Case {
    const char* name;
    simrun::Ended ended;
    int calls;
    std::optional<int> result;
    bool in_update;
    UpdateOutcome said;
    const char* line;
    std::optional<std::uint32_t> said_difference;
    simrun::Outcome outcome;
    const char* reason;
  };
  // A Written verdict survives a restart inside the update, while an unreturned verdict is dropped
  // by a power loss. in_update then picks "during" over "before" for the reason of an interrupted
  // run, and a None verdict at Exit counts as Refused with an empty reason.
  const Case cases[] = {
      {"verify failure", simrun::Ended::Exit, 1, 1, false, UpdateOutcome::Failed,
       "Verify Error: 4660 of 131072 bytes verified", 4660, simrun::Outcome::Failed,
       "Verify Error: 4660 of 131072 bytes verified"},
      {"written, the machine restarted inside the update", simrun::Ended::Restart, 1, std::nullopt, true,
       UpdateOutcome::Written, "65536 of 65536 bytes verified.", std::nullopt, simrun::Outcome::Written,
       "65536 of 65536 bytes verified."},
      {"written, then no key came at the prompt", simrun::Ended::WaitingForKey, 1, 0, false, UpdateOutcome::Written,
       "65536 of 65536 bytes verified.", std::nullopt, simrun::Outcome::Written, "65536 of 65536 bytes verified."},
      {"access failed five times", simrun::Ended::Exit, 5, 3, false, UpdateOutcome::NotFound, "Flash not detected.",
       std::nullopt, simrun::Outcome::NotFound, "Flash not detected."},
      {"the main sequence declined before any update", simrun::Ended::Exit, 0, std::nullopt, false,
       UpdateOutcome::Refused, "Please reboot to DOS and run again.", std::nullopt, simrun::Outcome::Refused,
       "Please reboot to DOS and run again."},
      {"returned without a word", simrun::Ended::Exit, 0, std::nullopt, false, UpdateOutcome::None, "", std::nullopt,
       simrun::Outcome::Refused, ""},
      // A verdict the update has not returned with (an earlier call's, or one
      // said just before the cut) does not survive an interruption.
      {"power lost in a later call", simrun::Ended::PowerLoss, 2, std::nullopt, true, UpdateOutcome::NotFound,
       "Flash not detected.", std::nullopt, simrun::Outcome::Interrupted, "the power was lost during the update"},
      {"a signal before the update", simrun::Ended::Interrupted, 0, std::nullopt, false, UpdateOutcome::None, "",
       std::nullopt, simrun::Outcome::Interrupted, "a signal stopped the program before the update"},
      {"a hang inside the update", simrun::Ended::Hang, 1, std::nullopt, true, UpdateOutcome::None, "", std::nullopt,
       simrun::Outcome::Interrupted, "virtual time passed the machine's limit during the update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simrun::RunOutcome o;
    o.ended = c.ended;
    // Stale values that Classify must replace: the reason always, and first_difference as checked
    // below.
    o.reason = "stale";
    o.first_difference = 7;
    simrun::UpdateTrace u;
    u.calls = c.calls;
    u.last_result = c.result;
    u.in_update = c.in_update;
    Verdict v;
    v.outcome = c.said;
    v.reason = c.line;
    v.first_difference = c.said_difference;
    simrun::Classify(o, u, v);
    EXPECT_EQ(simrun::OutcomeName(o.outcome), std::string(simrun::OutcomeName(c.outcome)));
    EXPECT_EQ(o.reason, c.reason);
    // first_difference is kept only for Failed and comes from the verdict. In the verify case that
    // is 4660; every other case must clear the 7.
    EXPECT_EQ(o.first_difference, c.outcome == simrun::Outcome::Failed ? c.said_difference : std::nullopt);
  }
}

// The old ROM's part number is printed as the flash holds it. Control and
// non-ASCII bytes in it change neither the verdict of a successful update nor
// the validity of the --result document.
TEST(Runner, APartNumberHoldingControlAndNonAsciiBytesChangesNothing) {
  // 4 + 1 + 7 + 1 = 13 bytes: "907-", a newline, "Error: " and a byte that is not UTF-8.
  constexpr std::string_view Hostile = "907-\nError: \xff";  // the 13 characters the updater prints
  sim::MachineConfig config = testing::MachineFromToml(std::string(Board) + "contents = \"scenarios/roms/older_bios_128k.bin\"\n");
  std::vector<std::uint8_t>& rom = config.adapters.at(0).contents;
  const std::string_view held(reinterpret_cast<const char*>(rom.data()), rom.size());
  // The test needs "907-" somewhere in the ROM image; the hostile bytes overwrite it in place, so
  // the image keeps its size.
  const std::size_t at = held.find("907-");
  ASSERT_NE(at, std::string_view::npos);
  std::copy(Hostile.begin(), Hostile.end(), rom.begin() + static_cast<std::ptrdiff_t>(at));

  const testing::FinishedRun run = testing::RunMachine(config, {"-f"});
  // The part number reaches the console byte for byte, newline and 0xFF included.
  ASSERT_NE(run.console.find("ROM BiosP/N  = " + std::string(Hostile) + "\n"), std::string::npos) << run.console;
  EXPECT_EQ(simrun::OutcomeName(run.outcome.outcome), std::string("written"));
  EXPECT_EQ(run.outcome.reason, "65536 of 65536 bytes verified.");
  // StrictExitStatusOf gives 0 for a written run, the same as for a clean part number.
  EXPECT_EQ(simrun::StrictExitStatusOf(run.outcome), 0);

  // The part number is not part of the outcome or the reason, so the document still parses and
  // says "written".
  const std::string json = simrun::ResultJson(run.outcome);
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(json)) << json;
  EXPECT_EQ(doc.at("outcome"), "written");
  EXPECT_EQ(doc.at("reason"), "65536 of 65536 bytes verified.");
}

// --strict-exit: one status per outcome, 0 only for an image in place.
TEST(Runner, StrictExitStatusOfEveryOutcome) {
  // Only the two outcomes that leave an image in place give 0; every other outcome has its own
  // status.
  const std::pair<simrun::Outcome, int> table[] = {
      {simrun::Outcome::Written, 0}, {simrun::Outcome::AlreadyProgrammed, 0}, {simrun::Outcome::Refused, 1},
      {simrun::Outcome::Interrupted, 3}, {simrun::Outcome::Failed, 4},       {simrun::Outcome::NotFound, 5},
  };
  for (const auto& [outcome, status] : table) {
    simrun::RunOutcome o;
    o.ended = simrun::Ended::Exit;
    // Set to 0 so that a non-zero expectation can only come from the outcome.
    o.exit_status = 0;  // the updater's own status says nothing of the update
    o.outcome = outcome;
    EXPECT_EQ(simrun::StrictExitStatusOf(o), status) << simrun::OutcomeName(outcome);
  }
  simrun::RunOutcome o;
  o.ended = simrun::Ended::Interrupted;
  o.signal = 15;
  o.outcome = simrun::Outcome::Interrupted;
  // A signal gives 128 plus the signal number, here 128 + 15 = 143, under both the strict and the
  // plain exit status.
  EXPECT_EQ(simrun::StrictExitStatusOf(o), 143);
  EXPECT_EQ(simrun::ExitStatusOf(o), 143);
}

}  // namespace
}  // namespace bbflash
