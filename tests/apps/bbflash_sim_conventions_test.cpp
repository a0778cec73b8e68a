// bbflash-sim's conventions as a command-line tool: options, help and version,
// paths checked before the run, the state and result written however the run
// ends, the outcome a script can trust, and the vendor's image workflow.

#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli_fixture.h"
#include "image/payload.h"
#include "common/sha256.h"
#include "support/demo_payload.h"

namespace bbflash {
namespace {

namespace fs = std::filesystem;
using testing::BbflashSim;
using testing::ReadText;
using testing::Result;

constexpr const char* Owned = R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0501
subsystem = 0x00014244
strap = 4
flash = "AT29C010A"
)";

constexpr const char* SerialOwned = R"(
[[adapter]]
bus = 1
device = 0
device_id = 0x0534
subsystem = 0x00014244
strap = 11
flash = "M25P10"
)";

std::string Field(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const auto at = json.find(k);
  if (at == std::string::npos) return "(absent)";
  const auto from = at + k.size();
  const auto to = json.find_first_of(",}", json[from] == '"' ? json.find('"', from + 1) : from);
  return json.substr(from, to - from);
}

TEST_F(BbflashSim, OptionsTakeTheirValueEitherWayAndDashMeansStandardOutput) {
  const fs::path m = Write("m.toml", std::string("privilege = 3\n") + Owned);
  for (const std::string& args : {"--machine " + Q(m) + " --result -", "--machine=" + Q(m) + " --result=-",
                                  "-m " + Q(m) + " -r -", "-m" + Q(m) + " -r-"}) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 1) << args << r.err;
    EXPECT_EQ(r.out.rfind("\nPlease reboot to DOS and run again.\n{\"ended\": \"exit\"", 0), 0u) << args << r.out;
    EXPECT_FALSE(fs::exists("-")) << args;
  }
  const Result t = Run("--machine " + Q(m) + " --trace=-");
  EXPECT_NE(t.out.find(" end - - exit\n"), std::string::npos) << t.out;
  // The trace's own options go through the same parser.
  const Result only_end = Run("--machine=" + Q(m) + " --trace - --trace-events=end,key");
  EXPECT_EQ(only_end.status, 1) << only_end.err;
  const std::string after = only_end.out.substr(only_end.out.find("run again.\n") + 11);
  EXPECT_EQ(after.substr(after.find(' ')), " end - - exit\n") << only_end.out;  // one line: no PCI, no map
  struct Bad {
    std::string args;
    const char* err;
  };
  const std::vector<Bad> bad = {
      {"--machine " + Q(m) + " --trace-events=end", "--trace-events and --trace-fold need --trace"},
      {"--machine " + Q(m) + " --trace=- --trace-events=bogus", "--trace-events: bogus names no kind of trace line"},
      {"--machine=" + Q(m) + " --machine=" + Q(m), "--machine given twice"},
      {"--check-image=" + Q(m) + " --strict-exit", "--check-image takes no other option"},
      // After --, only the updater's own -f: a word it would pass over is said, not dropped.
      {"--machine " + Q(m) + " -- -f --result x", "unexpected argument --result after -- (the updater takes only -f)"},
      {"--machine " + Q(m) + " -- --force", "unexpected argument --force after --"},
      {"--machine " + Q(m) + " -- -F", "unexpected argument -F after --"},
      // Long options are written in full, as bbflash takes them.
      {"--mach " + Q(m), "unknown option --mach (did you mean --machine?)"},
      {"--machine " + Q(m) + " --strict", "unknown option --strict (did you mean --strict-exit?)"},
      {"--machine " + Q(m) + " --resu=x", "unknown option --resu (did you mean --result?)"},
      {"--machine " + Q(m) + " --res=x", "unknown option --res "},  // two options begin so
      {"--machine " + Q(m) + " --image " + Q(m) + " --payload " + Q(m), "--image given twice"},
  };
  for (const Bad& b : bad) {
    const Result r = Run(b.args);
    EXPECT_FALSE(fs::exists("x")) << b.args;
    EXPECT_EQ(r.status, 2) << b.args;
    EXPECT_EQ(r.out, "") << b.args;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << b.args << "\n" << r.err;
  }
}

