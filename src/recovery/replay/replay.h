#pragma once
// The next run's half of the recovery records: before the listing touches a
// board, a record an interrupted run left for it is put back with the part's
// own algorithm, checked and removed, with one line saying so. A record whose
// board is not there, or is another board now, is kept and reported, never
// applied.

#include "core/run_state.h"

namespace bbflash::recovery {

// Runs after ScanAdapters; prints only when there are records.
void ReplayRecoveryRecords(RunState& rs);

}  // namespace bbflash::recovery
