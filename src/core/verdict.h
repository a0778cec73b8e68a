#pragma once
// How the update ended, as the updater itself says it: recorded in the run
// state as the update (or the main sequence, when it declines before any
// update) returns, beside the line it prints. The programs that run the
// updater read this, never the console text: the text holds what the flash
// holds (a part number), and no byte of it can change the verdict.

#include <cstdint>
#include <optional>
#include <string>

#include "core/console.h"

namespace bbflash {

enum class UpdateOutcome : std::uint8_t {
  None,               // nothing said yet: no update, or one that has not returned
  Written,            // the image was written and verified
  AlreadyProgrammed,  // the ROM held the image; nothing was written
  Failed,             // the update wrote and did not succeed (write, lock, verify, bytes not put back)
  Refused,            // declined before writing anything
  NotFound,           // no adapter, or no flash part, to update
};

struct Verdict {
  UpdateOutcome outcome = UpdateOutcome::None;
  std::string reason;   // the line that says it, as printed (no line break)
  int code = 0;         // a failed write: the write routine's error code ("Write Error %02X"); else 0
  std::optional<std::uint32_t> first_difference;  // a failed verify: the first offset that differs

  // Prints the line (printf-style, the line break added) and records it, with
  // `outcome`, as the verdict.
  void Say(Console& out, UpdateOutcome outcome, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Records the verdict without printing: `line` is printed by the caller.
  void Note(UpdateOutcome outcome, std::string line);
};

}  // namespace bbflash