TEST_F(BbflashSim, HelpListsEveryOptionOnStandardOutputAndVersionNamesTheCarriedImage) {
  const Result h = Run("--help");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  for (const char* opt : {"--machine", "--state", "--payload", "--result", "--trace", "--expect", "--strict-exit",
                          "--check-image", "--help", "--version"}) {
    EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
  }
  EXPECT_EQ(Run("-h").out, h.out);

  const Result v = Run("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind(std::string("bbflash-sim ") + BBFLASH_PROJECT_VERSION + "\n", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("part number: 907-"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("SHA-256: " + common::Sha256Hex(image::PayloadImage()) + "\n"), std::string::npos) << v.out;
}

// Every path is judged before anything runs: nothing on standard output, no
// state written, status 2, and the message names the path and what is wrong.
TEST_F(BbflashSim, HostilePathsAreRefusedBeforeTheRun) {
  const fs::path m = Write("m.toml", Owned);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  const fs::path file = Write("plain", "x");
  const fs::path state = dir_ / "state";
  const std::string run = "--machine " + Q(m) + " --state " + Q(state) + " ";
  struct Case {
    std::string args;
    const char* err;
  };
  const std::vector<Case> cases = {
      // A directory is a catalogue of boards, which take no --strict-exit.
      {"--machine " + Q(dir_), "take only --state, --image, --result"},
      {"--machine .", "take only --state, --image, --result"},
      {"--machine /dev/zero", "is a character device"},
      {"--machine " + Q(dir_ / "fifo"), "is a FIFO"},
      {"--machine " + Q(dir_ / "dangling"), "is a dangling symbolic link"},
      {"--machine ''", "the path is empty"},
      {run + "--payload /dev/zero", "is a character device"},
      {run + "--payload " + Q(dir_ / "fifo"), "is a FIFO"},
      {run + "--payload " + Q(dir_), "is a directory"},
      {run + "--expect /dev/zero", "is a character device"},
      {run + "--expect " + Q(dir_ / "fifo"), "is a FIFO"},
      {"--machine " + Q(m) + " --state " + Q(file), "is not a directory"},
      {"--machine " + Q(m) + " --state ''", "the path is empty"},
      {"--machine " + Q(m) + " --state " + Q(dir_ / "dangling"), "is a dangling symbolic link"},
      {"--machine " + Q(m) + " --state " + Q(dir_ / "absent" / "state"), "cannot be created"},
      {run + "--result " + Q(dir_), "is a directory"},
      {run + "--result ''", "the path is empty"},
      {run + "--result /dev/null", "is a device"},
      {run + "--result " + Q(dir_ / "absent" / "r.json"), "cannot be created"},
      {run + "--result " + Q(dir_ / "dangling"), "is a dangling symbolic link"},
      {run + "--trace " + Q(dir_ / "fifo"), "is a FIFO"},
  };
  for (const Case& c : cases) {
    const Result r = Run("--strict-exit " + c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(state)) << c.args << ": the run went ahead";
  }
  // A state file that is not a regular file is refused too.
  fs::create_directories(state / "adapter-01-00.bin");
  const Result r = Run(run);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("adapter-01-00.bin: is a directory"), std::string::npos) << r.err;
}

