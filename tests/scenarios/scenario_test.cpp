// Whole runs from data: every folder of tests/scenarios/cases is one test.
//
//   machine.toml         the simulated PC (files it names are beside it)
//   args                 optional: the updater's arguments, one a line
//   expected_stdout.txt  the console output, byte for byte
//   expected.toml        ended = "exit" | "restart" | "hang" | "power-loss"
//                        exit_status = N              (only with "exit")
//                        [adapter.0]                  optional, per adapter index:
//                        flash_sha256 = "..."         the part's array at the end
//                        pages_programmed, bytes_programmed, erases, commands_ignored
//                        payload_padded_to = N        the array's first N bytes are the
//                                                     carried image followed by 0xFF
//                        unchanged = [[start, end]]   these ranges [start, end) of the
//                                                     array hold what they held when
//                                                     the run started
//                        unchanged_since_first = [[start, end]]   (second/ only)
//                                                     these ranges hold what they
//                                                     held before the first run
//   second/              optional: a second run on the same machine, without its
//                        power_loss_at_ms, each part starting with the array the
//                        first run left and the record store as the first run
//                        left it; second/ holds that run's args (optional),
//                        expected_stdout.txt and expected.toml, as above.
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
#include <toml++/toml.h>

#include "core/console.h"
#include "image/payload.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "sim/sha256.h"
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

