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
//
// BBFLASH_UPDATE_GOLDEN=1 rewrites expected_stdout.txt from the run (look at
// the diff before committing it).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "sim/machine_file.h"
#include "sim/sha256.h"
#include "support/sim_run.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;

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

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, RunsAsExpected) {
  const fs::path dir = CasesDir() / GetParam();
  const sim::MachineConfig machine = sim::LoadMachineFile(dir / "machine.toml");
  const testing::SimRun run = testing::RunMachine(machine, ReadArgs(dir / "args"));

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
      const simrun::AdapterEnd& end = run.outcome.adapters[index];
      const toml::table* want = v.as_table();
      ASSERT_NE(want, nullptr) << "adapter." << index << " must be a table";
      for (auto&& [field, value] : *want) {
        const std::string_view f = field.str();
        if (f == "flash_sha256") {
          ASSERT_TRUE(end.flash.has_value()) << "adapter " << index << " has no flash part";
          EXPECT_EQ(sim::Sha256Hex(end.contents), value.value<std::string>().value_or("?")) << "adapter " << index;
          continue;
        }
        const auto n = value.value<std::int64_t>();
        ASSERT_TRUE(n.has_value()) << f;
        const sim::FlashCounters& c = end.counters;
        if (f == "pages_programmed") {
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
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Scenario);

}  // namespace
}  // namespace bbflash
