#pragma once
// The backup of an adapter's ROM, written before anything writes to it: the
// contents and their description (the board's IDs, BARs, part and SHA-256),
// each file fsync'ed and then its directory, in a directory that survives a
// restart.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/os.h"

namespace bbflash::linuxport {

inline constexpr const char* DefaultBackupDir = "/var/lib/bbflash";

// The files of one backup, as the program made them (src/backup describes the
// board): written here, never composed.
struct RomBackup {
  std::string function;  // "0000:01:00.0"
  std::vector<std::uint8_t> contents;  // the ROM as its window shows it, from offset 0
  std::string description;             // the text of STEM.txt

  // Given the name of STEM-part.bin, the twin's machine file text; with it,
  // STEM.toml and STEM-part.bin (twin_contents) are written too.
  std::function<std::string(const std::string& part_file)> twin;
  std::vector<std::uint8_t> twin_contents;
};

struct BackupDir {
  std::string path = DefaultBackupDir;
  bool named = false;  // given with --backup-dir
};

// File systems that live in memory, or on top of it on a live system.
[[nodiscard]] bool IsRamBacked(std::uint64_t fs_type);

// Makes the directory when it is the default one; refuses a RAM-backed one
// unless it was named. nullopt when backups may go there.
[[nodiscard]] std::optional<std::string> PrepareBackupDir(Os& os, const BackupDir& dir);

// Writes STEM.rom and STEM.txt (and STEM.toml with a twin) (STEM from the function and `stamp`, with "-2",
// "-3" ... added rather than replace an earlier backup), each through a
// temporary name, fsync'ed, renamed, then the directory fsync'ed.
// nullopt on success, with the ROM file's path in *rom_path.
[[nodiscard]] std::optional<std::string> WriteBackup(Os& os, const BackupDir& dir, const RomBackup& backup,
                                                     const std::string& stamp, std::string* rom_path);

// Writes STEM.toml (with "-2", "-3" ... added rather than replace a file
// there) through a temporary name, fsync'ed, renamed, then the directory
// fsync'ed; nullopt on success, with its path in *path.
[[nodiscard]] std::optional<std::string> WriteMachineFile(Os& os, const BackupDir& dir, const std::string& stem,
                                                          const std::string& text, std::string* path);

// A whole regular file of at most `cap` bytes, opened without following a
// link or waiting on a FIFO; an error text when it cannot be read, is larger,
// or is a link, FIFO, device or directory.
[[nodiscard]] std::optional<std::string> ReadWholeFile(Os& os, const std::string& path, std::size_t cap,
                                                       std::vector<std::uint8_t>& bytes);

}  // namespace bbflash::linuxport
