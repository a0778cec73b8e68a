#pragma once
// bbflash's command line, parsed with getopt_long from one table of options
// (options.cpp): "--opt VALUE" or "--opt=VALUE", "--" ends the options. The
// only word the updater itself is given is -f; any other word is a usage
// error, so a mistyped option can never start an update.

#include <cstdio>
#include <optional>
#include <string>

namespace bbflash::linuxapp {

struct AppOptions {
  bool list = false;
  bool reboot = false;
  bool force = false;  // -f: handed to the updater, which then skips the board-ownership check
  std::optional<std::string> backup_dir;
  std::optional<std::string> trace;
  bool backup = false;                 // --backup: back up every adapter's ROM, and stop
  std::optional<std::string> restore;  // --restore FILE: write a backup back into its board
  bool other_board = false;            // --other-board: restore onto a board the backup does not name
  bool yes = false;                    // --yes: no question before the first write
  std::optional<std::string> apply_record;  // --apply-record NAME: replayed without the board proof
  std::optional<std::string> image;         // --image FILE: write this option-ROM image, not the carried one
  bool image_for_other_device = false;      // --image-for-other-device: an image of another device ID under --yes
  std::optional<std::string> result;        // --result FILE: how the run ended, as a JSON document
  bool json = false;                        // --json: --list and --history as JSON
  bool history = false;                     // --history: the runs recorded in the backup directory, and stop
};

inline constexpr int UsageStatus = 2;

// The --help text.
[[nodiscard]] std::string HelpText();

// What --version prints: the program's version and the image it carries
// (part number, device ID, declared length, SHA-256).
[[nodiscard]] std::string VersionText();

// Fills `o`; returns an exit status when the program ends here (--help and
// --version: 0 after printing to `out`; a usage error: 2 after one line on
// `err`, "bbflash: ...").
[[nodiscard]] std::optional<int> ParseArguments(int argc, const char* const* argv, AppOptions& o, std::FILE* out,
                                                std::FILE* err);

}  // namespace bbflash::linuxapp
