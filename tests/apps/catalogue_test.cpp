// bbflash-sim with several boards in one command: every board on a state of
// its own, the table and the --result document in catalogue order, and each
// board ending as the same board run alone would.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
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

// Console lines with the virtual time each began to be printed, as "   12.345 ms  text" (no line break).
using TimedLines = std::vector<std::string>;

std::string AtMs(std::uint64_t ns) {
  char at[32];
  std::snprintf(at, sizeof at, "%12.3f ms  ", static_cast<double>(ns) / 1e6);
  return at;
}

// From a --trace with console lines: each line of text at the time its first
// piece was printed. Control characters (the bell) are left out.
TimedLines ConsoleLinesOfTrace(const std::string& trace) {
  TimedLines lines;
  std::istringstream in(trace);
  std::string partial;
  std::uint64_t partial_at = 0;
  bool begun = false;  // a character of the line was printed (a bell too)
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::uint64_t at = 0;
    std::string op;
    f >> at >> op;
    if (op != "console") continue;
    for (const char c : testing::Unquote(l)) {
      if (!begun) partial_at = at;
      begun = true;
      if (c == '\n') {
        lines.push_back(AtMs(partial_at) + partial);
        partial.clear();
        begun = false;
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        partial += c;
      }
    }
  }
  if (begun) lines.push_back(AtMs(partial_at) + partial);
  return lines;
}

// From the --report page: board i's console lines, as the page shows them
// (HTML entities undone; a control character shows as '?', left out).
TimedLines ConsoleLinesOfReport(const std::string& html, std::size_t i) {
  const std::string open = "<pre class=\"console\">";
  std::size_t at = 0;
  for (std::size_t k = 0; k <= i; ++k) {
    at = html.find(open, at);
    if (at == std::string::npos) return {};
    at += open.size();
  }
  const std::string body = html.substr(at, html.find("</pre>", at) - at);
  TimedLines lines;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) {
    std::string plain;
    for (std::size_t j = 0; j < l.size(); ++j) {
      bool undone = false;
      for (const auto& [entity, c] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'},
                                       {"&#39;", '\''}}) {
        if (l.compare(j, std::strlen(entity), entity) == 0) {
          plain += c;
          j += std::strlen(entity) - 1;
          undone = true;
          break;
        }
      }
      if (!undone && l[j] != '?') plain += l[j];
    }
    lines.push_back(plain);
  }
  return lines;
}

// The five examples and a folder of twins that --backup wrote, in one command:
// each board ends as it does when run alone (outcome, updated adapter's flash,
// exit status), and the table and the JSON say the same row by row. The
// report shows each board's console lines at the virtual time each was
// printed in the board's own run (its --trace), not at the end of the run,
// with the boards run side by side (--jobs 2).
TEST_F(BbflashSim, ACatalogueEndsEachBoardAsItsOwnRunWould) {
  const fs::path twins = dir_ / "twins";
  fs::create_directories(twins);
  const Result backup = Run("--machine " + Q(Examples / "default.toml") + " --backup --backup-dir " + Q(twins));
  ASSERT_EQ(backup.status, 0) << backup.err;
  const Result cat = Run("--machine " + Q(Examples) + " --machine " + Q(twins) + " --jobs 2 --result " +
                         Q(dir_ / "all.json") + " --report " + Q(dir_ / "all.html"));
  const Json doc = Json::parse(ReadText(dir_ / "all.json"));
  const std::string report = ReadText(dir_ / "all.html");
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
    const Result alone = Run("--machine " + Q(files[i]) + " --strict-exit --result " + Q(dir_ / "one.json") +
                             " --trace " + Q(dir_ / "one.trace") + " --trace-events console");
    const Json one = Json::parse(ReadText(dir_ / "one.json"));
    const TimedLines printed = ConsoleLinesOfTrace(ReadText(dir_ / "one.trace"));
    ASSERT_GT(printed.size(), 5u);
    EXPECT_EQ(ConsoleLinesOfReport(report, i), printed);
    EXPECT_NE(printed.front().substr(0, 16), printed.back().substr(0, 16)) << "every line at one time";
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
      std::string cell = " ";
      cell += row.at(key).get<std::string>();
      cell += ' ';
      EXPECT_NE(line.find(cell), std::string::npos) << key << ": " << line;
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
      {two + " --trace " + Q(dir_ / "t"), "take only --state, --image, --result"},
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
  EXPECT_EQ(doc.at("cause"), "state-not-saved") << doc.dump();
  EXPECT_FALSE(fs::exists(fs::path(state) / "adapter-01-00.bin"));
}

}  // namespace
}  // namespace bbflash

