#pragma once
// history.jsonl in the backup directory: one JSON object a line per run that
// could change a part (an update, a restore): when, on which PC
// (/etc/machine-id), which slot, IDs and part, the BIOS part numbers and the
// ROM's SHA-256 before and after, how it ended and the backup it left.
//
// The line goes in before the first write to any part, saying "interrupted",
// and is replaced by the run's end when it ends: a run cut by a power loss or
// a kill leaves a line that says so. Each change rewrites the whole file
// through the atomic writer (a new file beside it, flushed, renamed over the
// name, the directory flushed): a reader or a cut at any instant finds the
// old file or the new one, whole. bbflash --history prints it.

#include <cstdio>
#include <optional>
#include <string>

#include "bbflash/run_record.h"
#include "platform/linux/os.h"

namespace bbflash::linuxapp {

inline constexpr const char* HistoryFileName = "history.jsonl";
inline constexpr std::size_t MaxHistoryBytes = std::size_t{16} << 20;

// The JSON line (without its line end) for one adapter of a run.
[[nodiscard]] std::string HistoryLine(const RunRecord& run, const AdapterRun& adapter, const std::string& time,
                                      const std::optional<std::string>& pc);

class History {
 public:
  History(linuxport::Os& os, std::string dir);
  // Reads what the file holds; a sentence saying why it cannot be kept.
  [[nodiscard]] std::optional<std::string> Open();
  // Writes the run's lines (one per adapter it may change) after the lines
  // the file held at Open: first with the outcome "interrupted", then again
  // with the end. A sentence on failure.
  [[nodiscard]] std::optional<std::string> Write(const RunRecord& run);

 private:
  linuxport::Os& os_;
  std::string dir_;
  std::string earlier_;  // the file's lines before this run's
  std::string time_;
  std::optional<std::string> pc_;
  bool open_ = false;
};

// bbflash --history [--json]: the file of `dir` as a table or as one JSON
// document ({"runs": [...]}) on `out`. Returns the exit status.
[[nodiscard]] int PrintHistory(linuxport::Os& os, const std::string& dir, bool json, std::FILE* out, std::FILE* err);

}  // namespace bbflash::linuxapp
