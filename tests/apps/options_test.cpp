// bbflash-sim's options that do not go together: each refused with its own
// words, the first broken rule named when a line breaks several, and the
// combinations the program runs accepted.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bbflash-sim/options.h"

namespace bbflash {
namespace {

// Builds argv as main would receive it: the program name first, then the words, then a terminating
// null that argc does not count. The words are copied into `copy` so that data() yields the
// mutable char* pointers argv needs; both strings outlive the call.
simrun::ParsedOptions Parse(const std::vector<std::string>& words) {
  std::string program = "bbflash-sim";
  std::vector<std::string> copy = words;
  std::vector<char*> argv = {program.data()};
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  return simrun::ParseOptions(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(Options, CombinationsThatDoNotGoTogetherAreRefusedByName) {
  // Shared by several cases below; each case compares the whole message with EXPECT_EQ, so any
  // change in wording breaks them all.
  const char* const Backup = "--backup and --restore take only --machine, --state, --backup-dir and --other-board";
  const char* const Boards =
      "several boards (more than one --machine, or a directory) take only --state, --image, --result, --report and "
      "--jobs";
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Words after "--" still count as options here: "--check-image a.rom -- -f" is refused like any
  // other addition. The --backup/--restore pair with --result names the two-runs rule rather than
  // the Backup rule, which fixes the order in which the rules are checked.
  const std::vector<Case> cases = {
      {{"--check-image", "a.rom", "--result", "-"}, "--check-image takes no other option"},
      {{"--check-image", "a.rom", "--", "-f"}, "--check-image takes no other option"},
      {{"--check-image", "a.rom", "--jobs", "2"}, "--check-image takes no other option"},
      {{"--backup", "--restore", "b.rom"}, "--backup and --restore are two runs: give one"},
      // Two rules broken: the first is the one named.
      {{"--backup", "--restore", "b.rom", "--result", "-"}, "--backup and --restore are two runs: give one"},
      {{"--backup", "--result", "-"}, Backup},
      {{"--restore", "b.rom", "--image", "a.rom"}, Backup},
      {{"--restore", "b.rom", "--strict-exit"}, Backup},
      {{"--backup", "--", "-f"}, Backup},
      {{"--backup-dir", "d"}, "--backup-dir goes with --backup"},
      {{"--restore", "b.rom", "--backup-dir", "d"}, "--backup-dir goes with --backup"},
      {{"--other-board"}, "--other-board goes with --restore"},
      {{"--backup", "--other-board"}, "--other-board goes with --restore"},
      {{"--trace-events", "map"}, "--trace-events and --trace-fold need --trace"},
      {{"--trace-fold"}, "--trace-events and --trace-fold need --trace"},
      {{"--machine", "a.toml", "--machine", "b.toml", "--trace", "-"}, Boards},
      {{"--machine", "a.toml", "--machine", "b.toml", "--expect", "e.toml"}, Boards},
      {{"--jobs", "2", "--backup"}, Boards},
      {{"--report", "r.html", "--apply-record", "bbflash-recovery-01-00"}, Boards},
      {{"--report", "r.html", "--strict-exit"}, Boards},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    const simrun::ParsedOptions p = Parse(c.words);
    // ASSERT so that a missing error stops this case before *p.error is dereferenced.
    ASSERT_TRUE(p.error.has_value());
    EXPECT_EQ(*p.error, c.error);
  }
}

TEST(Options, CombinationsTheProgramRunsAreAccepted) {
  // Each line here uses every option its kind of run allows, the same ones the refusal messages
  // above list.
  const std::vector<std::vector<std::string>> lines = {
      {"--check-image", "a.rom"},
      {"--backup", "--backup-dir", "d", "--machine", "m.toml", "--state", "s"},
      {"--restore", "b.rom", "--other-board", "--state", "s"},
      {"--trace", "-", "--trace-events", "map", "--trace-fold", "--result", "-", "--expect", "e.toml",
       "--strict-exit", "--", "-f"},
      {"--machine", "a.toml", "--machine", "b.toml", "--jobs", "2", "--state", "s", "--image", "a.rom", "--result",
       "r.json", "--report", "r.html", "--", "-f"},
      {"--apply-record", "bbflash-recovery-01-00", "--state", "s"},
  };
  for (const std::vector<std::string>& words : lines) {
    std::string line;
    for (const std::string& w : words) line += w + " ";
    SCOPED_TRACE(line);
    const simrun::ParsedOptions p = Parse(words);
    // value_or("") lets a missing error pass and shows any unexpected message in the failure
    // output.
    EXPECT_EQ(p.error.value_or(""), "");
  }
  // "--trace-events help" lists the kinds before any rule is looked at.
  const simrun::ParsedOptions help = Parse({"--trace-events", "help"});
  EXPECT_EQ(help.error.value_or(""), "");
  EXPECT_TRUE(help.options.trace_events_help);
}

}  // namespace
}  // namespace bbflash