// A reader that stops early (| head -1) and a Ctrl-C both end the run with
// the state and the result written.
TEST_F(BbflashSim, StateAndResultAreWrittenWhenTheOutputClosesOrASignalComes) {
  const fs::path m = Write("m.toml", Owned);
  const fs::path state = dir_ / "state";
  const fs::path result = dir_ / "r.json";
  const std::string args = " --machine " + Q(m) + " --state " + Q(state) + " --result " + Q(result);
  const fs::path status_file = dir_ / "status";
  ASSERT_EQ(Shell("{ " + Bin() + args + " -- -f </dev/null 2>/dev/null; echo $? >" + Q(status_file) +
                  "; } | head -c 1 >/dev/null"),
            0);
  EXPECT_EQ(ReadText(status_file), "0\n");
  EXPECT_EQ(Field(ReadText(result), "outcome"), "\"written\"");
  const std::string written = ReadText(state / "adapter-01-00.bin");
  EXPECT_EQ(written.substr(0, 16), std::string(reinterpret_cast<const char*>(image::PayloadImage().data()), 16));

  // A machine whose restart returns, whose key never comes and whose limit is
  // far away: the run goes on for far longer than the signal takes to arrive,
  // however busy the computer running it. The trace shows the run has started.
  fs::remove_all(state);
  fs::remove(result);
  const fs::path slow = Write("slow.toml", std::string("max_virtual_s = 1000000\nrestart = \"returns\"\n") + Owned);
  const fs::path trace = dir_ / "trace";
  const int status = Shell("(" + Bin() + " --machine " + Q(slow) + " --state " + Q(state) + " --result " + Q(result) +
                           " --trace " + Q(trace) + " </dev/null >/dev/null 2>&1 & p=$!; " +
                           "while [ ! -s " + Q(trace) + " ]; do sleep 0.05; done; kill -INT $p; wait $p)");
  EXPECT_EQ(status, 130);
  const std::string json = ReadText(result);
  EXPECT_EQ(Field(json, "ended"), "\"interrupted\"") << json;
  EXPECT_TRUE(fs::exists(state / "adapter-01-00.bin"));
}

// The result goes in through a new file renamed over the old one: a link at
// its path is replaced, never written through, and no temporary file stays.
TEST_F(BbflashSim, TheResultReplacesALinkAtItsPathWithoutFollowingIt) {
  const fs::path m = Write("m.toml", Owned);
  const fs::path target = Write("target", "precious");
  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  fs::create_symlink(target, out / "r.json");
  const Result r = Run("--machine " + Q(m) + " --result " + Q(out / "r.json") + " -- -f");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadText(target), "precious");
  EXPECT_FALSE(fs::is_symlink(out / "r.json"));
  EXPECT_EQ(Field(ReadText(out / "r.json"), "outcome"), "\"written\"");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"r.json"});
}

// Started with one of its standard descriptors closed, the program opens no
// file on that number: the trace holds trace lines only, and the run, its
// state and its result are those of a normal run.
TEST_F(BbflashSim, AClosedStandardDescriptorTakesNoFile) {
  const fs::path m = Write("m.toml", Owned);
  for (const char* closing : {"<&-", ">&-", "2>&-"}) {
    const fs::path state = dir_ / "state";
    const fs::path result = dir_ / "r.json";
    const fs::path trace = dir_ / "trace";
    fs::remove_all(state);
    fs::remove(result);
    fs::remove(trace);
    fs::remove(dir_ / "err");
    // The redirections other than the closed one go to files of their own.
    const std::string in = std::string(closing) == "<&-" ? "" : " </dev/null";
    const std::string out = std::string(closing) == ">&-" ? "" : " >" + Q(dir_ / "out");
    const std::string err = std::string(closing) == "2>&-" ? "" : " 2>" + Q(dir_ / "err");
    const int status = Shell(Bin() + " --machine " + Q(m) + " --state " + Q(state) + " --result " + Q(result) +
                             " --trace " + Q(trace) + " -- -f" + in + out + err + " " + closing);
    const std::string told = err.empty() ? std::string("(closed)") : ReadText(dir_ / "err");
    EXPECT_EQ(status, 0) << closing << "\n" << told;
    EXPECT_EQ(Field(ReadText(result), "outcome"), "\"written\"") << closing << "\n" << told;
    const std::string t = ReadText(trace);
    EXPECT_TRUE(t.ends_with(" end - - restart\n")) << closing;
    EXPECT_EQ(t.find("Brindell"), std::string::npos) << closing;
    EXPECT_EQ(t.find("bbflash-sim"), std::string::npos) << closing;
    const std::string written = ReadText(state / "adapter-01-00.bin");
    EXPECT_EQ(written.substr(0, 16), std::string(reinterpret_cast<const char*>(image::PayloadImage().data()), 16))
        << closing;
  }
}

