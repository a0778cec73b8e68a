/*
 * Turns the simulator's command line into Options with getopt_long, and supplies the usage line,
 * the help text and the list of trace kinds. TakeOptions calls getopt_long in a loop and hands
 * each option to TakeOption, which stores its value, rejects repeats and rejects abbreviated long
 * options. TakeUpdaterArgs then accepts only "-f" after "--", and CombinationError applies the
 * Combinations table in order. These steps share getopt's globals (optind, optarg, optopt), so
 * TakeUpdaterArgs must run straight after TakeOptions, and each value must be read before the next
 * getopt_long call.
 */
#include "bbflash-sim/options.h"

#include <getopt.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/trace.h"

namespace bbflash::simrun {
namespace {

// Long-only options take values from 256 up, above any character a short option can return, so
// TakeOption's switch can tell them apart from 'm', 'r', ':' or '?'.
enum LongOnly : int { StrictExit = 256, CheckImage, TraceEvents, TraceFold, Backup, BackupDir, Restore, OtherBoard, ApplyRecord, Report };

// getopt_long reads this table up to the all-null entry. Because two names share 'p', NameOf('p')
// finds "image" first, so a repeated --payload is reported as "--image given twice".
constexpr option LongOptions[] = {
    {"machine", required_argument, nullptr, 'm'},
    {"result", required_argument, nullptr, 'r'},
    {"state", required_argument, nullptr, 's'},
    {"image", required_argument, nullptr, 'p'},
    {"payload", required_argument, nullptr, 'p'},  // the older word for --image
    {"trace", required_argument, nullptr, 't'},
    {"trace-events", required_argument, nullptr, TraceEvents},
    {"trace-fold", no_argument, nullptr, TraceFold},
    {"expect", required_argument, nullptr, 'e'},
    {"strict-exit", no_argument, nullptr, StrictExit},
    {"check-image", required_argument, nullptr, CheckImage},
    {"backup", no_argument, nullptr, Backup},
    {"backup-dir", required_argument, nullptr, BackupDir},
    {"restore", required_argument, nullptr, Restore},
    {"other-board", no_argument, nullptr, OtherBoard},
    {"apply-record", required_argument, nullptr, ApplyRecord},
    {"jobs", required_argument, nullptr, 'j'},
    {"report", required_argument, nullptr, Report},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// "+": stop at the first operand; ":": report a missing value as ':'.
constexpr const char* ShortOptions = "+:m:r:s:p:t:e:j:hV";
// ParseJobs accepts at most three digits, so the largest value that reaches this bound is 999,
// which is refused.
constexpr unsigned MaxJobs = 256;

// Returns the first long name whose value matches opt; an opt with no long name falls back to its
// short form, e.g. "-x".
std::string NameOf(int opt) {
  for (const option& o : LongOptions) {
    if (o.name != nullptr && o.val == opt) return std::string("--") + o.name;
  }
  return std::string("-") + static_cast<char>(opt);
}

// How the user wrote the option that getopt rejected: "--frob" or "-x".
std::string Spelled(char* const* argv, int index, int optopt_value) {
  // A non-zero optopt means getopt rejected a short option letter, which it reports directly,
  // without the rest of the argv word.
  if (optopt_value != 0) return std::string("-") + static_cast<char>(optopt_value);
  std::string a = argv[index];
  // Drops an attached value so that only the option shows, e.g. "--frob=3" becomes "--frob".
  if (const auto eq = a.find('='); eq != std::string::npos) a.resize(eq);
  return a;
}

std::optional<unsigned> ParseJobs(const std::string& text) {
  // The digit check comes before stoul, which would otherwise accept " 5" or "+5"; the length
  // check keeps stoul far from overflow. For example, "007" gives 7, while "1000" and "" are
  // refused.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned n = static_cast<unsigned>(std::stoul(text));
  // "0" passes the digit checks but is refused here.
  if (n < 1 || n > MaxJobs) return std::nullopt;
  return n;
}

}  // namespace

// A catalogue is any of these: two or more --machine, any --jobs or --report, or a single
// --machine naming a directory.
bool Options::catalogue() const {
  if (machines.size() > 1 || jobs || report) return true;
  // With the error_code overload, a missing or unreadable path counts as "not a directory" instead
  // of throwing.
  std::error_code ec;
  return machines.size() == 1 && std::filesystem::is_directory(machines.front(), ec);
}

// In main, this is printed after a usage error's message; it ends with its own newline.
const char* UsageLine() {
  return "usage: bbflash-sim [--machine FILE] [--state DIR] [--image FILE] [--result FILE|-]\n"
         "                   [--trace FILE|- [--trace-events LIST] [--trace-fold]] [--expect FILE] [--strict-exit]\n"
         "                   [-- -f]\n"
         "       bbflash-sim [--machine FILE] [--state DIR] --backup [--backup-dir DIR]\n"
         "       bbflash-sim [--machine FILE] [--state DIR] --restore FILE [--other-board]\n"
         "       bbflash-sim --machine FILE|DIR --machine FILE|DIR... [--jobs N] [--state DIR] [--image FILE]\n"
         "                   [--result FILE|-] [-- UPDATER-ARGS...]\n"
         "       bbflash-sim --sweep N [--machine FILE|DIR]... [--image FILE] [--result FILE|-] [--jobs N]\n"
         "       bbflash-sim --check-image FILE\n"
         "       bbflash-sim --help | --version\n";
}

namespace {

// What the program does and what it prints.
constexpr const char* HelpIntro =
    "Runs the bbflash video-BIOS updater on a simulated PC.\n"
    "\n"
    "usage: bbflash-sim [OPTION]... [-- -f]\n"
    "\n"
    "Standard output carries exactly what the updater prints; one line on standard\n"
    "error says how the run ended. Arguments after -- are the updater's own (-f).\n"
    "\n";

// The simulated PC, its boards and the state kept between runs.
constexpr const char* HelpMachineOptions =
    "  -m, --machine=FILE   the simulated PC, a TOML machine file (bbflash-sim-machine(5));\n"
    "                       without it, the built-in machine (examples/default.toml);\n"
    "                       given more than once, or naming a directory (its *.toml files,\n"
    "                       a folder of twins --backup wrote), a catalogue: every board\n"
    "                       runs on a fresh state of its own, and standard output holds\n"
    "                       one table, a row per board (with --state DIR, each board\n"
    "                       keeps DIR/NAME, NAME its file's stem); the exit status is 1\n"
    "                       when any board did not end written or already programmed\n"
    "  -j, --jobs=N         a catalogue's boards run N at a time (default: one per core)\n"
    "      --report=FILE    write the catalogue as one HTML page: the table and, per\n"
    "                       board, a timeline of its run (phases, waits, recovery\n"
    "                       records, its own bytes at risk, the console lines);\n"
    "                       --jobs and --report make a catalogue of a single board too\n"
    "  -s, --state=DIR      keep the PC's flash contents in DIR between runs: loaded at\n"
    "                       the start, saved however the run ends (adapter-BB-DD.bin)\n"
    "      --apply-record=NAME\n"
    "                       put back the recovery record NAME (bbflash-recovery-BB-DD)\n"
    "                       although the board cannot be shown to have come from it\n"
    "                       (still only onto a board of its IDs and part, never over\n"
    "                       the board's own bytes)\n";

// The image written, and what the run leaves behind: its result and its trace.
constexpr const char* HelpRunOptions =
    "  -p, --image=FILE     write this 53,248-byte option-ROM image instead of the carried\n"
    "                       one; refused, with the build's reason, unless the build would\n"
    "                       carry it (--payload=FILE is the older word for it), e.g.\n"
    "                       bbflash-sim --image vendor.rom --result -\n"
    "  -r, --result=FILE    write a JSON document of how the run ended: ended, exit_status,\n"
    "                       outcome, reason, first_difference, and per adapter its flash's\n"
    "                       SHA-256 and counters; - for standard output\n"
    "  -t, --trace=FILE     write every hardware access of the run, one line each;\n"
    "                       - for standard output\n"
    "      --trace-events=LIST\n"
    "                       only these kinds of trace line: a comma-separated list of\n"
    "                       names, each may hold * (\"pci-*,map,mem-write\"); \"console\"\n"
    "                       adds the updater's text; \"help\" lists the kinds\n"
    "      --trace-fold     fold a run of identical poll reads into one line with a count\n";

// Checks: of a run against what it should end with, and of an image.
constexpr const char* HelpCheckOptions =
    "  -e, --expect=FILE    check the run against FILE (ended, exit_status, outcome, and\n"
    "                       per adapter flash_sha256, payload_padded_to, unchanged ranges,\n"
    "                       counters); each difference is printed on standard error and the\n"
    "                       exit status is 6\n"
    "      --strict-exit    the exit status follows the outcome: 0 written or already\n"
    "                       programmed, 1 refused, 3 interrupted, 4 failed, 5 not found\n"
    "      --check-image=FILE\n"
    "                       check an option-ROM image as the build does, and print its\n"
    "                       part number, device ID, declared length and SHA-256, or what\n"
    "                       is wrong with it (exit status 1; 2 when FILE cannot be read)\n";

// Backing up and restoring instead of updating.
constexpr const char* HelpBackupOptions =
    "      --backup         do not update: back up the ROM of every adapter (the part\n"
    "                       identified, what identification changed put back), as\n"
    "                       bbflash --backup does, into BACKUP.rom with its description\n"
    "                       BACKUP.txt, and stop\n"
    "      --backup-dir=DIR where --backup writes (default: the current directory)\n"
    "      --restore=FILE   do not update: write the backup FILE (and FILE's .txt) back\n"
    "                       into the whole part of the adapter it names, verified;\n"
    "                       refused, with the differences, when the board is not the\n"
    "                       one it was taken from\n"
    "      --other-board    with --restore: write it all the same onto a replacement\n"
    "                       board of its chip, kind of ROM, part and size, keeping that\n"
    "                       board's own bytes (its HDCP area, what the update never writes)\n";

// Power cuts spread over a run.
constexpr const char* HelpSweepOptions =
    "      --sweep=N        do not update once: cut the power at N moments spread over a\n"
    "                       run (and just after each burst of writes), run again on what\n"
    "                       each cut left, and judge the flash; a table row per --machine\n"
    "                       (which may be given more than once); with --result the losing\n"
    "                       cuts as JSON; --jobs N cuts at once (default: per processor)\n";

// The program itself.
constexpr const char* HelpProgramOptions =
    "  -h, --help           print this help and exit\n"
    "  -V, --version        print the version and the carried image, and exit\n"
    "\n";

// How the command line is read, and the exit statuses.
constexpr const char* HelpClosing =
    "Long options are written in full (--machine, not --mach). After -- only the\n"
    "updater's own -f may follow.\n"
    "\n"
    "Exit status: the updater's own when it returns (1 for its refusals); 0 when the\n"
    "machine restarted; 3 for a hang, a power loss or a key that never came; 128+N when\n"
    "signal N stopped the run; 2 for a usage error or a bad input file; 6 when --expect\n"
    "found a difference.\n";

}  // namespace

const char* HelpText() {
  // Built once, on the first call, into a function-local static, so the returned pointer stays
  // valid for the rest of the program. The sections appear in the order joined here.
  static const std::string text = std::string(HelpIntro) + HelpMachineOptions + HelpRunOptions + HelpCheckOptions +
                                  HelpBackupOptions + HelpSweepOptions + HelpProgramOptions + HelpClosing;
  return text.c_str();
}

std::string TraceKindsHelp() {
  // One description per kind, in the order of TraceKindNames.
  static constexpr std::array<const char*, common::TraceKindCount> What = {
      "a read of PCI configuration space",
      "a write to PCI configuration space",
      "a read through a memory window (registers, ROM, frame buffer)",
      "a write through a memory window",
      "a read of an I/O port",
      "a write to an I/O port",
      "a window onto physical memory handed out",
      "a window given back",
      "a reading of the time of day",
      "a reading of the date",
      "a wait of some milliseconds",
      "a reading of the millisecond clock",
      "a look at the keyboard",
      "the restart asked for",
      "a reset of the machine (the keyboard controller's)",
      "the updater's console text (not written unless named)",
      "how the run ended",
  };
  // The kind names come from common::TraceKindNames, and each is paired with What[k] at the same
  // index.
  std::string text = "Kinds of trace line for --trace-events (a comma-separated list; * matches any run\n"
                     "of characters):\n";
  for (unsigned k = 0; k < common::TraceKindCount; ++k) {
    std::string name(common::TraceKindNames[k]);
    // resize pads a shorter name with spaces and cuts a longer one at 12, so every description
    // starts in the same column.
    name.resize(12, ' ');
    text += "  " + name + What[k] + "\n";
  }
  return text;
}

namespace {

// A value given once: the second time is an error.
std::optional<std::string> TakeOnce(std::optional<std::string>& slot, int opt) {
  // A repeat is refused even when it repeats the same value, e.g. "--result a --result a" gives
  // "--result given twice".
  if (slot.has_value()) return NameOf(opt) + " given twice";
  // optarg belongs to the option getopt_long has just returned, so this must happen before the
  // loop calls getopt_long again.
  slot = optarg;
  return std::nullopt;
}

std::optional<std::string> TakeJobs(Options& o, const std::string& text) {
  // A second --jobs is refused before its text is looked at, so "-j 4 -j x" reports the repeat,
  // not the bad number.
  if (o.jobs) return "--jobs given twice";
  o.jobs = ParseJobs(text);
  // When parsing fails, o.jobs stays empty, and the returned error stops the parse anyway.
  if (!o.jobs) return "--jobs " + text + ": not a number from 1 to " + std::to_string(MaxJobs);
  return std::nullopt;
}

// A long option is written in full, as bbflash takes it: an abbreviation
// getopt would take today could name another option once one is added.
std::optional<std::string> AbbreviatedOption(int argc, char* const* argv, int previous, int index) {
  // index stays -1 unless getopt matched a long option, and previous is the argv index where the
  // option word began.
  if (index < 0 || previous >= argc) return std::nullopt;
  const std::string word = Spelled(argv, previous, 0);
  const std::string full = std::string("--") + LongOptions[index].name;
  // For example, "--mach=x" is matched by getopt to "machine", but "--mach" differs from
  // "--machine", so it is refused with a hint. Short forms such as "-m" never start with "--" and
  // pass.
  if (word.starts_with("--") && word != full) return "unknown option " + word + " (did you mean " + full + "?)";
  return std::nullopt;
}

// One option getopt returned, into `o`; the usage error it makes, if any.
std::optional<std::string> TakeOption(Options& o, int opt, char* const* argv, int previous) {
  switch (opt) {
    // --machine may repeat; each path is appended in order, and the count later decides between
    // one run and a catalogue.
    case 'm': o.machines.emplace_back(optarg); break;
    case 'j': return TakeJobs(o, optarg);
    case Report: return TakeOnce(o.report, opt);
    case 'r': return TakeOnce(o.result, opt);
    case 's': return TakeOnce(o.state, opt);
    case 'p': return TakeOnce(o.payload, opt);
    case 't': return TakeOnce(o.trace, opt);
    case 'e': return TakeOnce(o.expect, opt);
    case CheckImage: return TakeOnce(o.check_image, opt);
    case TraceEvents: return TakeOnce(o.trace_events, opt);
    case TraceFold: o.trace_fold = true; break;
    case Backup: o.backup = true; break;
    case BackupDir: return TakeOnce(o.backup_dir, opt);
    case Restore: return TakeOnce(o.restore, opt);
    case OtherBoard: o.other_board = true; break;
    case ApplyRecord: return TakeOnce(o.apply_record, opt);
    case StrictExit: o.strict_exit = true; break;
    case 'h': o.help = true; break;
    case 'V': o.version = true; break;
    // Because ShortOptions begins "+:", a missing value comes back as ':' instead of '?'. The word
    // at previous is the option as written, e.g. "--result".
    case ':': return Spelled(argv, previous, 0) + " needs a value";
    // This covers '?'. optopt holds the unknown short letter, or 0 for an unknown long option, in
    // which case Spelled reports the argv word itself.
    default: return "unknown option " + Spelled(argv, previous, optopt) + " (the updater's own arguments go after --)";
  }
  return std::nullopt;
}

// Every option before the first operand (or "--"), into `p`.
void TakeOptions(int argc, char* const* argv, ParsedOptions& p) {
  optind = 0;  // a full re-initialisation (glibc), so it can parse more than once
  // Turns off getopt's own messages; each error comes back as a string in p.error instead.
  opterr = 0;
  while (!p.error) {
    // Before a call, optind is the index of the word getopt will read next; on the first call it
    // is still 0 from the reset, and argv[1] is the first word after the program name.
    const int previous = optind == 0 ? 1 : optind;
    int index = -1;
    const int opt = getopt_long(argc, argv, ShortOptions, LongOptions, &index);
    // In "+" mode getopt stops at the first operand, or just after a "--" it consumes, leaving
    // optind at the first word it did not take.
    if (opt == -1) break;
    // The abbreviation is checked before TakeOption stores anything, and the loop ends at the
    // first error.
    p.error = AbbreviatedOption(argc, argv, previous, index);
    if (!p.error) p.error = TakeOption(p.options, opt, argv, previous);
  }
}

// What follows the options: after "--" the updater's own word, -f, is taken;
// nothing else, as bbflash takes it: a word the updater would pass over must
// not go unsaid.
std::optional<std::string> TakeUpdaterArgs(int argc, char* const* argv, Options& o) {
  int i = optind;
  // getopt has consumed any "--", so an operand is allowed only when the word before it is "--".
  // For example, "bbflash-sim foo" gives i=1 and argv[0] is not "--", so it is refused, while
  // "bbflash-sim -- -f" gives i=2 and argv[1] is "--".
  if (i < argc && std::strcmp(argv[i - 1], "--") != 0) {
    return std::string("unexpected argument ") + argv[i] + " (the updater's own arguments go after --)";
  }
  // Each word after "--" must be exactly "-f"; a repeated "-f" is kept once per occurrence.
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "-f") != 0) {
      return std::string("unexpected argument ") + argv[i] + " after -- (the updater takes only -f)";
    }
    o.args.emplace_back(argv[i]);
  }
  return std::nullopt;
}

