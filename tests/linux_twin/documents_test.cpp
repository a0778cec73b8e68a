// bbflash's documents for scripts, on the simulated PC: --result, --list
// --json and the history (history.jsonl, --history --json), each validated
// against its schema in docs/schemas, with what they say checked against the
// flash itself; and the history line a cut run leaves.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bbflash-sim/runner.h"
#include "common/sha256.h"
#include "image/payload.h"
#include "linux_twin/boards.h"
#include "linux_twin/cuts.h"
#include "linux_twin/twin.h"
#include "sim/board_wiring.h"
#include "sim/display_adapter.h"
#include "support/json_schema.h"

namespace bbflash::twin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using testing::JsonSchema;

// The schema file is looked up by name under the directory in BBFLASH_SCHEMA_DIR.
JsonSchema Schema(const std::string& name) { return JsonSchema::FromFile(std::string(BBFLASH_SCHEMA_DIR) + "/" + name); }

// Reads the whole file in binary mode; a missing file gives an empty string, which json::parse
// rejects by throwing.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each line gets its own newline, so an empty problem list gives "" and the EXPECT_EQ against ""
// passes.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Adapter 0's window once the carried image is written over `before`.
Bytes WithImage(const Bytes& before, std::uint32_t write_length) {
  const auto img = image::PayloadImage();
  // Only [0, write_length) is overwritten, with image bytes and then 0xFF past the image's end;
  // bytes from write_length on keep their old values. before must hold at least write_length
  // bytes.
  Bytes want = before;
  for (std::uint32_t i = 0; i < write_length; ++i) want[i] = i < img.size() ? img[i] : std::uint8_t{0xFF};
  return want;
}

