#pragma once
// bbflash-sim's command line, parsed with getopt_long: long options take their
// value as "--opt VALUE" or "--opt=VALUE", short ones as "-o VALUE" or
// "-oVALUE"; "--" ends the options and what follows is the updater's own
// command line.

#include <optional>
#include <string>
#include <vector>

namespace bbflash::simrun {

struct Options {
  std::optional<std::string> machine, result, state, payload, trace, trace_events, expect, check_image;
  bool backup = false;                      // --backup: back up every adapter's ROM, and stop
  std::optional<std::string> restore;       // --restore FILE: write a backup back
  std::optional<std::string> apply_record;  // --apply-record NAME: a record replayed without the board proof
  bool other_board = false;                 // --other-board: onto a board the backup does not name
  std::optional<std::string> backup_dir;    // where --backup puts its files (default: .)
  bool trace_fold = false;
  bool strict_exit = false;
  bool help = false;
  bool version = false;
  bool trace_events_help = false;  // --trace-events help: list the kinds and stop
  std::vector<std::string> args;  // the updater's, after --
  // Every --machine given, in order; `machine` is set when exactly one is.
  // Several, or a directory, make a catalogue run (catalogue.h).
  std::vector<std::string> machines;
  std::optional<unsigned> jobs;        // --jobs N: boards run at once in a catalogue run
  std::optional<std::string> report;  // --report FILE.html: the run drawn as one HTML page
  [[nodiscard]] bool catalogue() const;
};

struct ParsedOptions {
  Options options;
  std::optional<std::string> error;  // a usage error, without the program name
};

[[nodiscard]] ParsedOptions ParseOptions(int argc, char* const* argv);

// The --help text: every option, one paragraph each.
[[nodiscard]] const char* HelpText();
// The --trace-events help text: every kind of trace line, one line each.
[[nodiscard]] std::string TraceKindsHelp();
// The one-line synopsis printed after a usage error.
[[nodiscard]] const char* UsageLine();

}  // namespace bbflash::simrun
