// bbflash-sim with several boards in one command: every board on a state of
// its own, the table and the --result document in catalogue order, and each
// board ending as the same board run alone would.

#include <sys/resource.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/cli_fixture.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;
using testing::BbflashSim;
using testing::ReadText;
using testing::Result;
using Json = nlohmann::json;

const fs::path Examples = fs::path(BBFLASH_SOURCE_DIR) / "examples";

// The table row of a board: the line that begins with its file.
std::string RowOf(const std::string& table, const std::string& file) {
  std::size_t at = 0;
  while ((at = table.find(file + " ", at)) != std::string::npos) {
    if (at == 0 || table[at - 1] == '\n') return table.substr(at, table.find('\n', at) - at);
    ++at;
  }
  return {};
}

// The five examples and a folder of twins that --backup wrote, in one command:
// each board ends as it does when run alone (outcome, updated adapter's flash,
// exit status), and the table and the JSON say the same row by row.
TEST_F(BbflashSim, ACatalogueEndsEachBoardAsItsOwnRunWould) {
  const fs::path twins = dir_ / "twins";
  fs::create_directories(twins);
  const Result backup = Run("--machine " + Q(Examples / "default.toml") + " --backup --backup-dir " + Q(twins));
  ASSERT_EQ(backup.status, 0) << backup.err;
  const Result cat = Run("--machine " + Q(Examples) + " --machine " + Q(twins) + " --jobs 2 --result " +
                         Q(dir_ / "all.json"));
  const Json doc = Json::parse(ReadText(dir_ / "all.json"));
  const Json& boards = doc.at("boards");

  std::vector<fs::path> files;
  for (const char* e : {"default", "permuted", "serial_hdcp", "stuck_cell", "unprotectable"}) {
    files.push_back(Examples / (std::string(e) + ".toml"));
  }
  std::vector<fs::path> twin_files;
  for (const auto& e : fs::directory_iterator(twins)) {
    if (e.path().extension() == ".toml") twin_files.push_back(e.path());
  }
  ASSERT_FALSE(twin_files.empty()) << "--backup wrote no twin";
  std::sort(twin_files.begin(), twin_files.end());
  files.insert(files.end(), twin_files.begin(), twin_files.end());
  ASSERT_EQ(boards.size(), files.size()) << cat.out;

  bool all_ok = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    const Json& row = boards[i];
    EXPECT_EQ(row.at("file"), files[i].string());
    const Result alone = Run("--machine " + Q(files[i]) + " --strict-exit --result " + Q(dir_ / "one.json"));
    const Json one = Json::parse(ReadText(dir_ / "one.json"));
    EXPECT_EQ(row.at("outcome"), one.at("outcome"));
    EXPECT_EQ(row.at("reason"), one.at("reason"));
    EXPECT_EQ(row.at("ended"), one.at("ended"));
    // The updated adapter's flash at the end, as the lone run left it.
    bool found = false;
    for (const Json& a : one.at("adapters")) {
      char slot[8];
      std::snprintf(slot, sizeof slot, "%02X:%02X", a.at("bus").get<int>(), a.at("device").get<int>());
      if (row.at("adapter") == slot) {
        found = true;
        EXPECT_EQ(row.at("flash_sha256"), a.at("flash_sha256"));
        EXPECT_EQ(row.at("device_id"), a.at("device_id"));
        EXPECT_EQ(row.at("part"), a.at("flash"));
      }
    }
    EXPECT_TRUE(found) << row.dump();
    const bool ok = alone.status == 0;
    EXPECT_EQ(ok, row.at("outcome") == "written" || row.at("outcome") == "already-programmed");
    all_ok = all_ok && ok;
    // The table's row says the same.
    const std::string line = RowOf(cat.out, files[i].string());
    ASSERT_FALSE(line.empty()) << cat.out;
    for (const char* key : {"adapter", "part", "outcome", "image_part_number", "image_sha256"}) {
      EXPECT_NE(line.find(" " + row.at(key).get<std::string>() + " "), std::string::npos) << key << ": " << line;
    }
    EXPECT_NE(line.find(row.at("device_id").get<std::string>() + "/" + row.at("image_device_id").get<std::string>()),
              std::string::npos) << line;
    EXPECT_NE(line.find(row.at("cause").get<std::string>() + ": " + row.at("cause_text").get<std::string>()),
              std::string::npos) << line;
  }
  EXPECT_FALSE(all_ok) << "the examples hold failing boards";
  EXPECT_EQ(cat.status, all_ok ? 0 : 1) << cat.err;
  EXPECT_EQ(doc.at("all_ok"), all_ok);
}

