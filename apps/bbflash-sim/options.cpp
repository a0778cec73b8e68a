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

enum LongOnly : int { StrictExit = 256, CheckImage, TraceEvents, TraceFold, Backup, BackupDir, Restore, OtherBoard, ApplyRecord, Report };

constexpr option LongOptions[] = {
    {"machine", required_argument, nullptr, 'm'},
    {"result", required_argument, nullptr, 'r'},
    {"state", required_argument, nullptr, 's'},
    {"payload", required_argument, nullptr, 'p'},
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
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// "+": stop at the first operand; ":": report a missing value as ':'.
constexpr const char* ShortOptions = "+:m:r:s:p:t:e:j:hV";
constexpr unsigned MaxJobs = 256;

std::string NameOf(int opt) {
  for (const option& o : LongOptions) {
    if (o.name != nullptr && o.val == opt) return std::string("--") + o.name;
  }
  return std::string("-") + static_cast<char>(opt);
}

// How the user wrote the option that getopt rejected: "--frob" or "-x".
std::string Spelled(char* const* argv, int index, int optopt_value) {
  if (optopt_value != 0) return std::string("-") + static_cast<char>(optopt_value);
  std::string a = argv[index];
  if (const auto eq = a.find('='); eq != std::string::npos) a.resize(eq);
  return a;
}

std::optional<unsigned> ParseJobs(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned n = static_cast<unsigned>(std::stoul(text));
  if (n < 1 || n > MaxJobs) return std::nullopt;
  return n;
}

}  // namespace

bool Options::catalogue() const {
  if (machines.size() > 1) return true;
  std::error_code ec;
  return machines.size() == 1 && std::filesystem::is_directory(machines.front(), ec);
}

const char* UsageLine() {
  return "usage: bbflash-sim [--machine FILE] [--state DIR] [--payload FILE] [--result FILE|-]\n"
         "                   [--trace FILE|- [--trace-events LIST] [--trace-fold]] [--expect FILE] [--strict-exit]\n"
         "                   [-- UPDATER-ARGS...]\n"
         "       bbflash-sim [--machine FILE] [--state DIR] --backup [--backup-dir DIR]\n"
         "       bbflash-sim [--machine FILE] [--state DIR] --restore FILE [--other-board]\n"
         "       bbflash-sim --machine FILE|DIR --machine FILE|DIR... [--jobs N] [--state DIR] [--payload FILE]\n"
         "                   [--result FILE|-] [-- UPDATER-ARGS...]\n"
         "       bbflash-sim --check-image FILE\n"
         "       bbflash-sim --help | --version\n";
}

const char* HelpText() {
  return "Runs the bbflash video-BIOS updater on a simulated PC.\n"
         "\n"
         "usage: bbflash-sim [OPTION]... [-- UPDATER-ARGS...]\n"
         "\n"
         "Standard output carries exactly what the updater prints; one line on standard\n"
         "error says how the run ended. Arguments after -- are the updater's own (-f).\n"
         "\n"
         "  -m, --machine=FILE   the simulated PC, a TOML machine file (bbflash-sim-machine(5));\n"
         "                       without it, the built-in machine (examples/default.toml);\n"
         "                       given more than once, or naming a directory (its *.toml files,\n"
         "                       a folder of twins --backup wrote), a catalogue: every board\n"
         "                       runs on a fresh state of its own, and standard output holds\n"
         "                       one table, a row per board (with --state DIR, each board\n"
         "                       keeps DIR/NAME, NAME its file's stem); the exit status is 1\n"
         "                       when any board did not end written or already programmed\n"
         "  -j, --jobs=N         a catalogue's boards run N at a time (default: one per core)\n"
         "  -s, --state=DIR      keep the PC's flash contents in DIR between runs: loaded at\n"
         "                       the start, saved however the run ends (adapter-BB-DD.bin)\n"
         "      --apply-record=NAME\n"
         "                       put back the recovery record NAME (bbflash-recovery-BB-DD)\n"
         "                       although the board cannot be shown to have come from it\n"
         "                       (still only onto a board of its IDs and part, never over\n"
         "                       the board's own bytes)\n"
         "  -p, --payload=FILE   write this 53,248-byte option-ROM image instead of the carried\n"
         "                       one; refused, with the build's reason, unless the build would\n"
         "                       carry it\n"
         "  -r, --result=FILE    write a JSON document of how the run ended: ended, exit_status,\n"
         "                       outcome, reason, first_difference, and per adapter its flash's\n"
         "                       SHA-256 and counters; - for standard output\n"
         "  -t, --trace=FILE     write every hardware access of the run, one line each;\n"
         "                       - for standard output\n"
         "      --trace-events=LIST\n"
         "                       only these kinds of trace line: a comma-separated list of\n"
         "                       names, each may hold * (\"pci-*,map,mem-write\"); \"console\"\n"
         "                       adds the updater's text; \"help\" lists the kinds\n"
         "      --trace-fold     fold a run of identical poll reads into one line with a count\n"
         "  -e, --expect=FILE    check the run against FILE (ended, exit_status, outcome, and\n"
         "                       per adapter flash_sha256, payload_padded_to, unchanged ranges,\n"
         "                       counters); each difference is printed on standard error and the\n"
         "                       exit status is 6\n"
         "      --strict-exit    the exit status follows the outcome: 0 written or already\n"
         "                       programmed, 1 refused, 3 interrupted, 4 failed, 5 not found\n"
         "      --check-image=FILE\n"
         "                       check an option-ROM image as the build does, and print its\n"
         "                       part number, device ID, declared length and SHA-256, or what\n"
         "                       is wrong with it (exit status 1)\n"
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
         "                       board's own bytes (its HDCP area, what the update never writes)\n"
         "  -h, --help           print this help and exit\n"
         "  -V, --version        print the version and the carried image, and exit\n"
         "\n"
         "Exit status: the updater's own when it returns (1 for its refusals); 0 when the\n"
         "machine restarted; 3 for a hang, a power loss or a key that never came; 128+N when\n"
         "signal N stopped the run; 2 for a usage error or a bad input file; 6 when --expect\n"
         "found a difference.\n";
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
  std::string text = "Kinds of trace line for --trace-events (a comma-separated list; * matches any run\n"
                     "of characters):\n";
  for (unsigned k = 0; k < common::TraceKindCount; ++k) {
    std::string name(common::TraceKindNames[k]);
    name.resize(12, ' ');
    text += "  " + name + What[k] + "\n";
  }
  return text;
}

