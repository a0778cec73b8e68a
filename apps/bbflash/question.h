#pragma once
// The one question before anything is sent to a flash part, and what it shows.

#include <cstdio>
#include <string>
#include <vector>

#include "bbflash/image_file.h"
#include "bbflash/rom_backup.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

inline constexpr const char* NoTerminalRefusal =
    "standard input is not a terminal, so no one can answer the question before the first write: nothing was "
    "written (give --yes to write without asking).";

// Asks the question on `err` and reads the answer from `in`; true when it is
// yes. Asked while every termination signal is held: Ctrl-C (SIGINT) answers
// no, and so do the end of the input and any other termination signal that
// comes meanwhile (which then ends the run once the adapters are put back).
[[nodiscard]] bool Confirmed(linuxport::Os& os, std::FILE* err, std::FILE* in, const std::vector<std::string>& lines);

// What the update is about to write, and where: the question's lines, from
// what the backup read before any command went to the part.
[[nodiscard]] std::vector<std::string> UpdateQuestion(const TakenBackup& read, const UpdateImage& written,
                                                      const std::string& backup_dir);

}  // namespace bbflash::linuxapp
