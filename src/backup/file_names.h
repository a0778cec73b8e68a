#pragma once
// The names of a backup's files: STEM.rom (the ROM as its window shows it),
// STEM.txt (its description), and the board's twin for the simulated PC,
// STEM.toml with STEM-part.bin. Inline and standard library only: the
// platforms that write the files use these without the updater.

#include <functional>
#include <string>
#include <string_view>

namespace bbflash::backup {

struct BackupFiles {
  std::string rom, description, twin, part;  // part: the twin's contents, in the part's own order
};

// The files of the backup whose ROM file is `rom` (.txt, .toml and -part.bin
// in place of its .rom).
[[nodiscard]] inline BackupFiles BackupFilesOf(const std::string& rom) {
  std::string stem = rom;
  if (stem.size() > 4 && stem.ends_with(".rom")) stem.resize(stem.size() - 4);
  return BackupFiles{rom, stem + ".txt", stem + ".toml", stem + "-part.bin"};
}

// The stem of a backup's file names: "bbflash-", the PCI function with its
// colons as dashes (FAT-formatted sticks take no colons), "-" and the stamp.
[[nodiscard]] inline std::string BackupStem(std::string_view function, std::string_view stamp) {
  std::string f(function);
  for (char& c : f) {
    if (c == ':') c = '-';
  }
  return "bbflash-" + f + "-" + std::string(stamp);
}

// `stem`, or the first of STEM-2, STEM-3 ... that `taken` does not hold: a
// backup already there is never replaced (it may be the only copy of a ROM as
// it was before a failed write).
[[nodiscard]] inline std::string FreeStem(const std::string& stem,
                                          const std::function<bool(const std::string&)>& taken) {
  std::string free = stem;
  for (int n = 2; taken(free); ++n) free = stem + "-" + std::to_string(n);
  return free;
}

}  // namespace bbflash::backup
