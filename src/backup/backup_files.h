#pragma once
// What the files of a backup (file_names.h) must agree on before the backup is
// used, and the line that says where one was written. Reading and writing
// them is the platform's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/board_backup.h"
#include "backup/file_names.h"

namespace bbflash::backup {

// The backup its description `text` (the file `description`) names, contents
// not yet read; nullopt with *why ("its description F: line 3: ...").
[[nodiscard]] std::optional<BoardBackup> BackupOfDescription(std::string_view text, const std::string& description,
                                                             std::string* why);

// `described` with its ROM file's `contents` (of SHA-256 `contents_sha256`);
// nullopt with *why when they are not the size or the SHA-256 its description
// records.
[[nodiscard]] std::optional<BoardBackup> WithContents(BoardBackup described, std::vector<std::uint8_t> contents,
                                                      std::string_view contents_sha256, std::string* why);

// The line that says where a backup was written (without the program's name).
[[nodiscard]] std::string BackedUpLine(const std::string& function, std::size_t size, const std::string& sha256,
                                       const std::string& rom_path);

}  // namespace bbflash::backup