// The line on standard error names the status the program exits with; a
// standard output that cannot be written is a failed run (a reader that went
// away is not); SIGQUIT ends a run like the other signals, state and result
// written.
TEST_F(BbflashSim, TheEndLineNamesTheExitStatusAndAFullOutputFailsTheRun) {
  const fs::path no_key = fs::path(BBFLASH_SOURCE_DIR) / "tests" / "scenarios" / "cases" / "run-key-never" / "machine.toml";
  const Result strict = Run("--strict-exit --machine " + Q(no_key));
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("limit (exit status 1) after"), std::string::npos) << strict.err;
  const Result plain = Run("--machine " + Q(no_key));
  EXPECT_EQ(plain.status, 3);
  EXPECT_NE(plain.err.find("limit (exit status 3) after"), std::string::npos) << plain.err;

  const fs::path err = dir_ / "full-err";
  EXPECT_EQ(Shell(Bin() + " </dev/null >/dev/full 2>" + Q(err)), 2);
  const std::string told = ReadText(err);
  EXPECT_NE(told.find("bbflash-sim: standard output could not be written (No space left on device)"), std::string::npos)
      << told;
  EXPECT_NE(told.find("the machine restarted (exit status 2) after"), std::string::npos) << told;

  // As above: a run that goes on until the signal.
  const fs::path slow = Write("slow.toml", std::string("max_virtual_s = 1000000\nrestart = \"returns\"\n") + Owned);
  const fs::path state = dir_ / "state";
  const fs::path result = dir_ / "r.json";
  const fs::path trace = dir_ / "trace";
  const int status = Shell("(" + Bin() + " --machine " + Q(slow) + " --state " + Q(state) + " --result " + Q(result) +
                           " --trace " + Q(trace) + " </dev/null >/dev/null 2>&1 & p=$!; " +
                           "while [ ! -s " + Q(trace) + " ]; do sleep 0.05; done; kill -QUIT $p; wait $p)");
  EXPECT_EQ(status, 128 + SIGQUIT);
  EXPECT_EQ(Field(ReadText(result), "ended"), "\"interrupted\"");
  EXPECT_TRUE(fs::exists(state / "adapter-01-00.bin"));
}

// A trace or result the disk has no room for (a write cut short and the next
// refused, or the last one failing when the file is closed) ends the run with
// a line naming it and status 2; the run itself goes as it would.
TEST_F(BbflashSim, ATraceOrResultTheDiskHasNoRoomForFailsTheRun) {
  const std::string machine = (fs::path(BBFLASH_SOURCE_DIR) / "examples" / "serial_hdcp.toml").string();
  const std::string trace = (dir_ / "trace").string();
  const std::string result = (dir_ / "r.json").string();
  const std::string trace_line = "bbflash-sim: --trace " + trace + ": the trace could not be written whole\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    rlim_t cap;
    std::string line;
  };
  const Case cases[] = {
      {"a trace that outgrows the room", {"--machine", machine, "--trace", trace}, 64 << 10, trace_line},
      {"a one-line trace, refused when the file is closed",
       {"--machine", machine, "--trace", trace, "--trace-events", "end"}, 10, trace_line},
      {"a result", {"--machine", machine, "--result", result}, 100,
       "bbflash-sim: " + result + ": cannot be written: File too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(trace);
    fs::remove(result);
    const Result whole = RunWithFileLimit(c.args, RLIM_INFINITY);
    EXPECT_EQ(whole.status, 0) << whole.err;
    const Result cut = RunWithFileLimit(c.args, c.cap);
    EXPECT_EQ(cut.status, 2) << cut.err;
    EXPECT_NE(cut.err.find(c.line), std::string::npos) << cut.err;
    EXPECT_EQ(cut.err.find(c.line), cut.err.rfind(c.line)) << "said once";
    EXPECT_EQ(cut.out, whole.out) << "the run itself went as it would";
  }
}