// The boards are independent: one at a time or side by side, the same
// document; under --state DIR each board keeps a directory of its own, which
// the next run starts from.
TEST_F(BbflashSim, ACatalogueRunsItsBoardsApartAndKeepsAStateEach) {
  const std::string boards = "--machine " + Q(Examples / "default.toml") + " --machine " +
                             Q(Examples / "permuted.toml") + " --machine " + Q(Examples / "stuck_cell.toml");
  const Result one = Run(boards + " --jobs 1 --result " + Q(dir_ / "one.json"));
  const Result two = Run(boards + " --jobs 3 --result " + Q(dir_ / "two.json"));
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(ReadText(dir_ / "one.json"), ReadText(dir_ / "two.json"));
  EXPECT_EQ(one.out, two.out);

  const fs::path state = dir_ / "state";
  const Result first = Run(boards + " --state " + Q(state) + " --result " + Q(dir_ / "first.json"));
  EXPECT_EQ(first.status, 1) << first.err;
  for (const char* b : {"default", "permuted", "stuck_cell"}) {
    EXPECT_TRUE(fs::exists(state / b / "adapter-01-00.bin")) << b;
  }
  const Result again = Run(boards + " --state " + Q(state) + " --result " + Q(dir_ / "again.json"));
  const Json doc = Json::parse(ReadText(dir_ / "again.json"));
  EXPECT_EQ(doc.at("boards")[0].at("outcome"), "already-programmed");
  EXPECT_EQ(doc.at("boards")[1].at("outcome"), "already-programmed");
  EXPECT_EQ(doc.at("boards")[2].at("outcome"), "failed");
}

// What a catalogue refuses before any board runs, and the outputs that would
// name one file twice.
TEST_F(BbflashSim, ACatalogueChecksEveryBoardAndOutputFirst) {
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const fs::path bad = Write("bad.toml", "clok = 1\n");
  const std::string two = "--machine " + Q(Examples / "default.toml") + " --machine " + Q(Examples / "permuted.toml");
  struct Case {
    std::string args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"--machine " + Q(empty), "holds no machine file"},
      {two + " --machine " + Q(bad), "clok: unknown key"},
      {two + " --machine " + Q(Examples / "default.toml"), "--machine given twice"},
      {two + " --trace " + Q(dir_ / "t"), "take only --state, --payload, --result"},
      {two + " --expect " + Q(Examples / "serial_hdcp.expect"), "take only"},
      {two + " --jobs 0", "--jobs 0: not a number from 1"},
      {two + " --result " + Q(Examples / "default.toml"), "an output never overwrites an input"},
      {"--result " + Q(dir_ / "X") + " --trace " + Q(dir_ / "." / "X"), "no two outputs may name the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "X"));
}

// A state that cannot be saved (the disk full) leaves the board's files as they
// were: the run failed, and the result says so.
TEST_F(BbflashSim, AStateTheDiskHasNoRoomForIsAFailedRun) {
  const std::string result = (dir_ / "r.json").string();
  const std::string state = (dir_ / "state").string();
  const Result r = RunWithFileLimit({"--machine", (Examples / "default.toml").string(), "--state", state, "--result",
                                     result}, 16 << 10);
  EXPECT_EQ(r.status, 2) << r.err;
  const Json doc = Json::parse(ReadText(result));
  EXPECT_EQ(doc.at("outcome"), "failed") << doc.dump();
  EXPECT_FALSE(fs::exists(fs::path(state) / "adapter-01-00.bin"));
}

}  // namespace
}  // namespace bbflash
