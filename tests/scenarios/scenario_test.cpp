// Whole runs from data: every folder of tests/scenarios/cases is one test.
//
//   machine.toml         the simulated PC (files it names are beside it)
//   args                 optional: the updater's arguments, one a line
//   expected_stdout.txt  the console output, byte for byte
//   expected.toml        how the run ends (bbflash-sim/expectations.h: ended,
//                        exit_status, outcome, and per adapter flash_sha256,
//                        counters, payload_padded_to, unchanged ranges); the
//                        same checks as bbflash-sim --expect
//   (every run)          the end flash of every adapter is also judged by the
//                        flash oracle (tests/oracle/flash_oracle.h), which
//                        knows nothing of the updater or the simulated PC
//                        (support/oracle_judge.h)
//   second/              optional: a second run on the same machine, without its
//                        power_loss_at_ms, each part starting with the array the
//                        first run left and the record store as the first run
//                        left it; second/ holds that run's args (optional),
//                        expected_stdout.txt and expected.toml, as above, except
//                        that its unchanged ranges hold what they held before
//                        the first run.
//
// BBFLASH_UPDATE_GOLDEN=1 rewrites expected_stdout.txt (and second/'s) from the
// run (look at the diff before committing it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bbflash-sim/expectations.h"
#include "core/console.h"
#include "image/payload.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "support/oracle_judge.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

fs::path CasesDir() { return fs::path(BBFLASH_SOURCE_DIR) / "tests" / "scenarios" / "cases"; }

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(CasesDir(), ec)) {
    if (e.is_directory() && fs::exists(e.path() / "machine.toml")) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ReadArgs(const fs::path& p) {
  std::vector<std::string> args;
  if (!fs::exists(p)) return args;
  std::istringstream in(ReadText(p));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    args.push_back(line);
  }
  return args;
}

// The arrays each adapter's part holds before a run on `config` (empty: no part).
std::vector<Bytes> StartArrays(const sim::MachineConfig& config) {
  sim::Machine machine(config);
  std::vector<Bytes> arrays;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    const sim::FlashPart* part = machine.adapter(i).flash();
    arrays.push_back(part == nullptr ? Bytes{} : part->array());
  }
  return arrays;
}

// A run on `config` whose parts start with `arrays` (an earlier run's end).
testing::FinishedRun RunFrom(const sim::MachineConfig& config, const std::vector<std::string>& args,
                             const std::vector<Bytes>& arrays,
                             const std::map<std::string, std::vector<std::uint8_t>>& records) {
  sim::Machine machine(config);
  machine.records() = records;
  for (std::size_t i = 0; i < machine.adapter_count() && i < arrays.size(); ++i) {
    sim::FlashPart* part = machine.adapter(i).flash();
    if (part != nullptr && arrays[i].size() == part->array().size()) part->array() = arrays[i];
  }
  StringConsole console;
  testing::FinishedRun run;
  run.outcome = simrun::RunOnMachine(machine, args, testing::DemoPayload(), console);
  run.console = console.text();
  run.stats = machine.stats();
  return run;
}

