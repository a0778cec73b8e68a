#pragma once
// Recovery records around the steps that put bytes the update does not own at
// risk. Before such a step the bytes go into a durable record naming the board
// (OpenRecovery); once they read back as they were the record goes
// (CloseRecovery with ok). A step inside another one is covered by the outer
// record and writes none of its own. Without a board set, or on a platform
// without a store, nothing is recorded and the steps run as they would anyway.

#include <cstdint>
#include <vector>

#include "core/recovery_record.h"
#include "core/run_state.h"
#include "hw/window.h"

namespace bbflash::flash {

// The identity of the board at bus/devfn as its configuration space shows it
// now; the part fields are the caller's.
[[nodiscard]] BoardIdentity ReadBoardIdentity(RunState& rs, std::uint8_t bus, std::uint8_t devfn);

void SetRecoveryBoard(RunState& rs, const BoardIdentity& board);
void ClearRecoveryBoard(RunState& rs);

// length bytes of the window from offset.
[[nodiscard]] RecoveryRange ReadRange(hw::Window crom, std::uint32_t offset, std::uint32_t length);

void OpenRecovery(RunState& rs, RecoveryStep step, std::vector<RecoveryRange> ranges);
// ok: the bytes are back, the record goes; otherwise it stays for the next run.
void CloseRecovery(RunState& rs, bool ok);

// True when every byte of the ranges reads back through the window.
[[nodiscard]] bool RangesHold(hw::Window crom, const std::vector<RecoveryRange>& ranges);

}  // namespace bbflash::flash
