#pragma once
// bbflash --result FILE: how the run ended, as one JSON object of the shape
// bbflash-sim --result writes (docs/schemas/result.schema.json holds both):
// ended, exit_status, outcome, reason, first_difference, and per adapter its
// IDs, part and flash SHA-256; bbflash adds the SHA-256 before the run, the
// backup, the image and the run's time. Written atomically (a new file beside
// it, flushed, renamed over the name: a link there is replaced, not followed).

#include <optional>
#include <string>

#include "bbflash/run_record.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

[[nodiscard]] std::string ResultDocument(const RunRecord& run);

// Writes the document to `path`; the sentence saying why it could not be.
[[nodiscard]] std::optional<std::string> WriteResultFile(linuxport::Os& os, const std::string& path,
                                                         const RunRecord& run);

}  // namespace bbflash::linuxapp