ParsedOptions ParseOptions(int argc, char* const* argv) {
  ParsedOptions p;
  Options& o = p.options;
  optind = 0;  // a full re-initialisation (glibc), so it can parse more than once
  opterr = 0;
  auto take = [&](std::optional<std::string>& slot, int opt) {
    if (slot.has_value()) {
      p.error = NameOf(opt) + " given twice";
      return;
    }
    slot = optarg;
  };
  while (!p.error) {
    const int previous = optind == 0 ? 1 : optind;
    const int opt = getopt_long(argc, argv, ShortOptions, LongOptions, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'm': o.machines.emplace_back(optarg); break;
      case 'j': {
        std::optional<std::string> text;
        take(text, opt);
        if (o.jobs) p.error = "--jobs given twice";
        if (!p.error) {
          o.jobs = ParseJobs(*text);
          if (!o.jobs) p.error = "--jobs " + *text + ": not a number from 1 to " + std::to_string(MaxJobs);
        }
        break;
      }
      case Report: take(o.report, opt); break;
      case 'r': take(o.result, opt); break;
      case 's': take(o.state, opt); break;
      case 'p': take(o.payload, opt); break;
      case 't': take(o.trace, opt); break;
      case 'e': take(o.expect, opt); break;
      case CheckImage: take(o.check_image, opt); break;
      case TraceEvents: take(o.trace_events, opt); break;
      case TraceFold: o.trace_fold = true; break;
      case Backup: o.backup = true; break;
      case BackupDir: take(o.backup_dir, opt); break;
      case Restore: take(o.restore, opt); break;
      case OtherBoard: o.other_board = true; break;
      case ApplyRecord: take(o.apply_record, opt); break;
      case StrictExit: o.strict_exit = true; break;
      case 'h': o.help = true; break;
      case 'V': o.version = true; break;
      case ':': p.error = Spelled(argv, previous, 0) + " needs a value"; break;
      default:
        p.error = "unknown option " + Spelled(argv, previous, optopt) + " (the updater's own arguments go after --)";
        break;
    }
  }
  if (p.error) return p;
  if (o.machines.size() == 1) o.machine = o.machines.front();
  int i = optind;
  if (i < argc && std::strcmp(argv[i - 1], "--") != 0) {
    p.error = std::string("unexpected argument ") + argv[i] + " (the updater's own arguments go after --)";
    return p;
  }
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  if (o.trace_events == "help") {
    o.trace_events_help = true;
    return p;
  }
  if (o.check_image && (!o.machines.empty() || o.jobs || o.report || o.result || o.state || o.payload || o.trace || o.trace_events || o.trace_fold ||
                        o.expect || o.strict_exit || !o.args.empty())) {
    p.error = "--check-image takes no other option";
  } else if (o.backup && o.restore) {
    p.error = "--backup and --restore are two runs: give one";
  } else if ((o.backup || o.restore) && (o.result || o.payload || o.trace || o.expect || o.strict_exit ||
                                         !o.args.empty())) {
    p.error = "--backup and --restore take only --machine, --state, --backup-dir and --other-board";
  } else if (o.backup_dir && !o.backup) {
    p.error = "--backup-dir goes with --backup";
  } else if (o.other_board && !o.restore) {
    p.error = "--other-board goes with --restore";
  } else if ((o.trace_events || o.trace_fold) && !o.trace) {
    p.error = "--trace-events and --trace-fold need --trace";
  } else if (o.catalogue() && (o.trace || o.expect || o.strict_exit || o.backup || o.restore || o.apply_record)) {
    p.error = "several boards (more than one --machine, or a directory) take only --state, --payload, --result "
              "and --jobs";
  } else if (o.report && (o.backup || o.restore)) {
    p.error = "--report goes with an update, not with --backup or --restore";
  }
  return p;
}

}  // namespace bbflash::simrun
