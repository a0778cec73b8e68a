#pragma once
// Everything a run can check without the hardware, checked before its first
// access to any PCI file: the files it is named (the image, the backup to
// restore and its description, the result file), a terminal or --yes, root.
// A refusal here leaves every adapter untouched and unread.

#include <optional>
#include <string>

#include "bbflash/image_file.h"
#include "bbflash/options.h"
#include "platform/linux/os.h"
#include "backup/board_backup.h"

namespace bbflash::linuxapp {

// What those checks read, for the run that follows them.
struct CheckedInputs {
  UpdateImage image;                              // the update's image
  std::optional<backup::BoardBackup> restore;   // --restore FILE, checked against its description
};

// The sentence refusing the run (without the program's name), or nothing.
[[nodiscard]] std::optional<std::string> RefusalBeforeHardware(const AppOptions& o, linuxport::Os& os,
                                                               CheckedInputs& in);

// What is wrong with --result FILE as the place of the result document, seen
// before the run: a directory, a name in a directory that is not there, or a
// file the run reads or writes already. Checked first of all, so that every
// later refusal can be written there.
[[nodiscard]] std::optional<std::string> ResultPathProblem(const AppOptions& o, linuxport::Os& os);

}  // namespace bbflash::linuxapp