namespace bbflash {
namespace {

// Every cause on a board that produces it: the keyword and sentence in the
// --result document, the end line naming outcome and cause, and the same
// row when the boards run together (those the updater's arguments allow).
TEST_F(BbflashSim, EveryCauseComesFromABoardThatProducesIt) {
  const fs::path cases = fs::path(BBFLASH_SOURCE_DIR) / "tests" / "scenarios" / "cases";
  std::string hung_text = ReadText(Examples / "default.toml");
  const std::size_t limit = hung_text.find("max_virtual_s = 600");
  ASSERT_NE(limit, std::string::npos);
  hung_text.replace(limit, 19, "max_virtual_s = 20 ");
  const fs::path hung = Write("hung.toml", hung_text);
  fs::copy_file(Examples / "older_bios.rom", dir_ / "older_bios.rom");
  struct Case {
    fs::path machine;
    std::string args;
    const char* outcome;
    const char* cause;
    const char* says;  // a piece of the sentence
  };
  const std::vector<Case> table = {
      {Examples / "default.toml", "", "written", "written", "written and verified"},
      {cases / "par-already-programmed" / "machine.toml", "", "already-programmed", "already-programmed",
       "nothing was written"},
      {Examples / "serial_hdcp.toml", "", "written", "image-for-other-chip",
       "built for device 0x0501 and the board at 01 00 is a 0x0531"},
      {cases / "par-byte-protected" / "machine.toml", "-f", "failed", "write-protected", "The ROM is unchanged."},
      {Examples / "stuck_cell.toml", "", "failed", "half-written", "bytes differ from what it held before"},
      {cases / "ser-write-error" / "machine.toml", "-f", "failed", "half-written", "the first at part address"},
      {Examples / "unprotectable.toml", "", "failed", "unlocked", "write protection cannot be turned on"},
      {cases / "par-erase-timeout" / "machine.toml", "", "failed", "record-kept", "run again to mend"},
      {cases / "par-part-too-small" / "machine.toml", "", "refused", "part-too-small",
       "(AT29C256, 32768 bytes) is too small for the image"},
      {cases / "run-not-owner" / "machine.toml", "", "refused", "other-vendor", "-f writes it all the same"},
      {cases / "par-unknown-part" / "machine.toml", "", "refused", "part-not-identified", "not identified"},
      {cases / "par-flash-not-detected" / "machine.toml", "", "not-found", "part-not-identified",
       "No flash part answered"},
      {cases / "par-qv20-refused" / "machine.toml", "", "refused", "inverted-rom", "inverted image"},
      {cases / "ser-rom-mapping-error" / "machine.toml", "", "refused", "no-access", "Rom mapping error"},
      {cases / "no-adapter" / "machine.toml", "", "refused", "no-adapter", "no adapter"},
      {cases / "dos-box" / "machine.toml", "", "refused", "not-in-dos", "plain DOS"},
      {cases / "ser-erase-hang-c7" / "machine.toml", "", "failed", "rom-unchanged", "before the part changed"},
      {cases / "power-cut-serial-hdcp-erase" / "machine.toml", "", "interrupted", "power-loss-record-kept",
       "is kept: run again to mend the board"},
      {cases / "par-power-loss" / "machine.toml", "", "interrupted", "power-loss", "no record kept"},
      {hung, "", "interrupted", "hang", "limit of virtual time"},
  };
  std::string together;
  std::vector<const Case*> in_catalogue;
  for (const Case& c : table) {
    SCOPED_TRACE(c.machine.string() + " " + c.args);
    fs::remove(dir_ / "r.json");
    const Result r = Run("--machine " + Q(c.machine) + " --result " + Q(dir_ / "r.json") +
                         (c.args.empty() ? "" : " -- " + c.args));
    const Json doc = Json::parse(ReadText(dir_ / "r.json"));
    EXPECT_EQ(doc.at("outcome"), c.outcome);
    EXPECT_EQ(doc.at("cause"), c.cause);
    const std::string sentence = doc.at("cause_text");
    EXPECT_NE(sentence.find(c.says), std::string::npos) << sentence;
    EXPECT_NE(r.err.find(std::string("; outcome ") + c.outcome + ", cause " + c.cause + ": " + sentence + "\n"),
              std::string::npos) << r.err;
    if (c.args.empty()) {
      together += " --machine " + Q(c.machine);
      in_catalogue.push_back(&c);
    }
  }
  const Result all = Run(together + " --result " + Q(dir_ / "all.json"));
  EXPECT_EQ(all.status, 1);
  const Json boards = Json::parse(ReadText(dir_ / "all.json")).at("boards");
  ASSERT_EQ(boards.size(), in_catalogue.size());
  for (std::size_t i = 0; i < boards.size(); ++i) {
    EXPECT_EQ(boards[i].at("cause"), in_catalogue[i]->cause) << in_catalogue[i]->machine;
    EXPECT_EQ(boards[i].at("outcome"), in_catalogue[i]->outcome) << in_catalogue[i]->machine;
  }
}

}  // namespace
}  // namespace bbflash