// The lines of history.jsonl, each parsed.
std::vector<json> HistoryLines(const TwinRoot& root) {
  std::vector<json> lines;
  // Every line of the file must be JSON, including a blank one, or json::parse throws.
  std::istringstream in(FileText(root.At(std::string(BackupDir) + "/history.jsonl")));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// A path inside the twin root; each case creates its directory before the run.
constexpr const char* ResultPath = "/out/result.json";

TEST(LinuxTwinDocuments, TheResultFitsItsSchemaAndSaysWhatTheFlashHolds) {
  const JsonSchema schema = Schema("result.schema.json");
  struct Case {
    const char* name;
    const char* board;
    // The case's expected exit status and result outcome follow in status and outcome.
    bool stuck;        // a cell of the part never changes: the verify fails
    bool twice;        // the result of a second run
    Args args;
    int status;
    const char* outcome;
  };
  // The refused case builds its arguments without UpdateArgs, expects exit status 2 and a reason
  // naming a terminal, and lists no adapters.
  const Case cases[] = {
      {"written", "PageWrite", false, false, UpdateArgs({"--result", ResultPath}), 0, "written"},
      {"written, serial", "SerialOpcodeHdcp", false, false, UpdateArgs({"--result", ResultPath}), 0, "written"},
      {"already programmed", "PageWrite", false, true, UpdateArgs({"--result", ResultPath}), 0, "already-programmed"},
      {"failed", "PageWrite", true, false, UpdateArgs({"--result", ResultPath}), 1, "failed"},
      {"refused before the hardware", "PageWrite", false, false, {"--backup-dir", BackupDir, "--result", ResultPath},
       2, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Board& board = BoardNamed(c.board);
    sim::MachineConfig config = ConfigOf(board);
    // The stuck cell: the first byte past the header the image changes.
    std::uint32_t stuck_at = 0;
    if (c.stuck) {
      // A plain machine only to read the unwritten window; the machine with the fault is built
      // after it.
      sim::Machine plain(config);
      const Bytes was = WindowView(plain, 0);
      const auto img = image::PayloadImage();
      // Scans up from 0x40; if the image matches the window up to its end, stuck_at stops at
      // img.size().
      for (stuck_at = 0x40; stuck_at < img.size() && img[stuck_at] == was[stuck_at]; ++stuck_at) {
      }
      // That byte's bits under mask 0xFF never change, so the verify after the write finds it
      // differs.
      config.adapters[0].faults.flash.stuck.push_back({stuck_at, 0xFF});
    }
    sim::Machine machine(config);
    TwinRoot root;
    std::filesystem::create_directories(root.At("/out"));
    // In the already-programmed case a first run writes the image, so before is the written
    // window.
    if (c.twice) (void)RunTwin(machine, root, UpdateArgs());
    const Bytes before = WindowView(machine, 0);
    const TwinRun run = RunTwin(machine, root, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // The file is parsed for every case, failed and refused included, so each outcome must write
    // it.
    const json doc = json::parse(FileText(root.At(ResultPath)));
    EXPECT_EQ(Joined(schema.Problems(doc)), "") << doc.dump();
    EXPECT_EQ(doc["outcome"], c.outcome);
    EXPECT_EQ(doc["exit_status"], c.status);
    // A refused run names no adapter, so the per-adapter checks are skipped.
    if (std::string(c.outcome) == "refused") {
      EXPECT_TRUE(doc["adapters"].empty());
      EXPECT_NE(doc["reason"].get<std::string>().find("not a terminal"), std::string::npos) << doc["reason"];
      continue;
    }
    ASSERT_FALSE(doc["adapters"].empty());
    const json& a = doc["adapters"][0];
    EXPECT_EQ(a["flash_sha256_before"], common::Sha256Hex(before));
    const Bytes after = WindowView(machine, 0);
    EXPECT_EQ(a["flash_sha256"], common::Sha256Hex(after));
    if (std::string(c.outcome) == "written") {
      EXPECT_TRUE(after == WithImage(before, board.write_length)) << "the image is not what the part holds";
    }
    // The updater's own verdict, as bbflash-sim reports it on the same machine.
    sim::Machine same(config);
    if (c.twice) (void)RunSimulated(same);
    const json sim_doc = json::parse(simrun::ResultJson(RunSimulated(same).outcome));
    EXPECT_EQ(doc["outcome"], sim_doc["outcome"]);
    EXPECT_EQ(doc["reason"], sim_doc["reason"]);
    EXPECT_EQ(doc["first_difference"], sim_doc["first_difference"]);
    if (c.stuck) {
      EXPECT_NE(doc["reason"].get<std::string>().find("Write Error"), std::string::npos) << doc["reason"];
    }
    if (std::string(c.outcome) == "already-programmed") {
      EXPECT_EQ(a["flash_sha256"], a["flash_sha256_before"]);
    }
    // Adapter 0 sits on bus 1 in these boards.
    EXPECT_EQ(a["slot"], "0000:01:00.0");
    ASSERT_TRUE(a["backup"].is_string());
    EXPECT_TRUE(std::filesystem::exists(root.At(a["backup"].get<std::string>()))) << a["backup"];
    EXPECT_EQ(doc["image"]["sha256"], common::Sha256Hex(image::PayloadImage()));
  }
  // bbflash-sim's document for a run on the same board is of the same schema.
  sim::Machine same(ConfigOf(BoardNamed("PageWrite")));
  const SimulatedRun sim = RunSimulated(same);
  const json sim_doc = json::parse(simrun::ResultJson(sim.outcome));
  EXPECT_EQ(Joined(schema.Problems(sim_doc)), "") << sim_doc.dump();
}

TEST(LinuxTwinDocuments, TheJsonListingFitsItsSchemaAndNamesEachAdapter) {
  const JsonSchema schema = Schema("list.schema.json");
  struct Case {
    const char* name;
    KernelView view;
    bool possible;
  };
  // Adapter 0's function has a driver in this kernel view, so update_possible must be false.
  KernelView driven;
  driven.drivers["0000:01:00.0"] = "zarvofb";
  const Case cases[] = {{"free", {}, true}, {"a driver bound", driven, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine(ConfigOf(BoardNamed("TwoAdapters")));
    const MachineSnapshot before = Snapshot(machine);
    TwinRoot root;
    const TwinRun run = RunTwin(machine, root, {"--list", "--json"}, c.view);
    EXPECT_EQ(run.status, 0) << run.err;
    const json doc = json::parse(run.out);
    EXPECT_EQ(Joined(schema.Problems(doc)), "") << run.out;
    ASSERT_EQ(doc["adapters"].size(), 2u) << run.out;
    EXPECT_EQ(doc["adapters"][0]["device_id"], "0x0501");
    EXPECT_EQ(doc["adapters"][0]["rom"], "parallel");
    EXPECT_EQ(doc["adapters"][0]["part"], nullptr);  // naming it would take identification commands
    EXPECT_EQ(doc["adapters"][1]["device_id"], "0x0534");
    EXPECT_EQ(doc["adapters"][1]["slot"], "0000:02:00.0");
    EXPECT_EQ(doc["adapters"][1]["rom"], "serial");
    EXPECT_EQ(doc["update_possible"], c.possible);
    // functions[0] is adapter 0's function: its driver is null when free and the bound driver's
    // name otherwise.
    EXPECT_EQ(doc["functions"][0]["driver"], c.possible ? json(nullptr) : json("zarvofb"));
    EXPECT_EQ(Difference(before, Snapshot(machine)), "") << "the listing changed the machine";
  }
  // Usage: --json goes with --list or --history only.
  EXPECT_THROW((void)RunTwin(*std::make_unique<sim::Machine>(ConfigOf(BoardNamed("PageWrite"))), TwinRoot(),
                             UpdateArgs({"--json"})),
               std::invalid_argument);
}

TEST(LinuxTwinDocuments, TheHistoryKeepsALinePerRunAndFitsItsSchema) {
  const JsonSchema schema = Schema("history.schema.json");
  // The items schema of the runs array, so each history.jsonl line is checked on its own.
  const JsonSchema line_schema(schema.schema()["properties"]["runs"]["items"]);
  const Board& board = BoardNamed("PageWrite");
  sim::Machine machine(ConfigOf(board));
  TwinRoot root;
  std::filesystem::create_directories(root.At("/etc"));
  // A fixed machine-id, so the pc field of each history line can be checked exactly.
  std::ofstream(root.At("/etc/machine-id")) << "0123456789abcdef0123456789abcdef\n";
  const Bytes before = WindowView(machine, 0);
  // The first run writes the image, the second finds it already there.
  const TwinRun first = RunTwin(machine, root, UpdateArgs());
  ASSERT_EQ(first.status, 0) << first.err;
  const TwinRun second = RunTwin(machine, root, UpdateArgs());
  ASSERT_EQ(second.status, 0) << second.err;

  const std::vector<json> lines = HistoryLines(root);
  ASSERT_EQ(lines.size(), 2u);
  for (const json& l : lines) EXPECT_EQ(Joined(line_schema.Problems(l)), "") << l.dump();
  EXPECT_EQ(lines[0]["outcome"], "written");
  EXPECT_EQ(lines[0]["pc"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(lines[0]["slot"], "0000:01:00.0");
  EXPECT_EQ(lines[0]["part"], "AT29C010A");
  EXPECT_EQ(lines[0]["bios_before"], "907-0501-0105");
  EXPECT_EQ(lines[0]["bios_after"], "907-0501-0210");
  EXPECT_EQ(lines[0]["sha256_before"], common::Sha256Hex(before));
  EXPECT_EQ(lines[0]["sha256_after"], common::Sha256Hex(WithImage(before, board.write_length)));
  EXPECT_EQ(lines[1]["outcome"], "already-programmed");
  // The second run starts from the flash the first left.
  EXPECT_EQ(lines[1]["sha256_before"], lines[0]["sha256_after"]);
  // Each run keeps a backup of its own.
  EXPECT_NE(lines[0]["backup"], lines[1]["backup"]);

  // --history --json: the same lines in one document; --history: a table.
  const TwinRun as_json = RunTwin(machine, root, {"--history", "--json", "--backup-dir", BackupDir});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  const json doc = json::parse(as_json.out);
  EXPECT_EQ(Joined(schema.Problems(doc)), "") << as_json.out;
  ASSERT_EQ(doc["runs"].size(), 2u);
  EXPECT_EQ(doc["runs"][1], lines[1]);
  const TwinRun table = RunTwin(machine, root, {"--history", "--backup-dir", BackupDir});
  EXPECT_EQ(table.status, 0) << table.err;
  // rfind at position 0 checks that the table starts with the TIME header.
  EXPECT_EQ(table.out.rfind("TIME ", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("0000:01:00.0  0x0501  update   AT29C010A     907-0501-0105   907-0501-0210   written"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("already-programmed"), std::string::npos) << table.out;
  // No call of the --history run may name a /sys/ path.
  EXPECT_EQ(as_json.calls.end(), std::find_if(as_json.calls.begin(), as_json.calls.end(), [](const OsCall& c) {
              return c.what.find("/sys/") != std::string::npos;
            })) << "--history looked at the hardware";
}

// A run cut by a power loss while it writes the part leaves its history line,
// saying it was cut; the next run adds its own after it.
TEST(LinuxTwinDocuments, ACutRunLeavesAHistoryLineThatSaysSo) {
  const Board& board = BoardNamed("PageWrite");
  // Write times of an uncut run; the middle one, e.g. index 3 of 7, falls inside the writing.
  const std::vector<sim::Nanos> writes = ActivityTimes(board);
  ASSERT_FALSE(writes.empty());
  sim::MachineConfig config = ConfigOf(board);
  config.power_loss_at = writes[writes.size() / 2];
  sim::Machine machine(config);
  TwinRoot root;
  // Forked, so nothing of bbflash runs after the cut and the history holds only what was written
  // before it.
  const TwinRun cut = RunForked(machine, root, UpdateArgs());
  ASSERT_TRUE(cut.power_lost);
  std::vector<json> lines = HistoryLines(root);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "interrupted");
  // A cut run has no end state, so sha256_after and exit_status are null.
  EXPECT_EQ(lines[0]["sha256_after"], nullptr);
  EXPECT_EQ(lines[0]["exit_status"], nullptr);

  // Built anew from ConfigOf, so it lacks the power_loss_at set on config.
  sim::MachineConfig again_config = ConfigOf(board);
  std::unique_ptr<sim::Machine> again = PoweredUpAgain(again_config, machine);
  const TwinRun next = RunTwin(*again, root, UpdateArgs());
  EXPECT_EQ(next.status, 0) << next.err;
  lines = HistoryLines(root);
  ASSERT_EQ(lines.size(), 2u);
  // The interrupted line stays first, and the next run's line follows it.
  EXPECT_EQ(lines[0]["outcome"], "interrupted");
  EXPECT_NE(lines[1]["outcome"], "interrupted");
}

}  // namespace
}  // namespace bbflash::twin