std::string Hex(std::size_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// Empty when after[start, end) equals before[start, end); otherwise what differs.
std::string UnchangedMismatch(const Bytes& before, const Bytes& after, std::size_t start, std::size_t end) {
  if (start > end || end > before.size() || end > after.size()) {
    return "range [" + Hex(start) + ", " + Hex(end) + ") is not inside the part (" + Hex(after.size()) + " bytes)";
  }
  for (std::size_t i = start; i < end; ++i) {
    if (before[i] != after[i]) {
      return "offset " + Hex(i) + " was " + Hex(before[i]) + " and is now " + Hex(after[i]);
    }
  }
  return {};
}

// Empty when after[0, n) is the payload followed by 0xFF; otherwise the first difference.
std::string PaddedPayloadMismatch(std::span<const std::uint8_t> payload, const Bytes& after, std::size_t n) {
  if (n > after.size()) return Hex(n) + " bytes asked of a part of " + Hex(after.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t want = i < payload.size() ? payload[i] : std::uint8_t{0xFF};
    if (after[i] != want) return "offset " + Hex(i) + " holds " + Hex(after[i]) + ", not " + Hex(want);
  }
  return {};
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
testing::SimRun RunFrom(const sim::MachineConfig& config, const std::vector<std::string>& args,
                        const std::vector<Bytes>& arrays,
                        const std::map<std::string, std::vector<std::uint8_t>>& records) {
  sim::Machine machine(config);
  machine.records() = records;
  for (std::size_t i = 0; i < machine.adapter_count() && i < arrays.size(); ++i) {
    sim::FlashPart* part = machine.adapter(i).flash();
    if (part != nullptr && arrays[i].size() == part->array().size()) part->array() = arrays[i];
  }
  StringConsole console;
  testing::SimRun run;
  run.outcome = simrun::RunOnMachine(machine, args, image::PayloadImage(), console);
  run.console = console.text();
  run.stats = machine.stats();
  return run;
}

void CheckAdapter(std::size_t index, const simrun::AdapterEnd& end, const Bytes& before, const Bytes& first_before,
                  const toml::table& want) {
  for (auto&& [field, value] : want) {
    const std::string_view f = field.str();
    if (f == "unchanged_since_first") {
      // second/ only: ranges that hold what they held before the first run
      const toml::array* ranges = value.as_array();
      ASSERT_NE(ranges, nullptr) << "adapter." << index << ".unchanged_since_first must be an array of [start, end]";
      for (const toml::node& r : *ranges) {
        const toml::array* pair = r.as_array();
        ASSERT_TRUE(pair != nullptr && pair->size() == 2) << "[start, end]";
        const auto a = (*pair)[0].value<std::int64_t>();
        const auto b = (*pair)[1].value<std::int64_t>();
        ASSERT_TRUE(a && b && *a >= 0 && *b >= 0) << "integers";
        EXPECT_EQ(UnchangedMismatch(first_before, end.contents, static_cast<std::size_t>(*a),
                                    static_cast<std::size_t>(*b)),
                  "")
            << "adapter " << index << ", since the first run";
      }
      continue;
    }
    if (f == "flash_sha256") {
      ASSERT_TRUE(end.flash.has_value()) << "adapter " << index << " has no flash part";
      EXPECT_EQ(sim::Sha256Hex(end.contents), value.value<std::string>().value_or("?")) << "adapter " << index;
      continue;
    }
    if (f == "unchanged") {
      const toml::array* ranges = value.as_array();
      ASSERT_NE(ranges, nullptr) << "adapter." << index << ".unchanged must be an array of [start, end]";
      for (const toml::node& r : *ranges) {
        const toml::array* pair = r.as_array();
        ASSERT_TRUE(pair != nullptr && pair->size() == 2) << "adapter." << index << ".unchanged: [start, end]";
        const auto a = (*pair)[0].value<std::int64_t>();
        const auto b = (*pair)[1].value<std::int64_t>();
        ASSERT_TRUE(a && b && *a >= 0 && *b >= 0) << "adapter." << index << ".unchanged: integers";
        EXPECT_EQ(UnchangedMismatch(before, end.contents, static_cast<std::size_t>(*a), static_cast<std::size_t>(*b)),
                  "")
            << "adapter " << index << ", range [" << Hex(static_cast<std::size_t>(*a)) << ", "
            << Hex(static_cast<std::size_t>(*b)) << ")";
      }
      continue;
    }
    const auto n = value.value<std::int64_t>();
    ASSERT_TRUE(n.has_value() && *n >= 0) << f;
    const sim::FlashCounters& c = end.counters;
    if (f == "payload_padded_to") {
      EXPECT_EQ(PaddedPayloadMismatch(image::PayloadImage(), end.contents, static_cast<std::size_t>(*n)), "")
          << "adapter " << index;
    } else if (f == "pages_programmed") {
      EXPECT_EQ(c.pages_programmed, static_cast<std::uint64_t>(*n)) << "adapter " << index;
    } else if (f == "bytes_programmed") {
      EXPECT_EQ(c.bytes_programmed, static_cast<std::uint64_t>(*n)) << "adapter " << index;
    } else if (f == "erases") {
      EXPECT_EQ(c.erases, static_cast<std::uint64_t>(*n)) << "adapter " << index;
    } else if (f == "commands_ignored") {
      EXPECT_EQ(c.commands_ignored, static_cast<std::uint64_t>(*n)) << "adapter " << index;
    } else {
      ADD_FAILURE() << "expected.toml: unknown key adapter." << index << "." << f;
    }
  }
}

// Compares a run with the expectations in `dir` (expected_stdout.txt, expected.toml);
// `before` holds the parts' arrays at the start of the run.
void CheckRun(const fs::path& dir, const testing::SimRun& run, const std::vector<Bytes>& before,
              const std::vector<Bytes>& first_before) {
  const fs::path golden = dir / "expected_stdout.txt";
  const char* update = std::getenv("BBFLASH_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") std::ofstream(golden, std::ios::binary) << run.console;
  ASSERT_TRUE(fs::exists(golden)) << golden;
  EXPECT_EQ(run.console, ReadText(golden));

  const toml::table expected = toml::parse_file((dir / "expected.toml").string());
  for (auto&& [k, v] : expected) {
    const std::string_view key = k.str();
    ASSERT_TRUE(key == "ended" || key == "exit_status" || key == "adapter") << "expected.toml: unknown key " << key;
  }
  const auto ended = expected["ended"].value<std::string>();
  ASSERT_TRUE(ended.has_value()) << "expected.toml: ended is required";
  EXPECT_EQ(simrun::EndedName(run.outcome.ended), *ended);
  if (const auto status = expected["exit_status"].value<std::int64_t>()) {
    ASSERT_TRUE(run.outcome.exit_status.has_value()) << "the updater did not return";
    EXPECT_EQ(*run.outcome.exit_status, *status);
  } else if (*ended == "exit") {
    ADD_FAILURE() << "expected.toml: an exit needs exit_status";
  }

  if (const toml::table* adapters = expected["adapter"].as_table()) {
    for (auto&& [k, v] : *adapters) {
      const std::size_t index = std::stoul(std::string(k.str()));
      ASSERT_LT(index, run.outcome.adapters.size()) << "no adapter " << index;
      const toml::table* want = v.as_table();
      ASSERT_NE(want, nullptr) << "adapter." << index << " must be a table";
      CheckAdapter(index, run.outcome.adapters[index], index < before.size() ? before[index] : Bytes{},
                   index < first_before.size() ? first_before[index] : Bytes{}, *want);
    }
  }
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, RunsAsExpected) {
  const fs::path dir = CasesDir() / GetParam();
  const sim::MachineConfig machine = sim::LoadMachineFile(dir / "machine.toml");
  const std::vector<Bytes> before = StartArrays(machine);
  const testing::SimRun run = testing::RunMachine(machine, ReadArgs(dir / "args"));
  {
    SCOPED_TRACE("first run");
    CheckRun(dir, run, before, before);
  }

  const fs::path second = dir / "second";
  if (!fs::exists(second / "expected.toml")) return;
  sim::MachineConfig again = machine;
  again.power_loss_at.reset();
  std::vector<Bytes> left;
  for (const simrun::AdapterEnd& end : run.outcome.adapters) left.push_back(end.flash ? end.contents : Bytes{});
  const testing::SimRun run2 = RunFrom(again, ReadArgs(second / "args"), left, run.records);
  SCOPED_TRACE("second run");
  CheckRun(second, run2, left, before);
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string s = info.param;
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, Scenario, ::testing::ValuesIn(CaseNames()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Scenario);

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
    EXPECT_EQ(UnchangedMismatch(before, c.after, c.start, c.end).empty(), c.passes);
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
    EXPECT_EQ(PaddedPayloadMismatch(payload, c.after, c.n).empty(), c.passes);
  }
}

}  // namespace
}  // namespace bbflash