// Compares a run with the expectations in `dir` (expected_stdout.txt, expected.toml);
// `before` holds the parts' arrays at the start of the run.
void CheckRun(const fs::path& dir, const testing::FinishedRun& run, const std::vector<Bytes>& before) {
  const fs::path golden = dir / "expected_stdout.txt";
  const char* update = std::getenv("BBFLASH_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") std::ofstream(golden, std::ios::binary) << run.console;
  ASSERT_TRUE(fs::exists(golden)) << golden;
  EXPECT_EQ(run.console, ReadText(golden));

  const simrun::Expectations expected = simrun::LoadExpectations(dir / "expected.toml");
  for (const std::string& p : expected.problems) ADD_FAILURE() << p;
  if (!expected.problems.empty()) return;
  for (const std::string& d : simrun::CheckExpectations(expected.table, run.outcome, before, testing::DemoPayload())) {
    ADD_FAILURE() << d;
  }
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, RunsAsExpected) {
  const fs::path dir = CasesDir() / GetParam();
  const sim::MachineConfig machine = sim::LoadMachineFile(dir / "machine.toml");
  const std::vector<Bytes> before = StartArrays(machine);
  const testing::FinishedRun run = testing::RunMachine(machine, ReadArgs(dir / "args"));
  {
    SCOPED_TRACE("first run");
    CheckRun(dir, run, before);
    for (const std::string& d : testing::JudgeRunByOracle(machine, before, before, run.outcome, testing::DemoPayload())) {
      ADD_FAILURE() << d;
    }
  }

  const fs::path second = dir / "second";
  if (!fs::exists(second / "expected.toml")) return;
  sim::MachineConfig again = machine;
  again.power_loss_at.reset();
  std::vector<Bytes> left;
  for (const simrun::AdapterEnd& end : run.outcome.adapters) left.push_back(end.flash ? end.contents : Bytes{});
  const testing::FinishedRun run2 = RunFrom(again, ReadArgs(second / "args"), left, run.records);
  SCOPED_TRACE("second run");
  // Ranges second/ names unchanged hold what they held before the first run.
  CheckRun(second, run2, before);
  // A write keeps what the board held before the first run.
  for (const std::string& d : testing::JudgeRunByOracle(again, before, left, run2.outcome, testing::DemoPayload())) {
    ADD_FAILURE() << d;
  }
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string s = info.param;
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, Scenario, ::testing::ValuesIn(CaseNames()), TestName);

// A missing or emptied cases folder must fail here, not pass as a suite of no
// runs (an uninstantiated suite fails too: no GTEST_ALLOW_UNINSTANTIATED...).
TEST(ScenarioCases, TheCasesFolderHoldsRuns) {
  ASSERT_TRUE(fs::is_directory(CasesDir())) << CasesDir();
  EXPECT_FALSE(CaseNames().empty()) << "no machine.toml under " << CasesDir();
}

// The end-state checks themselves: each must report a difference where there is one.
TEST(ScenarioChecks, UnchangedRangesSeeEveryDifference) {
  const Bytes before = {0x10, 0x20, 0x30, 0x40, 0x50};
  struct Case {
    const char* name;
    Bytes after;
    std::size_t start, end;
    bool passes;
  };
  const Case cases[] = {
      {"same bytes", {0x10, 0x20, 0x30, 0x40, 0x50}, 0, 5, true},
      {"change outside the range", {0xFF, 0x20, 0x30, 0x40, 0xFF}, 1, 4, true},
      {"change at the range's first byte", {0x10, 0xFF, 0x30, 0x40, 0x50}, 1, 4, false},
      {"change at the range's last byte", {0x10, 0x20, 0x30, 0x41, 0x50}, 1, 4, false},
      {"range past the end of the part", {0x10, 0x20, 0x30, 0x40, 0x50}, 3, 6, false},
      {"start after end", {0x10, 0x20, 0x30, 0x40, 0x50}, 4, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simrun::UnchangedMismatch(before, c.after, c.start, c.end).empty(), c.passes);
  }
}

TEST(ScenarioChecks, PaddedPayloadSeesImageAndFill) {
  const Bytes payload = {0x55, 0xAA, 0x07};
  struct Case {
    const char* name;
    Bytes after;
    std::size_t n;
    bool passes;
  };
  const Case cases[] = {
      {"image then fill", {0x55, 0xAA, 0x07, 0xFF, 0xFF, 0x00}, 5, true},
      {"a byte of the image differs", {0x55, 0xAB, 0x07, 0xFF, 0xFF}, 5, false},
      {"a fill byte is not 0xFF", {0x55, 0xAA, 0x07, 0xFF, 0xFE}, 5, false},
      {"fill byte beyond n is not looked at", {0x55, 0xAA, 0x07, 0xFF, 0xFE}, 4, true},
      {"more bytes than the part", {0x55, 0xAA, 0x07}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simrun::PaddedPayloadMismatch(payload, c.after, c.n).empty(), c.passes);
  }
}

}  // namespace
}  // namespace bbflash
