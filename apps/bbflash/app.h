#pragma once
// bbflash on the system an Os shows ("/" on a live one, a fake tree in tests).

#include <cstdio>

#include "bbflash/options.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

inline constexpr int RefusedStatus = 2;  // a refusal before any flash write

// Runs the listing or the update. Standard output (`out`) carries exactly what
// the updater prints (or the listing); everything bbflash adds goes to `err`.
// Without --yes, the answer to the question before the first write is read
// from `in` (standard input, which must then be a terminal).
[[nodiscard]] int RunBbflash(const AppOptions& options, linuxport::Os& os, std::FILE* out, std::FILE* err,
                             std::FILE* in = stdin);

}  // namespace bbflash::linuxapp
