#pragma once
// The one question before the first write, and what it shows.

#include <cstdio>
#include <string>
#include <vector>

#include "bbflash/image_file.h"
#include "bbflash/rom_backup.h"

namespace bbflash::linuxapp {

inline constexpr const char* NoTerminalRefusal =
    "standard input is not a terminal, so no one can answer the question before the first write: nothing was "
    "written (give --yes to write without asking).";

// Asks the question on `err` and reads the answer from `in`; true when it is yes.
[[nodiscard]] bool Confirmed(std::FILE* err, std::FILE* in, const std::vector<std::string>& lines);

// What the update is about to write, and where: the question's lines.
[[nodiscard]] std::vector<std::string> UpdateQuestion(const TakenBackup& t, const UpdateImage& written);

}  // namespace bbflash::linuxapp
