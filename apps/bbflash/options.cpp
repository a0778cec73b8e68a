#include "bbflash/options.h"

#include <getopt.h>

#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/sha256.h"
#include "image/payload.h"
#include "image_check/image_check.h"

namespace bbflash::linuxapp {
namespace {

// What an option does: set a flag, keep its value, or end the run with a text.
enum class Action { Help, Version };
using Slot = std::variant<bool AppOptions::*, std::optional<std::string> AppOptions::*, Action>;

// One row per option. `short_name` is 0 for a long-only option; `value` names
// the option's value in messages ("DIR"), nullptr for an option without one;
// `update_only` options make no sense with --list, which reads only.
struct OptionRow {
  const char* name;
  char short_name;
  const char* value;
  Slot slot;
  bool update_only;
};

constexpr OptionRow Options[] = {
    {"list", 0, nullptr, &AppOptions::list, false},
    {"backup-dir", 0, "DIR", &AppOptions::backup_dir, false},  // the listing reads the records there
    {"reboot", 0, nullptr, &AppOptions::reboot, true},
    {"trace", 0, "FILE", &AppOptions::trace, false},
    {"f", 'f', nullptr, &AppOptions::force, true},
    {"backup", 0, nullptr, &AppOptions::backup, true},
    {"restore", 0, "FILE", &AppOptions::restore, true},
    {"other-board", 0, nullptr, &AppOptions::other_board, true},
    {"yes", 0, nullptr, &AppOptions::yes, true},
    {"apply-record", 0, "NAME", &AppOptions::apply_record, true},
    {"image", 0, "FILE", &AppOptions::image, true},
    {"image-for-other-device", 0, nullptr, &AppOptions::image_for_other_device, true},
    {"result", 0, "FILE", &AppOptions::result, true},
    {"json", 0, nullptr, &AppOptions::json, false},
    {"history", 0, nullptr, &AppOptions::history, false},
    {"help", 'h', nullptr, Action::Help, false},
    {"version", 0, nullptr, Action::Version, false},
};

// getopt's code for row i: its short letter, or a number above every character.
int CodeOf(std::size_t i) { return Options[i].short_name != 0 ? Options[i].short_name : 256 + static_cast<int>(i); }

const OptionRow& RowNamed(std::string_view name) {
  for (const OptionRow& r : Options) {
    if (name == r.name) return r;
  }
  return Options[0];  // not reached: callers name rows of the table
}

std::string Spelled(const OptionRow& r) {
  return r.short_name != 0 && std::strlen(r.name) == 1 ? std::string("-") + r.short_name : std::string("--") + r.name;
}

// The option word as the user wrote it, without a value after '='.
std::string_view OptionWord(std::string_view word) {
  if (word.starts_with("--")) return word.substr(0, word.find('='));
  return word;
}

// The rules between the options that came with this change of the command
// line (--image, --result, --json, --history).
std::optional<std::string> CombinationProblem(const AppOptions& o, const std::vector<const OptionRow*>& given) {
  if (o.history) {
    for (const OptionRow* r : given) {
      const std::string_view n = r->name;
      if (n != "history" && n != "json" && n != "backup-dir") {
        return "--history reads the record of earlier runs: it takes only --backup-dir and --json, not " + Spelled(*r);
      }
    }
    return std::nullopt;
  }
  if (o.json && !o.list) return std::string("--json goes with --list or --history");
  const bool way_back = o.backup || o.restore;
  if (way_back && (o.image || o.image_for_other_device || o.result)) {
    return std::string(o.backup ? "--backup" : "--restore") +
           " takes no --image, --image-for-other-device or --result";
  }
  return std::nullopt;
}

// The help, section by section; a blank line ends each but the last.

// How it is called.
constexpr char HelpUsage[] =
    "usage: bbflash [--backup-dir DIR] [--reboot] [--yes] [--trace FILE] [-f]\n"
    "               [--image FILE] [--image-for-other-device] [--result FILE]\n"
    "               [--apply-record NAME]\n"
    "       bbflash --list [--json] [--trace FILE]\n"
    "       bbflash --history [--json] [--backup-dir DIR]\n"
    "       bbflash --backup [--backup-dir DIR]\n"
    "       bbflash --restore FILE [--other-board] [--yes] [--backup-dir DIR]\n"
    "\n";

// What it does.
constexpr char HelpSummary[] =
    "Writes the video BIOS that bbflash carries into the flash ROM of the first of\n"
    "the adapter maker's display adapters on this PC's PCI bus (buses 0-7), as root,\n"
    "after backing up the ROM of every adapter it will touch.\n"
    "\n";

// Each option, its value and what it does.
constexpr char HelpOptions[] =
    "  --list            list the adapters and whether an update could run here;\n"
    "                    reads only: writes nothing, sends no command to a flash part\n"
    "  --backup-dir DIR  where the ROM backups go (default /var/lib/bbflash); needed\n"
    "                    when that directory is held in memory, as on a live system\n"
    "  --reboot          restart the computer when the update asks for it (after a\n"
    "                    sync); without it bbflash ends and asks you to restart\n"
    "  --trace FILE      write every hardware access to FILE, one line each, in the\n"
    "                    format of bbflash-sim --trace (a new file or a regular one)\n"
    "  --json            with --list or --history: one JSON document on standard\n"
    "                    output instead of the table (bbflash --list --json)\n"
    "  --image FILE      write the option-ROM image FILE instead of the carried one; it\n"
    "                    passes the checks of bbflash-sim --check-image before anything\n"
    "                    else runs (bbflash --image vendor.rom)\n"
    "  --image-for-other-device\n"
    "                    with --yes: write an image built for another device ID than\n"
    "                    the adapter's (without it, --yes alone refuses such an image)\n"
    "  --result FILE     write how the run ended as a JSON document: outcome, reason,\n"
    "                    exit status, per adapter the flash's SHA-256 before and after\n"
    "                    and the backup (bbflash --yes --result /root/run.json)\n"
    "  --history         do not update: print the runs recorded in history.jsonl in\n"
    "                    the backup directory, one line each (bbflash --history --json)\n"
    "  -f                update even when the board's subsystem vendor is not the OEM's\n"
    "  --yes             write without asking first (for scripts); without a terminal\n"
    "                    and without --yes nothing is written\n"
    "  --backup          do not update: back up the ROM of every adapter (its part\n"
    "                    identified, what that changes put back) with its description\n"
    "                    and the board's twin for bbflash-sim --machine, and stop\n"
    "  --restore FILE    do not update: write the backup FILE back into the whole part\n"
    "                    of the board it was taken from, and verify it; refused, with\n"
    "                    the differences, when this board is not that one\n"
    "  --other-board     with --restore: write it all the same onto a replacement\n"
    "                    board of its chip, kind of ROM, part and size, keeping that\n"
    "                    board's own bytes (its HDCP area, what the update never writes)\n"
    "  --apply-record NAME\n"
    "                    put back the recovery record NAME (bbflash-recovery-BB-DD)\n"
    "                    although the board cannot be shown to have come from it\n"
    "                    (still only onto a board of its IDs and part, never over\n"
    "                    the board's own bytes)\n"
    "  -h, --help        print this help and exit\n"
    "      --version     print the version and the carried image, and exit\n"
    "\n";

// How options and their values are written.
constexpr char HelpSyntax[] =
    "Options take their value as --opt VALUE or --opt=VALUE, written in full; --\n"
    "ends the options, and only the updater's own -f may follow it. Any other word\n"
    "is a usage error.\n"
    "\n";

// What its exit status says.
constexpr char HelpExitStatus[] =
    "Exit status: 0 written and verified (or already up to date), backed up,\n"
    "restored, or the listing printed; 1 the updater refused, the update or the\n"
    "restore failed, the board is not the backup's, or a run ended otherwise once\n"
    "a command went to a flash part (the way back is printed); 2 a usage error or\n"
    "a refusal before any command went to a flash part (--backup and --restore\n"
    "included), or a run that went well but whose --trace or --result could not\n"
    "be written whole.\n";

}  // namespace

std::string HelpText() {
  return std::string(HelpUsage) + HelpSummary + HelpOptions + HelpSyntax + HelpExitStatus;
}

std::string VersionText() {
  const std::span<const std::uint8_t> carried = image::PayloadImage();
  const image::ImageFacts f = image::CheckCarriedImage(carried);
  char id[8];
  std::snprintf(id, sizeof id, "0x%04X", f.device_id);
  return std::string("bbflash ") + BBFLASH_VERSION + "\ncarried image:\n" +
         "part number: " + f.part_number.value_or("n/a (no \"907-\" in the product text)") + "\n" +
         "device ID: " + id + "\n" + "declared length: " + std::to_string(f.declared_length) + " bytes\n" +
         "SHA-256: " + common::Sha256Hex(carried) + "\n";
}

namespace {

// getopt_long's tables, made from Options.
struct GetoptTables {
  std::vector<option> longs;
  std::string shorts = "+:";  // stop at the first word that is no option; a missing value is ':'
};

GetoptTables MakeGetoptTables() {
  GetoptTables t;
  for (std::size_t i = 0; i < std::size(Options); ++i) {
    const OptionRow& r = Options[i];
    if (r.short_name != 0) t.shorts += std::string(1, r.short_name) + (r.value != nullptr ? ":" : "");
    if (std::strlen(r.name) > 1) t.longs.push_back({r.name, r.value != nullptr ? required_argument : no_argument, nullptr, CodeOf(i)});
  }
  t.longs.push_back({nullptr, 0, nullptr, 0});
  return t;
}

// What is wrong with a word getopt did not take as an option.
std::string UnknownOption(std::string_view spelled) {
  if (spelled.starts_with("--")) {
    for (const OptionRow& r : Options) {
      if (spelled == std::string("--") + r.name && r.value == nullptr) return Spelled(r) + " takes no value";
    }
    return "unknown option " + std::string(spelled);
  }
  const std::string letter = std::string("-") + static_cast<char>(optopt);
  return "unknown option " + letter + (spelled == letter ? "" : " in " + std::string(spelled));
}

// The option `row`, spelled `spelled`, taken into `o` (or `action`).
std::optional<std::string> TakeOption(const OptionRow& row, std::string_view spelled, AppOptions& o,
                                      std::optional<Action>& action) {
  // A long option must be written in full: an abbreviation that getopt would
  // take today could name another option once one is added.
  if (spelled.starts_with("--") && spelled != std::string("--") + row.name) {
    return "unknown option " + std::string(spelled) + " (did you mean --" + row.name + "?)";
  }
  if (const auto* flag = std::get_if<bool AppOptions::*>(&row.slot)) {
    o.*(*flag) = true;
  } else if (const auto* value = std::get_if<std::optional<std::string> AppOptions::*>(&row.slot)) {
    std::optional<std::string>& slot = o.*(*value);
    if (slot) return Spelled(row) + " given twice";
    if (optarg == nullptr || *optarg == '\0') return Spelled(row) + " needs a value";
    slot = optarg;
  } else if (!action) {
    action = std::get<Action>(row.slot);
  }
  return std::nullopt;
}

// Every option word, taken into `o`; what is wrong, or nullopt.
std::optional<std::string> TakeOptionWords(int argc, const char* const* argv, AppOptions& o,
                                           std::vector<const OptionRow*>& given, std::optional<Action>& action) {
  GetoptTables tables = MakeGetoptTables();
  optind = 0;  // a full re-initialisation (glibc), so that it can parse more than once
  opterr = 0;
  // getopt permutes nothing with "+", so handing it argv as char* const* is safe.
  char* const* args = const_cast<char* const*>(argv);
  for (;;) {
    const int word = optind == 0 ? 1 : optind;
    const int code = getopt_long(argc, args, tables.shorts.c_str(), tables.longs.data(), nullptr);
    if (code == -1) return std::nullopt;
    const std::string_view spelled = word < argc ? OptionWord(argv[word]) : std::string_view();
    if (code == ':') return std::string(spelled) + " needs a value";
    const OptionRow* row = nullptr;
    for (std::size_t i = 0; i < std::size(Options); ++i) {
      if (CodeOf(i) == code) row = &Options[i];
    }
    if (row == nullptr) return UnknownOption(spelled);
    if (auto problem = TakeOption(*row, spelled, o, action)) return problem;
    given.push_back(row);
  }
}

// The words after the options: after "--" the updater's own word, -f, is
// still taken; nothing else.
std::optional<std::string> TakeTrailingWords(int argc, const char* const* argv, AppOptions& o,
                                             std::vector<const OptionRow*>& given) {
  const bool after_dashes = optind > 1 && optind <= argc && std::strcmp(argv[optind - 1], "--") == 0;
  for (int i = optind; i < argc; ++i) {
    if (after_dashes && std::strcmp(argv[i], "-f") == 0) {
      o.force = true;
      given.push_back(&RowNamed("f"));
      continue;
    }
    return "unexpected argument " + std::string(argv[i]) + " (the updater takes only -f)";
  }
  return std::nullopt;
}

// The options given together that do not go together.
std::optional<std::string> RuleProblem(const AppOptions& o, const std::vector<const OptionRow*>& given) {
  if (o.backup && o.restore) return "--backup and --restore are two runs: give one";
  if (o.other_board && !o.restore) return "--other-board goes with --restore";
  if ((o.backup || o.restore) && (o.force || o.reboot)) {
    return std::string(o.backup ? "--backup" : "--restore") + " takes no -f or --reboot";
  }
  if (auto why = CombinationProblem(o, given)) return why;
  if (o.list) {
    for (const OptionRow* r : given) {
      if (r->update_only) return "--list reads only: it takes no " + Spelled(*r);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseArguments(int argc, const char* const* argv, AppOptions& o, std::FILE* out,
                                  std::FILE* err) {
  const auto usage_error = [&](const std::string& why) {
    std::fprintf(err, "bbflash: %s; see bbflash --help\n", why.c_str());
    return std::optional<int>(UsageStatus);
  };
  std::vector<const OptionRow*> given;
  std::optional<Action> action;
  if (auto why = TakeOptionWords(argc, argv, o, given, action)) return usage_error(*why);
  if (auto why = TakeTrailingWords(argc, argv, o, given)) return usage_error(*why);
  if (action == Action::Help) {
    std::fputs(HelpText().c_str(), out);
    return 0;
  }
  if (action == Action::Version) {
    std::fputs(VersionText().c_str(), out);
    return 0;
  }
  if (auto why = RuleProblem(o, given)) return usage_error(*why);
  return std::nullopt;
}

}  // namespace bbflash::linuxapp
