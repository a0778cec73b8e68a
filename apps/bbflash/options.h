#pragma once
// bbflash's command line: its own options, then the updater's arguments (-f, -F).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bbflash::linuxapp {

struct AppOptions {
  bool list = false;
  bool reboot = false;
  std::optional<std::string> backup_dir;
  std::optional<std::string> trace;
  std::vector<std::string> updater_args;  // handed to the updater as its own
};

inline constexpr int UsageStatus = 2;
inline constexpr const char* Version = "bbflash 0.1";

// The --help text.
[[nodiscard]] const char* HelpText();

// Fills `o`; returns an exit status when the program ends here (--help and
// --version: 0 after printing to `out`; a usage error: 2 after saying why on `err`).
[[nodiscard]] std::optional<int> ParseArguments(int argc, const char* const* argv, AppOptions& o, std::FILE* out,
                                                std::FILE* err);

}  // namespace bbflash::linuxapp