// The outcome a script can trust, with and without --strict-exit.
TEST_F(BbflashSim, OutcomeAndStrictExitFollowWhatBecameOfTheUpdate) {
  const fs::path examples = fs::path(BBFLASH_SOURCE_DIR) / "examples";
  const fs::path dos = Write("dos.toml", std::string("privilege = 3\n") + Owned);
  const fs::path empty = Write("empty.toml", "key_at_ms = 0\n");
  const fs::path no_key = fs::path(BBFLASH_SOURCE_DIR) / "tests" / "scenarios" / "cases" / "run-key-never" / "machine.toml";
  struct Case {
    std::string args;
    const char* ended;
    const char* outcome;
    const char* reason;
    int status;
    int strict;
  };
  const std::vector<Case> cases = {
      {"", "\"restart\"", "\"written\"", "\"65536 of 65536 bytes verified.\"", 0, 0},
      {"--machine " + Q(examples / "stuck_cell.toml"), "\"exit\"", "\"failed\"",
       "\"Write Error 01: 0 of 65536 bytes written\"", 1, 4},
      {"--machine " + Q(examples / "unprotectable.toml"), "\"restart\"", "\"failed\"", "\"Flash ROM is unlocked.\"", 0,
       4},
      {"--machine " + Q(dos), "\"exit\"", "\"refused\"", "\"Please reboot to DOS and run again.\"", 1, 1},
      {"--machine " + Q(empty) + " -- -f", "\"restart\"", "\"not-found\"", "\"Adapter 0 not found.\"", 0, 5},
      {"--machine " + Q(no_key), "\"waiting-for-key\"", "\"refused\"", "\"Flash type unknown.\"", 3, 1},
  };
  for (const Case& c : cases) {
    for (const bool strict : {false, true}) {
      fs::remove(dir_ / "r.json");
      const Result r = Run(std::string(strict ? "--strict-exit " : "") + "--result " + Q(dir_ / "r.json") + " " + c.args);
      const std::string json = ReadText(dir_ / "r.json");
      EXPECT_EQ(r.status, strict ? c.strict : c.status) << c.args << (strict ? " strict" : "") << "\n" << r.err;
      EXPECT_EQ(Field(json, "ended"), c.ended) << c.args;
      EXPECT_EQ(Field(json, "outcome"), c.outcome) << c.args;
      EXPECT_EQ(Field(json, "reason"), c.reason) << c.args;
      EXPECT_EQ(Field(json, "first_difference"), "null") << c.args;
    }
  }
  const Result r = Run("--result -");
  EXPECT_NE(r.out.find("\"device_id\": \"0x0501\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"device_id\": \"0x0534\""), std::string::npos) << r.out;
}

// Adapters are found by bus and device, not by their place in the file; a
// directory of the former index-named files is read and converted.
TEST_F(BbflashSim, StateFilesFollowTheAdapterWhereverItIsListed) {
  const std::string a = "[[adapter]]\nbus = 1\ndevice = 0\ndevice_id = 0x0501\nstrap = 4\nflash = \"AT29C010A\"\n";
  const std::string b = "[[adapter]]\nbus = 2\ndevice = 0\ndevice_id = 0x0534\nstrap = 11\nflash = \"M25P10\"\n";
  const fs::path ab = Write("ab.toml", "privilege = 3\n" + a + b);
  const fs::path ba = Write("ba.toml", "privilege = 3\n" + b + a);
  const fs::path state = dir_ / "state";
  std::string one(0x20000, '\x11');
  std::string two(0x20000, '\x22');
  fs::create_directories(state);
  Write("state/adapter-01-00.bin", one);
  Write("state/adapter-02-00.bin", two);
  Result r = Run("--machine " + Q(ba) + " --state " + Q(state) + " --result " + Q(dir_ / "r.json"));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string json = ReadText(dir_ / "r.json");
  // Adapter 0 of ba.toml is the serial board on bus 2.
  const std::string sha_two = common::Sha256Hex(std::vector<std::uint8_t>(two.begin(), two.end()));
  EXPECT_EQ(json.find("\"bus\": 2"), json.find("\"bus\": 2, \"device\": 0, \"device_id\": \"0x0534\""));
  EXPECT_LT(json.find(sha_two), json.find("\"bus\": 1")) << json;
  EXPECT_EQ(ReadText(state / "adapter-01-00.bin"), one);
  EXPECT_EQ(ReadText(state / "adapter-02-00.bin"), two);

  // The former naming: adapterN.bin by place in the file.
  fs::remove_all(state);
  fs::create_directories(state);
  Write("state/adapter0.bin", one);
  Write("state/adapter1.bin", two);
  r = Run("--machine " + Q(ab) + " --state " + Q(state));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adapter0.bin: now " + (state / "adapter-01-00.bin").string()), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(state / "adapter-01-00.bin"), one);
  EXPECT_EQ(ReadText(state / "adapter-02-00.bin"), two);
  EXPECT_FALSE(fs::exists(state / "adapter0.bin"));
  EXPECT_FALSE(fs::exists(state / "adapter1.bin"));
}