// Options that do not go together, in the order they are checked: the first
// rule a command line breaks is its error.
struct Combination {
  // Captureless lambdas convert to plain function pointers, which lets the table be constexpr.
  bool (*broken)(const Options&);
  const char* error;
};
// Only the first broken rule is reported. For example, "--backup --restore F --result -" breaks
// the second and third rules but gets the second one's message.
constexpr Combination Combinations[] = {
    {[](const Options& o) {
       return o.check_image && (!o.machines.empty() || o.jobs || o.report || o.result || o.state || o.payload ||
                                o.trace || o.trace_events || o.trace_fold || o.expect || o.strict_exit || !o.args.empty());
     },
     "--check-image takes no other option"},
    {[](const Options& o) { return o.backup && o.restore.has_value(); },
     "--backup and --restore are two runs: give one"},
    {[](const Options& o) {
       // restore is an optional string, so it counts when it is present at all, whatever its
       // value.
       return (o.backup || o.restore) &&
              (o.result || o.payload || o.trace || o.expect || o.strict_exit || !o.args.empty());
     },
     "--backup and --restore take only --machine, --state, --backup-dir and --other-board"},
    {[](const Options& o) { return o.backup_dir && !o.backup; }, "--backup-dir goes with --backup"},
    {[](const Options& o) { return o.other_board && !o.restore; }, "--other-board goes with --restore"},
    {[](const Options& o) { return (o.trace_events || o.trace_fold) && !o.trace; },
     "--trace-events and --trace-fold need --trace"},
    {[](const Options& o) {
       // catalogue() may look at the filesystem when there is one --machine, so this rule can
       // depend on whether that path is a directory.
       return o.catalogue() && (o.trace || o.expect || o.strict_exit || o.backup || o.restore || o.apply_record);
     },
     "several boards (more than one --machine, or a directory) take only --state, --image, --result, "
     "--report and --jobs"},
    {[](const Options& o) { return o.report && (o.backup || o.restore); },
     "--report goes with an update, not with --backup or --restore"},
};

// Walks the table in order and returns the message of the first rule that is broken, or nullopt
// when none is.
std::optional<std::string> CombinationError(const Options& o) {
  for (const Combination& c : Combinations) {
    if (c.broken(o)) return c.error;
  }
  return std::nullopt;
}

}  // namespace

ParsedOptions ParseOptions(int argc, char* const* argv) {
  ParsedOptions p;
  Options& o = p.options;
  TakeOptions(argc, argv, p);
  if (p.error) return p;
  // Only a single --machine also fills o.machine, which the single-run path reads; with several,
  // it stays empty.
  if (o.machines.size() == 1) o.machine = o.machines.front();
  p.error = TakeUpdaterArgs(argc, argv, o);
  if (p.error) return p;
  // This is true only when --trace-events was given and equals "help". Returning before
  // CombinationError lets "--trace-events=help" work without --trace, which the sixth rule would
  // otherwise require.
  if (o.trace_events == "help") {
    o.trace_events_help = true;
    return p;
  }
  // Runs last, after the updater arguments have been taken, because some rules test o.args.
  p.error = CombinationError(o);
  return p;
}

}  // namespace bbflash::simrun
