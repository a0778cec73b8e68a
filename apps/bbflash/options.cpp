#include "bbflash/options.h"

#include <string_view>

namespace bbflash::linuxapp {

const char* HelpText() {
  return "usage: bbflash [--list] [--backup-dir DIR] [--reboot] [--trace FILE] [-f]\n"
         "\n"
         "Writes the video BIOS that bbflash carries into the flash ROM of the first of\n"
         "the adapter maker's display adapters on this PC's PCI bus (buses 0-7), as root,\n"
         "after backing up the ROM of every adapter it will touch.\n"
         "\n"
         "  --list            list the adapters and whether an update could run here;\n"
         "                    reads only: writes nothing, sends no command to a flash part\n"
         "  --backup-dir DIR  where the ROM backups go (default /var/lib/bbflash); needed\n"
         "                    when that directory is held in memory, as on a live system\n"
         "  --reboot          restart the computer when the update asks for it (after a\n"
         "                    sync); without it bbflash ends and asks you to restart\n"
         "  --trace FILE      write every hardware access to FILE, one line each, in the\n"
         "                    format of bbflash-sim --trace\n"
         "  -f                update even when the board's subsystem vendor is not the OEM's\n"
         "  --help, --version\n"
         "\n"
         "Exit status: 0 written and verified (or already up to date), 1 the updater\n"
         "refused or the update failed, 2 a usage error or a refusal before any write.\n";
}

std::optional<int> ParseArguments(int argc, const char* const* argv, AppOptions& o, std::FILE* out,
                                  std::FILE* err) {
  const auto usage_error = [&](const std::string& why) {
    std::fprintf(err, "bbflash: %s\nTry bbflash --help.\n", why.c_str());
    return std::optional<int>(UsageStatus);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(HelpText(), out);
      return 0;
    }
    if (a == "--version") {
      std::fprintf(out, "%s\n", Version);
      return 0;
    }
    if (a == "--list") {
      o.list = true;
    } else if (a == "--reboot") {
      o.reboot = true;
    } else if (a == "--backup-dir" || a == "--trace") {
      if (i + 1 >= argc) return usage_error(std::string(a) + " needs a value");
      std::optional<std::string>& slot = a == "--trace" ? o.trace : o.backup_dir;
      if (slot) return usage_error(std::string(a) + " given twice");
      slot = argv[++i];
      if (slot->empty()) return usage_error(std::string(a) + " needs a value");
    } else if (a.rfind("--", 0) == 0) {
      return usage_error("unknown option " + std::string(a));
    } else {
      o.updater_args.emplace_back(a);
    }
  }
  if (o.list && (o.reboot || o.backup_dir)) return usage_error("--list reads only: it takes no --reboot or --backup-dir");
  return std::nullopt;
}

}  // namespace bbflash::linuxapp
