#pragma once
// What the recovery records of one run know: the board they are about, the
// record open for it, and what the record store did to the run. The run owns
// the state; the routines that open and close records see it through a
// RecoveryLog.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config_tables.h"
#include "hw/hardware_port.h"
#include "record/record.h"

namespace bbflash {

// The board recovery records are about, and the record open for it.
struct RecoveryState {
  bool board_known = false;
  BoardIdentity board;
  int depth = 0;         // nested steps: only the outermost writes a record
  bool written = false;  // the outermost step's record is in the store
  RecoveryRecord open;   // that record, as written
  std::vector<std::uint8_t> listed;  // a listing's copy of the window: what its record widens from
  std::vector<bool> listed_reach;    // the copy's bytes the part identification can change
  bool left = false;     // a record for the board stays (not replayed, or not
                         // confirmed): no later step may replace it
};

// What the record store did to this run, whatever board: once a record could
// not be written or removed no further step puts bytes at risk, and the run
// ends saying why; a record this run leaves behind is said too.
struct RecoveryTrouble {
  bool refused = false;           // a step did not start: its record could not be made
  bool store_failed = false;      // a write or removal failed: the store is not to be trusted
  std::array<char, 160> why{};    // the line that says so
  bool left_by_run = false;       // a record this run wrote stays for the next one
  std::array<char, 160> left{};   // the line that says so
};

// The recovery records' state of one run.
struct RecordState {
  RecoveryState recovery;
  RecoveryTrouble trouble;
  // The name of a recovery record the user asks to apply although the board
  // cannot be shown to have come from it (empty: none).
  std::string forced_record;
};

// The run's recovery state, the platform's record store it writes to, and the
// configuration's part table (a listing's record is shaped by the parts).
struct RecoveryLog {
  hw::HardwarePort& store;
  const config::ConfigTables& cfg;
  RecoveryState& state;
  RecoveryTrouble& trouble;
};

}  // namespace bbflash
