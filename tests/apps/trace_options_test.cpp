// bbflash-sim's trace options: --trace-events keeps the chosen kinds (console
// text among them), --trace-fold folds repeated polls and loses none of them.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli_fixture.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// The kind names `--trace-events help` lists: the first word of each indented line.
std::set<std::string> ListedKinds(const std::string& help) {
  std::set<std::string> listed;
  for (const std::string& line : Lines(help)) {
    const std::vector<std::string> f = Fields(line);
    if (line.rfind("  ", 0) == 0 && !f.empty()) listed.insert(f[0]);
  }
  return listed;
}

using testing::Unquote;

class TraceOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("bbflash-sim-trace-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program on the built-in machine; returns its exit status.
  int Run(const std::string& args, std::string* out = nullptr) {
    using testing::BbflashSim;
    std::string cmd = BbflashSim::Bin();
    cmd += " ";
    cmd += args;
    cmd += " </dev/null >";
    cmd += BbflashSim::Q(dir_ / "stdout");
    cmd += " 2>";
    cmd += BbflashSim::Q(dir_ / "stderr");
    const int raw = std::system(cmd.c_str());
    if (out != nullptr) *out = ReadText(dir_ / "stdout");
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::string TraceArg(const std::string& name) {
    std::string a = "--trace ";
    a += testing::BbflashSim::Q(dir_ / name);
    return a;
  }

  fs::path dir_;
};

TEST_F(TraceOptions, ChosenKindsOnlyAndConsoleLinesSpellOutWhatWasPrinted) {
  std::string out;
  ASSERT_EQ(Run(TraceArg("t") + " --trace-events 'pci-*,console,end'", &out), 0);
  const std::vector<std::string> lines = Lines(ReadText(dir_ / "t"));
  ASSERT_FALSE(lines.empty());
  std::set<std::string> ops;
  std::string printed;
  std::uint64_t last_time = 0;
  for (const std::string& l : lines) {
    const std::vector<std::string> f = Fields(l);
    ASSERT_GE(f.size(), 5u) << l;
    ops.insert(f[1]);
    const std::uint64_t t = std::stoull(f[0]);
    EXPECT_GE(t, last_time) << l;
    last_time = t;
    if (f[1] == "console") {
      const std::string text = Unquote(l);
      EXPECT_EQ(std::to_string(text.size()), f[3]) << l;
      printed += text;
    }
  }
  EXPECT_EQ(ops, (std::set<std::string>{"pci-read", "pci-write", "console", "end"}));
  EXPECT_EQ(printed, out);
  EXPECT_EQ(lines.back().substr(lines.back().find(' ')), " end - - restart");
}

TEST_F(TraceOptions, FoldedPollsCountEveryLineTheyStandFor) {
  // The serial HDCP board: DOS-clock waits, status polls, then key polls until 5 s.
  std::string machine = "--machine '";
  machine += BBFLASH_SOURCE_DIR;
  machine += "/examples/serial_hdcp.toml' ";
  ASSERT_EQ(Run(machine + TraceArg("plain") + " --trace-events 'time,key'"), 0);
  ASSERT_EQ(Run(machine + TraceArg("folded") + " --trace-events 'time,key' --trace-fold"), 0);
  const std::vector<std::string> plain = Lines(ReadText(dir_ / "plain"));
  const std::vector<std::string> folded = Lines(ReadText(dir_ / "folded"));
  ASSERT_LT(folded.size() * 100, plain.size());  // DOS-clock waits and key polls fold

  // Unfolding the folded trace gives back the plain one, but for the times of
  // the lines a fold stands for (only the last is written).
  std::size_t p = 0;
  std::uint64_t folds = 0;
  for (const std::string& l : folded) {
    std::vector<std::string> f = Fields(l);
    std::uint64_t n = 1;
    if (f.size() == 6) {
      ASSERT_EQ(f[5][0], 'x') << l;
      n = std::stoull(f[5].substr(1));
      ASSERT_GE(n, 2u) << l;
      ++folds;
      f.pop_back();
    }
    for (std::uint64_t i = 0; i < n; ++i, ++p) {
      ASSERT_LT(p, plain.size()) << l;
      std::vector<std::string> want = Fields(plain[p]);
      if (i + 1 < n) want[0] = f[0];  // an earlier one of the fold
      EXPECT_EQ(f, want) << "folded: " << l << "\nplain: " << plain[p];
      if (i > 0) {
        EXPECT_EQ(Fields(plain[p])[4], Fields(plain[p - 1])[4]) << "a fold of differing lines at " << l;
      }
    }
  }
  EXPECT_EQ(p, plain.size());
  EXPECT_GT(folds, 50u);
}

// On standard output the trace and the updater's text share one stream: taken
// apart again, the whole trace lines are the trace a file gets, the rest is
// exactly what the updater printed, and each piece of text stands where it
// was printed: right before its own console line.
TEST_F(TraceOptions, TraceOnStandardOutputKeepsItsLinesWholeAndInOrder) {
  const std::string events = " --trace-events 'pci-*,map,unmap,console'";  // kilobytes between prints
  std::string printed, shared;
  ASSERT_EQ(Run(TraceArg("t") + events, &printed), 0);
  ASSERT_EQ(Run("--trace -" + events, &shared), 0);
  const std::vector<std::string> trace = Lines(ReadText(dir_ / "t"));
  ASSERT_GT(trace.size(), 200u);

  std::string rest, piece;
  std::size_t next = 0, pieces = 0;
  for (std::size_t at = 0; at < shared.size();) {
    if (next < trace.size() && shared.compare(at, trace[next].size() + 1, trace[next] + "\n") == 0) {
      if (Fields(trace[next])[1] == "console") {
        EXPECT_EQ(piece, Unquote(trace[next])) << trace[next];
        ++pieces;
      }
      piece.clear();
      at += trace[next].size() + 1;
      ++next;
    } else {
      piece += shared[at];
      rest += shared[at++];
    }
  }
  EXPECT_EQ(next, trace.size());
  EXPECT_EQ(rest, printed);
  EXPECT_GT(pieces, 10u);
}

TEST_F(TraceOptions, BadListsAndOptionsWithoutATraceAreUsageErrors) {
  for (const std::string& args : {TraceArg("t") + " --trace-events bogus", TraceArg("t") + " --trace-events 'pci-*,'",
                                 std::string("--trace-events map"), std::string("--trace-fold")}) {
    std::string out;
    EXPECT_EQ(Run(args, &out), 2) << args;
    EXPECT_EQ(out, "") << args;
  }
}

TEST_F(TraceOptions, HelpListsEveryKindAndEachNameSelectsItsLines) {
  std::string out;
  ASSERT_EQ(Run("--trace-events help", &out), 0);
  const std::set<std::string> listed = ListedKinds(out);
  // Every name the help lists is one --trace-events takes, and picks only its own lines.
  EXPECT_GE(listed.size(), 17u);
  for (const std::string& kind : listed) {
    SCOPED_TRACE(kind);
    std::string ignored;
    ASSERT_EQ(Run(TraceArg("t") + " --trace-events " + kind, &ignored), 0);
    for (const std::string& line : Lines(ReadText(dir_ / "t"))) {
      const std::vector<std::string> f = Fields(line);
      ASSERT_GE(f.size(), 2u) << line;
      EXPECT_EQ(f[1], kind) << line;
    }
  }
  for (const char* must : {"pci-read", "mem-write", "console", "end"}) EXPECT_TRUE(listed.count(must)) << must;
}

// bbflash-sim(1) documents the trace format: its table has one row per kind of
// line, and the kinds it names are exactly the ones the program writes.
TEST_F(TraceOptions, TheManualPageHasARowForEveryKindAndNoOther) {
  std::string out;
  ASSERT_EQ(Run("--trace-events help", &out), 0);
  const std::set<std::string> listed = ListedKinds(out);
  ASSERT_FALSE(listed.empty());

  const std::vector<std::string> page = Lines(ReadText(fs::path(BBFLASH_SOURCE_DIR) / "man" / "bbflash-sim.1"));
  std::set<std::string> rows;
  bool in_section = false, in_table = false, in_rows = false;
  for (const std::string& line : page) {
    if (line.rfind(".SH", 0) == 0) in_section = line == ".SH TRACE FORMAT";
    if (!in_section) continue;
    if (line == ".TS" || line == ".TE") {
      in_table = line == ".TS";
      in_rows = false;
    } else if (in_table && line == "_") {
      in_rows = true;  // the rule under the heading
    } else if (in_rows) {
      // The page writes a hyphen as "\-"; the row's name is what precedes the tab.
      std::string op;
      const std::string cell = line.substr(0, line.find('\t'));
      for (std::size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '-') continue;
        op += cell[i];
      }
      rows.insert(op);
    }
  }
  EXPECT_EQ(rows, listed);
}

}  // namespace
}  // namespace bbflash