namespace bbflash {
namespace {

// The report's windows at risk against the run itself: the run is the same
// up to any instant, so a run cut at a time the trace of the same run passes
// through leaves the part as it stood then. Where the report says the board's
// own bytes (past the first 64 KB of this 0x0510 board's 128 KB part) were at
// risk, a cut there leaves them changed or being erased (not as they were);
// elsewhere a cut leaves them as they were.
TEST_F(BbflashSim, TheReportsWindowsAtRiskAreWhereACutLosesTheBoardsOwnBytes) {
  const fs::path cases = fs::path(BBFLASH_SOURCE_DIR) / "tests" / "scenarios" / "cases";
  const fs::path rom = cases / ".." / "roms" / "older_bios_128k.bin";
  const std::string board = "key_at_ms = 0\n[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x0510\n"
                            "subsystem = 0x00014244\nstrap = 11\nflash = \"M25P10\"\ncontents = \"" +
                            fs::absolute(rom).lexically_normal().string() + "\"\n";
  const fs::path machine = Write("board.toml", board);
  ASSERT_EQ(Run("--machine " + Q(machine) + " --report " + Q(dir_ / "r.html")).status, 0);
  const std::string html = ReadText(dir_ / "r.html");
  std::vector<std::pair<double, double>> windows;  // ms
  const std::string key = "data-start-ns=\"";
  for (std::size_t at = html.find(key); at != std::string::npos; at = html.find(key, at + 1)) {
    const double start = std::stod(html.substr(at + key.size())) / 1e6;
    const std::size_t e = html.find("data-end-ns=\"", at);
    windows.emplace_back(start, std::stod(html.substr(e + 13)) / 1e6);
  }
  ASSERT_FALSE(windows.empty()) << "the serial erase puts this board's own bytes at risk";

  // Instants from the trace of the same run, spread over it.
  ASSERT_EQ(Run("--machine " + Q(machine) + " --trace " + Q(dir_ / "t") + " --trace-events wait-ms,clock-ms,end")
                .status, 0);
  std::vector<double> trace_ms;
  {
    std::istringstream lines(ReadText(dir_ / "t"));
    for (std::string line; std::getline(lines, line);) trace_ms.push_back(std::stod(line) / 1e6);
  }
  ASSERT_GT(trace_ms.size(), 20u);
  const std::string original = ReadText(rom);
  const auto own = [](const std::string& part) { return part.substr(0x10000); };
  int inside = 0;
  int outside = 0;
  for (int k = 1; k < 24; ++k) {
    const double target = trace_ms.back() * k / 24;
    const double t = *std::lower_bound(trace_ms.begin(), trace_ms.end(), target);
    const auto ms = static_cast<long>(t) + 1;  // the cut comes at a whole millisecond
    bool near_edge = false;
    bool in_window = false;
    for (const auto& [a, b] : windows) {
      near_edge = near_edge || std::abs(ms - a) < 20 || std::abs(ms - b) < 20;
      in_window = in_window || (ms > a && ms < b);
    }
    if (near_edge) continue;
    const fs::path cut = Write("cut.toml", "power_loss_at_ms = " + std::to_string(ms) + "\n" + board);
    const fs::path state = dir_ / ("state-" + std::to_string(k));
    Run("--machine " + Q(cut) + " --state " + Q(state));
    const std::string part = ReadText(state / "adapter-01-00.bin");
    ASSERT_EQ(part.size(), 0x20000u);
    std::string expected_own = original.size() >= 0x20000 ? own(original.substr(0, 0x20000)) : std::string();
    if (expected_own.empty()) expected_own = own(original + std::string(0x20000 - original.size(), '\xFF'));
    const bool lost = own(part) != expected_own;
    EXPECT_EQ(lost, in_window) << "a cut at " << ms << " ms";
    (in_window ? inside : outside)++;
  }
  EXPECT_GT(inside, 2) << "instants inside the windows";
  EXPECT_GT(outside, 2) << "instants outside them";
}

}  // namespace
}  // namespace bbflash