// A board vendor's image: refused by --payload for the reason the build gives,
// described by --check-image, and rehearsed on two boards with --expect.
TEST_F(BbflashSim, VendorImageIsCheckedAsTheBuildChecksItAndRehearsedWithExpect) {
  const fs::path good = dir_ / "vendor.rom";
  ASSERT_EQ(Shell(Tool("make_option_rom") + " " + Q(good) + " 'Vendor BIOS 907-0501-0300 v3.00' 0x0300"), 0);
  const std::string bytes = ReadText(good);
  ASSERT_EQ(bytes.size(), 53248u);

  std::string sum = bytes;
  sum[0x400] = static_cast<char>(sum[0x400] ^ 0x01);
  std::string no_pci = bytes;
  no_pci[0x400] = static_cast<char>(no_pci[0x400] + no_pci[0x18] + no_pci[0x19]);
  no_pci[0x18] = 0;
  no_pci[0x19] = 0;
  const std::vector<fs::path> bad = {
      Write("zeros.rom", std::string(53248, '\0')),
      Write("short.rom", bytes.substr(0, 53000)),
      Write("sum.rom", sum),
      Write("nopci.rom", no_pci),
  };
  const fs::path m = Write("m.toml", Owned);
  for (const fs::path& rom : bad) {
    SCOPED_TRACE(rom.filename().string());
    // The build's reason: "check_option_rom: PATH: WHY; BBFLASH_PAYLOAD must ..."
    const fs::path build_err = dir_ / "build.err";
    EXPECT_EQ(Shell(Tool("check_option_rom") + " " + Q(rom) + " " + Q(dir_ / "copy.rom") + " 2>" + Q(build_err)), 1);
    EXPECT_FALSE(fs::exists(dir_ / "copy.rom"));
    const std::string build = ReadText(build_err);
    const std::string prefix = "check_option_rom: " + rom.string() + ": ";
    ASSERT_EQ(build.rfind(prefix, 0), 0u) << build;
    const std::string why = build.substr(prefix.size(), build.find(';') - prefix.size());

    const Result r = Run("--machine " + Q(m) + " --state " + Q(dir_ / "state") + " --payload " + Q(rom));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("bbflash-sim: " + rom.string() + ": " + why + ";", 0), 0u) << r.err << "\n" << why;
    EXPECT_FALSE(fs::exists(dir_ / "state"));

    const Result c = Run("--check-image " + Q(rom));
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find(": " + why + ";"), std::string::npos) << c.out;
  }

  // The build's checker reads no device or FIFO either.
  EXPECT_EQ(Shell(Tool("check_option_rom") + " /dev/zero 2>" + Q(dir_ / "zero.err")), 1);
  EXPECT_NE(ReadText(dir_ / "zero.err").find("/dev/zero: is a character device"), std::string::npos);

  const Result c = Run("--check-image " + Q(good));
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, good.string() + ": bbflash can carry this image\npart number: 907-0501-0300\ndevice ID: 0x0501\n"
                                   "declared length: 53248 bytes\nSHA-256: " +
                       common::Sha256Hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) + "\n");

  // Two boards: a parallel AT29C010A (64 KiB written, the upper half kept)
  // and a serial M25P10 (all 128 KiB written).
  const fs::path parallel = Write("parallel.toml", Owned);
  // The serial path does not restart by itself: a key after the completion text.
  const fs::path serial = Write("serial.toml", std::string("key_at_ms = 5000\n") + SerialOwned);
  std::string whole = bytes;
  whole.resize(0x20000, '\xFF');
  const std::string sha = common::Sha256Hex(std::vector<std::uint8_t>(whole.begin(), whole.end()));
  const fs::path par_expect = Write("parallel-expected.toml",
                                    "ended = \"restart\"\noutcome = \"written\"\n[adapter.0]\n"
                                    "payload_padded_to = 0x10000\nunchanged = [[0x10000, 0x20000]]\nflash_sha256 = \"" +
                                        sha + "\"\n");
  const fs::path ser_expect =
      Write("serial-expected.toml", "ended = \"restart\"\noutcome = \"written\"\n[adapter.0]\npayload_padded_to = 0x20000\n");
  for (const auto& [board, expect] : {std::pair{parallel, par_expect}, std::pair{serial, ser_expect}}) {
    SCOPED_TRACE(board.filename().string());
    const Result r = Run("--strict-exit --machine " + Q(board) + " --payload " + Q(good) + " --expect " + Q(expect));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("File BiosP/N = 907-0501-0300") + r.out.find("BIOS DeviceID = 0x0501"), std::string::npos);
    EXPECT_EQ(r.err.find("expected:"), std::string::npos) << r.err;
  }
  // Another image (the demonstration one) does not give the flash the vendor's suite expects.
  const auto demo = testing::DemoPayload();
  const fs::path demo_rom = Write("demo.rom", std::string(demo.begin(), demo.end()));
  const Result other = Run("--machine " + Q(parallel) + " --payload " + Q(demo_rom) + " --expect " + Q(par_expect));
  EXPECT_EQ(other.status, 6);
  EXPECT_NE(other.err.find("bbflash-sim: expected: adapter 0: flash_sha256 "), std::string::npos) << other.err;
  EXPECT_NE(other.err.find(", expected " + sha + "\n"), std::string::npos) << other.err;
  // An expectation that does not hold is named, and so is a mistake in the file.
  const Result wrong = Run("--machine " + Q(parallel) + " --payload " + Q(good) + " --expect " +
                           Q(Write("wrong.toml", "ended = \"restart\"\noutcome = \"already-programmed\"\n")));
  EXPECT_EQ(wrong.status, 6);
  EXPECT_NE(wrong.err.find("expected: outcome: \"written\" (65536 of 65536 bytes verified.), expected "
                           "\"already-programmed\""),
            std::string::npos)
      << wrong.err;
  const Result typo = Run("--machine " + Q(parallel) + " --expect " + Q(Write("typo.toml", "ended = \"restart\"\noutcom = 1\n")));
  EXPECT_EQ(typo.status, 2);
  EXPECT_EQ(typo.out, "");
  EXPECT_NE(typo.err.find("typo.toml:2: unknown key outcom"), std::string::npos) << typo.err;
  // Mistakes of value, and those only the machine shows, each with its line,
  // before the run.
  const Result values = Run("--machine " + Q(parallel) + " --expect " +
                            Q(Write("values.toml", "ended = \"restart\"\n[adapter.0]\n"
                                                   "unchanged = [[0x200, 0x100]]\n"
                                                   "flash_sha256 = \"beef\"\n"
                                                   "payload_padded_to = 0x40000\n"
                                                   "[adapter.7]\nerases = 1\n")));
  EXPECT_EQ(values.status, 2);
  EXPECT_EQ(values.out, "") << "the run did not start";
  for (const char* mistake : {"values.toml:3: adapter.0.unchanged: range [0x200, 0x100) ends before it starts",
                              "values.toml:4: adapter.0.flash_sha256: a SHA-256",
                              }) {
    EXPECT_NE(values.err.find(mistake), std::string::npos) << mistake << "\n" << values.err;
  }
  const Result fit = Run("--machine " + Q(parallel) + " --expect " +
                         Q(Write("fit.toml", "ended = \"restart\"\n[adapter.0]\nunchanged = [[0, 0x30000]]\n"
                                             "payload_padded_to = 0x40000\n[adapter.7]\nerases = 1\n")));
  EXPECT_EQ(fit.status, 2);
  EXPECT_EQ(fit.out, "");
  for (const char* mistake : {"fit.toml:3: adapter.0.unchanged: range [0x0, 0x30000) goes past the part",
                              "fit.toml:4: adapter.0.payload_padded_to: 0x40000 bytes, more than the part holds",
                              "fit.toml:5: adapter.7: the machine has 1 adapters"}) {
    EXPECT_NE(fit.err.find(mistake), std::string::npos) << mistake << "\n" << fit.err;
  }
}

}  // namespace
}  // namespace bbflash
