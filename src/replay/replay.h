#pragma once
// The next run's half of the recovery records: before the listing touches a
// board, a record an interrupted run left for it is put back with the part's
// own algorithm, checked and removed, with one line saying so. A record whose
// board is not there, or is another board now, is kept and reported, never
// applied.

#include <cstdint>
#include <string>
#include <vector>

#include "core/run_state.h"

namespace bbflash::recovery {

// What became of one record.
enum class ReplayResult {
  Restored,      // put back and checked; the record is gone (or could not be removed: the run writes no more)
  Failed,        // written, but its bytes do not read back: the record is kept
  NotHere,       // no adapter of the maker in its slot: kept
  NotThisBoard,  // the board in its slot cannot have come from it: kept, nothing written
  NoAccess,      // the board's ROM cannot be reached: kept, nothing written
  Unusable,      // not a record's name, unreadable or damaged: not used
};

struct ReplayedRecord {
  std::string name;
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  ReplayResult result = ReplayResult::Unusable;
  // Restored or Failed: the replay wrote to the board, whose part and
  // contents must be read again by whoever read them before.
  [[nodiscard]] bool wrote() const { return result == ReplayResult::Restored || result == ReplayResult::Failed; }
};

// Runs after ScanAdapters; prints only when there are records. One result per
// record file of the store, in the store's order.
[[nodiscard]] std::vector<ReplayedRecord> ReplayRecoveryRecords(RunState& rs);

}  // namespace bbflash::recovery
