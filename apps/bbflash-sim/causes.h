#pragma once
// Why a run ended as it did, in plain words: one stable keyword (the --result
// documents' "cause") and one sentence, beside the updater's own line (the
// "reason"), which stays exactly as it printed it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bbflash-sim/runner.h"

namespace bbflash::simrun {

struct Cause {
  std::string keyword;
  std::string sentence;
};

// What the cause is read from, besides the run's outcome.
struct CauseFacts {
  std::uint16_t image_device_id = 0;            // of the image the run writes
  std::vector<std::vector<std::uint8_t>> before;  // each adapter's array when the run began
  bool forced = false;                           // the updater's first argument is -f
  bool records_kept = false;                     // a recovery record is in the store at the end
  std::optional<std::string> state_problem;      // the state could not be saved (or loaded)
};

// Every keyword, with the outcome it goes with (for the documentation and the tests).
struct CauseRow {
  const char* keyword;
  const char* outcome;
  const char* meaning;
};
extern const std::vector<CauseRow> CauseTable;

[[nodiscard]] Cause CauseOf(const RunOutcome& outcome, const CauseFacts& facts);

// The image's device ID differs from that of the adapter the update worked on.
[[nodiscard]] bool DeviceMismatch(const RunOutcome& outcome, std::uint16_t image_device_id);

}  // namespace bbflash::simrun
