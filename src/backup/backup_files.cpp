/*
 * Checks a backup's description and its ROM contents against each other before the backup is used,
 * and forms the line that reports where a backup was written. Both checks leave a reason in *why
 * on failure only.
 */
#include "backup/backup_files.h"

namespace bbflash::backup {

std::optional<BoardBackup> BackupOfDescription(std::string_view text, const std::string& description,
                                               std::string* why) {
  std::string bad;
  std::optional<BoardBackup> b = ParseBackupDescription(text, &bad);
  // The parser's "line N: ..." text is prefixed with the description file's name.
  if (!b) *why = "its description " + description + ": " + bad;
  return b;
}

std::optional<BoardBackup> WithContents(BoardBackup described, std::vector<std::uint8_t> contents,
                                        std::string_view contents_sha256, std::string* why) {
  if (contents.size() != described.contents.size()) {
    // The comma operator sets *why and then returns nullopt. Size is checked before the hash.
    return *why = "it holds " + std::to_string(contents.size()) + " bytes, its description says " +
                  std::to_string(described.contents.size()),
           std::nullopt;
  }
  if (contents_sha256 != described.sha256) {
    return *why = "its SHA-256 is not the one its description records (the file was changed or damaged)",
           std::nullopt;
  }
  // The placeholder contents the parser sized are replaced by the real bytes.
  described.contents = std::move(contents);
  return described;
}

std::string BackedUpLine(const std::string& function, std::size_t size, const std::string& sha256,
                         const std::string& rom_path) {
  return "the ROM of the adapter at " + function + " (" + std::to_string(size) + " bytes, SHA-256 " + sha256 +
         ") is backed up in " + rom_path + ".";
}

}  // namespace bbflash::backup
